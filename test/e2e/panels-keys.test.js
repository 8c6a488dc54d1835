'use strict';
// The palette, find in the chat and the document keys, driven by the keyboard in Chromium against
// a real node agent running the scripted agent.
const test = require('node:test');
const assert = require('node:assert/strict');
const { chatPage, newSession, prompt, waitState, until } = require('./helpers/chat-kit.js');

const ids = (page, sel) => page.locator(sel).evaluateAll((els) => els.map((e) => e.dataset.sid));
const focused = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    return a ? a.id || a.className : null;
  });

async function titled(page, title) {
  const id = await newSession(page);
  await prompt(page, id, `title "${title}"`);
  await waitState(page, id, 'idle');
  return id;
}

test('palette: Ctrl+K, the sidebar order for an empty query, fuzzy rows, keys and mouse', async (t) => {
  const { page, problems } = await chatPage(t);
  const alfa = await titled(page, 'alfa build');
  const beta = await titled(page, 'beta deploy');
  const gamma = await titled(page, 'gamma');
  await page.evaluate(async (id) => {
    await QVN_UI.api('/meta/' + id, { method: 'PUT', body: { pin: true, tag: 'prod' } });
    await QVN_UI.hooks.refresh();
    QVN_UI.hooks.loadMeta();
  }, beta);
  await until(page, (id) => QVN_UI.S.sessMeta.get(id) && QVN_UI.S.sessMeta.get(id).pin, beta);
  await until(page, () => document.querySelectorAll('#list .sessrow').length === 3);

  assert.equal(await page.locator('#palBtn').getAttribute('title'), 'ir a sesión (Ctrl+K)');
  assert.equal(await page.evaluate(() => document.getElementById('palBtn').nextElementSibling.id), 'bellBtn');
  await page.locator('body').press('Control+k');
  const wrap = page.locator('#palWrap');
  await wrap.waitFor();
  assert.equal(await focused(page), 'palIn');
  assert.equal(await page.locator('.palette').getAttribute('role'), 'dialog');
  assert.equal(await page.locator('.palfoot').textContent(), '↑↓ navegar · Enter abrir · Esc cerrar');
  // An empty query lists the sessions in the sidebar's order (the pinned one first).
  await until(page, () => QVN_UI.S.sessions.length === 3);
  const sidebar = await ids(page, '#list .sessrow');
  assert.equal(sidebar[0], beta);
  assert.deepEqual(await ids(page, '#palList .palitem'), sidebar);
  const first = page.locator('#palList .palitem').first();
  assert.equal(await first.locator('.pinico').textContent(), '📌');
  assert.equal(await first.locator('.tagchip').textContent(), 'prod');
  assert.equal(await first.getAttribute('aria-selected'), 'true');

  // Arrows move with wrap-around; the mouse selects; typing starts again at the first row.
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await ids(page, '#palList .palitem.sel'), [sidebar[2]]);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await ids(page, '#palList .palitem.sel'), [sidebar[0]]);
  await page.locator('#palList .palitem').nth(1).hover();
  assert.deepEqual(await ids(page, '#palList .palitem.sel'), [sidebar[1]]);
  await page.keyboard.type('gma');
  assert.deepEqual(await ids(page, '#palList .palitem'), [gamma]);
  await page.keyboard.type('zzz');
  assert.equal(await page.locator('#palList .pal-empty').textContent(), 'sin resultados');
  await page.locator('#palIn').fill('dpl');
  assert.deepEqual(await ids(page, '#palList .palitem'), [beta], 'tag, directory and title are searched');
  await page.keyboard.press('Enter');
  await until(page, (id) => QVN_UI.S.active === id, beta);
  assert.equal(await wrap.isVisible(), false);

  // The button toggles; a pointer-down outside the dialog closes; a click opens a row.
  await page.locator('#palBtn').click();
  await wrap.waitFor();
  await page.mouse.click(5, 5);
  assert.equal(await wrap.isVisible(), false);
  await page.locator('#palBtn').click();
  await page.locator(`#palList .palitem[data-sid="${alfa}"]`).click();
  await until(page, (id) => QVN_UI.S.active === id, alfa);

  // Logged out (the login card), Ctrl+K does nothing.
  await page.evaluate(() => QVN_UI.showLogin());
  await page.locator('#login').waitFor();
  await page.locator('body').press('Control+k');
  assert.equal(await wrap.isVisible(), false);
  assert.deepEqual(problems, []);
});

test('find: 2000 highlights of 5000, stepping, search again after a reload, and the three-step Escape', async (t) => {
  const { page, problems } = await chatPage(t);
  const id = await newSession(page);
  // 5000 occurrences of "e" in one agent message (and more in the echoed prompt).
  await prompt(page, id, `say "${'le '.repeat(5000).trim()}"`);
  await waitState(page, id, 'idle');
  await page.evaluate(() => QVN_UI.hooks.refresh());
  // Ctrl+F with no session active leaves the browser's own find.
  await page.evaluate(() => window.addEventListener('keydown', (e) => (window.__prevented = e.defaultPrevented)));
  await page.locator('body').press('Control+f');
  assert.equal(await page.evaluate(() => window.__prevented), false);

  await page.locator(`#list .sessrow[data-sid="${id}"]`).click();
  const view = page.locator(`.chatview[data-sid="${id}"]`);
  await until(
    page,
    (sid) => {
      const v = document.querySelector(`.chatview[data-sid="${sid}"] .msg.agent`);
      return v && v.textContent.includes('le le le');
    },
    id,
  );
  await page.locator('body').press('Control+f');
  assert.equal(await page.evaluate(() => window.__prevented), true);
  const bar = view.locator('.findbar');
  await bar.waitFor();
  assert.equal(await focused(page), 'fb-in');
  assert.deepEqual(
    await bar
      .locator('.fb-btn')
      .evaluateAll((bs) => bs.map((b) => [b.textContent, b.title, b.getAttribute('aria-label')])),
    [
      ['‹', 'anterior (Shift+Enter)', 'coincidencia anterior'],
      ['›', 'siguiente (Enter)', 'coincidencia siguiente'],
      ['✕', 'cerrar búsqueda (Esc)', 'cerrar búsqueda'],
    ],
  );
  await page.keyboard.type('E');
  const count = bar.locator('.fb-count');
  assert.equal(await count.textContent(), '1/2000');
  const state = await page.evaluate((sid) => {
    const v = QVN_UI.S.tabs.get(sid);
    const marks = document.querySelectorAll(`.chatview[data-sid="${sid}"] mark.hit`);
    return {
      hits: v.hits.length,
      marks: marks.length,
      inDoc: v.hits.every((h) => h.isConnected && h.textContent.toLowerCase() === 'e'),
      cur: Array.from(marks).findIndex((m) => m.classList.contains('cur')),
      inButtons: document.querySelectorAll('button mark.hit, .findbar mark.hit').length,
    };
  }, id);
  assert.deepEqual(state, { hits: 2000, marks: 2000, inDoc: true, cur: 0, inButtons: 0 });

  await page.keyboard.press('Enter');
  assert.equal(await count.textContent(), '2/2000');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.press('Shift+Enter');
  assert.equal(await count.textContent(), '2000/2000', 'wraps backwards');
  await page.keyboard.press('F3');
  assert.equal(await count.textContent(), '1/2000');
  await bar.getByRole('button', { name: 'coincidencia siguiente' }).click();
  assert.equal(await count.textContent(), '2/2000');

  // The stream reconnects and the backlog redraws the list: Enter searches the new content.
  await page.evaluate(() => {
    // The page's embedded stream reports no close of its own: the drop is announced by hand.
    const ws = QVN_UI.S.ws;
    ws.close();
    ws.onclose({ type: 'close' });
  });
  await until(
    page,
    (sid) => QVN_UI.S.tabs.get(sid).hits.length === 0 || !QVN_UI.S.tabs.get(sid).hits[0].isConnected,
    id,
  );
  await until(
    page,
    (sid) => {
      const v = document.querySelector(`.chatview[data-sid="${sid}"] .msg.agent`);
      return QVN_UI.S.wsUp && v && v.textContent.includes('le le le');
    },
    id,
  );
  await bar.locator('.fb-in').press('Enter');
  assert.equal(await count.textContent(), '2/2000');
  assert.equal(await page.evaluate((sid) => QVN_UI.S.tabs.get(sid).hits.every((h) => h.isConnected), id), true);

  // Escape: palette first, then the find bar, then popovers and the focus to the filter.
  await page.locator('#setBtn').click();
  await page.locator('#setPanel').waitFor();
  await page.locator('body').press('Control+f');
  await page.keyboard.press('Control+k');
  await page.locator('#palWrap').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#palWrap').isVisible(), false);
  assert.equal(await bar.isVisible(), true);
  assert.equal(await focused(page), 'fb-in', 'the focus went back');
  await page.keyboard.press('Escape');
  assert.equal(await bar.isVisible(), false);
  assert.equal(await page.locator(`.chatview[data-sid="${id}"] mark.hit`).count(), 0, 'highlights removed');
  assert.equal(await count.textContent(), '');
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'TEXTAREA', 'the composer has the focus');
  assert.equal(await page.locator('#setPanel').isVisible(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#setPanel').isVisible(), false);
  assert.equal(await focused(page), 'filter');
  // Ctrl+/ gets back to the composer.
  await page.keyboard.press('Control+/');
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'TEXTAREA');
  // The text was put back whole: one text node again where the marks were.
  const pieces = await page.evaluate((sid) => {
    const walker = document.createTreeWalker(
      document.querySelector(`.chatview[data-sid="${sid}"] .msg.agent`),
      NodeFilter.SHOW_TEXT,
    );
    let n = 0;
    for (let t = walker.nextNode(); t; t = walker.nextNode()) if (t.nodeValue.includes('le le')) n += 1;
    return n;
  }, id);
  assert.equal(pieces, 1);
  assert.deepEqual(problems, []);
});
