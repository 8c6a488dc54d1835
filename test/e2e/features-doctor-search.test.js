'use strict';
// The node doctor and the search across transcripts, used by clicks and keys in Chromium against
// real node agents whose targets run the scripted agent.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { nodeHome } = require('./helpers/page-kit.js');
const { panelsPage, nodeHomeWith, shot, until } = require('./helpers/panels-kit.js');

const card = (page, id) => page.locator(`.nodecard[data-node="${id}"]`);
const btn = (loc, name) => loc.getByRole('button', { name, exact: true });

test('doctor: checks with ✓ / ✗ and fixes, run by itself when a node or its agent fails', async (t) => {
  const pc = nodeHome(t, 'pc');
  // The node agent runs; its agent command is not installed.
  const roto = nodeHomeWith(t, 'roto', { targets: [{ id: 'local', cmd: 'qvn-agente-que-no-existe acp' }] });
  const { page, problems } = await panelsPage(t, {
    nodes: [
      { id: 'pc', name: 'esta PC', kind: 'local', auto: true, cmd: pc.cmd },
      { id: 'roto', name: 'sin agente', kind: 'local', auto: true, cmd: roto.cmd },
      { id: 'caja', name: 'caja', kind: 'tcp', ssh: '127.0.0.1', port: 9 },
    ],
    viewport: { width: 1100, height: 1500 },
  });

  // The agent that cannot start is diagnosed by itself: the card names the failing check and its fix.
  const line = card(page, 'roto').locator('.nc-docline');
  await line.waitFor({ timeout: 60000 });
  assert.match(
    await line.textContent(),
    /^✗ local · comando del agente: 'qvn-agente-que-no-existe' no está en el PATH del nodo — instalá el agente/,
  );

  // A node that cannot be reached: the connection's failure with a fix read from it.
  await btn(card(page, 'caja'), 'conectar').click();
  await card(page, 'caja').locator('.nc-dot.dead').waitFor();
  const cajaLine = card(page, 'caja').locator('.nc-docline');
  await cajaLine.waitFor();
  // The node's own last word when it said one, else the connection's failure, then the fix.
  assert.match(await cajaLine.textContent(), /^✗ conexión al nodo: \S.* — \S/);
  assert.equal(await card(page, 'caja').locator('.nc-err').count(), 1, 'the diagnosis line stands for the bare error');

  // On demand, from the card: every check of the healthy node passes.
  await card(page, 'pc').locator('.nc-dot.ok').waitFor();
  await btn(card(page, 'pc'), 'diagnóstico').click();
  const rows = card(page, 'pc').locator('.nc-doc .dc-row');
  await until(page, () => document.querySelectorAll('.nodecard[data-node="pc"] .dc-row').length >= 7, null, 60000);
  const got = await rows.evaluateAll((els) =>
    els.map((e) => [e.dataset.check, e.querySelector('.dc-ico').textContent, !!e.querySelector('.dc-fix')]),
  );
  assert.deepEqual(got, [
    ['cmd', '✓', false],
    ['version', '✓', false],
    ['acp', '✓', false],
    ['transcripts', '✓', false],
    ['rules', '✓', false],
    ['data', '✓', false],
    ['nodejs', '✓', false],
  ]);
  assert.match(await rows.nth(2).locator('.dc-detail').textContent(), /^initialize respondió en \d+ ms$/);

  // The failing node's box: ✗ with the fix under it; the box and its results survive redraws.
  await btn(card(page, 'roto'), 'diagnóstico').click();
  const bad = card(page, 'roto').locator('.dc-row[data-check="cmd"]');
  await bad.waitFor({ timeout: 60000 });
  assert.equal(await bad.locator('.dc-ico').textContent(), '✗');
  assert.match(await bad.locator('.dc-fix').textContent(), /^→ instalá el agente en este host/);
  await page.evaluate(() => QVN.nodes.update('caja', { name: 'caja' }));
  await card(page, 'pc').locator('.nc-doc .dc-row').first().waitFor();
  await card(page, 'pc').scrollIntoViewIfNeeded();
  await shot(page, 'doctor', { fullPage: true });
  assert.deepEqual(problems, []);
});

/** A scripted-agent session file (also its transcript) with `steps`. */
function writeSession(simDir, id, title, steps, updatedAt) {
  fs.writeFileSync(
    path.join(simDir, id + '.json'),
    JSON.stringify({ sessionId: id, cwd: '/srv/' + id, title, createdAt: updatedAt, updatedAt, steps, updates: [] }),
  );
  const when = new Date(updatedAt);
  fs.utimesSync(path.join(simDir, id + '.json'), when, when);
}

test('search across transcripts: from the palette, grouped by node, opens the session at the match', async (t) => {
  const pc = nodeHome(t, 'pc');
  const otro = nodeHome(t, 'otro');
  const ts = (i) => new Date(Date.parse('2026-12-10T10:00:00Z') + i * 1000).toISOString();
  const steps = [];
  for (let i = 0; i < 160; i++) {
    const source = i % 3 === 0 ? 'user' : i % 3 === 1 ? 'agent' : 'tool';
    if (source === 'tool') steps.push({ source, name: 'bash', timestamp: ts(i) });
    else steps.push({ source, message: `paso ${i}: revisamos el módulo de pagos`, timestamp: ts(i) });
  }
  steps[31].message = 'el Ornitorrinco del paso 31 está acá';
  writeSession(pc.simDir, 'largo', 'sesión larga', steps, '2026-12-10T12:00:00Z');
  writeSession(
    otro.simDir,
    'hostil',
    'texto hostil',
    [
      { source: 'user', message: 'mirá <img src=x onerror="window.__pwned=1"> ornitorrinco', timestamp: ts(0) },
      { source: 'agent', message: 'visto', timestamp: ts(1) },
    ],
    '2026-12-09T12:00:00Z',
  );
  const { page, problems } = await panelsPage(t, {
    nodes: [
      { id: 'pc', name: 'esta PC', kind: 'local', auto: true, cmd: pc.cmd },
      { id: 'otro', name: 'otra máquina', kind: 'local', auto: true, cmd: otro.cmd },
    ],
    viewport: { width: 1200, height: 800 },
  });
  await until(page, () => QVN_UI.S.sessions.length >= 2, null, 60000);

  // From the palette: the query becomes the search row at the end, and Enter on it searches.
  await page.locator('body').press('Control+k');
  await page.locator('#palIn').fill('ornitorrinco');
  const row = page.locator('#palList .palsearch');
  assert.equal(await row.textContent(), '⌕buscar «ornitorrinco» en todos los transcripts');
  await page.keyboard.press('ArrowUp');
  assert.equal(await row.getAttribute('aria-selected'), 'true');
  await page.keyboard.press('Enter');
  const panel = page.getByRole('dialog', { name: 'buscar en transcripts' });
  await panel.waitFor();
  await panel.locator('.sr-hit').first().waitFor({ timeout: 30000 });

  const groups = await panel.locator('.sr-group').evaluateAll((gs) =>
    gs.map((g) => ({
      node: g.querySelector('.sr-node').textContent,
      sessions: [...g.querySelectorAll('.sr-title')].map((e) => e.textContent),
      marks: [...g.querySelectorAll('.sr-mark')].map((e) => e.textContent),
    })),
  );
  assert.deepEqual(groups, [
    { node: 'esta PC', sessions: ['sesión larga'], marks: ['Ornitorrinco'] },
    { node: 'otra máquina', sessions: ['texto hostil'], marks: ['ornitorrinco'] },
  ]);
  assert.equal(
    await panel.locator('.sr-hit').nth(1).locator('.sr-snip').textContent(),
    'mirá <img src=x onerror="window.__pwned=1"> ornitorrinco',
    'markup in a transcript is shown as text',
  );
  assert.equal(await panel.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.match(
    await panel.locator('.sr-status').textContent(),
    /^2 coincidencia\(s\) de «ornitorrinco» en 2 sesión\(es\)$/,
  );
  await shot(page, 'search-results');

  // A newer session written on the other node comes first in its group after a new search.
  writeSession(
    otro.simDir,
    'nuevo',
    'más nueva',
    [{ source: 'agent', message: 'otro ornitorrinco', timestamp: ts(2) }],
    '2026-12-11T12:00:00Z',
  );
  // Enter in the box searches again once its text changed (here only its case).
  await page.locator('.sr-in').fill('ORNITORRINCO');
  await page.locator('.sr-in').press('Enter');
  await until(page, () => document.querySelectorAll('.sr-group[data-node="otro"] .sr-title').length === 2);
  assert.deepEqual(await panel.locator('.sr-group[data-node="otro"] .sr-title').allTextContents(), [
    'más nueva',
    'texto hostil',
  ]);

  // Choosing the long session's match opens it as a preview, scrolled to that very match.
  await panel.locator('.sr-group[data-node="pc"] .sr-hit').click();
  const sid = 'pc~largo';
  await until(page, (id) => QVN_UI.S.active === id, sid);
  assert.equal(await page.evaluate((id) => QVN_UI.S.tabs.get(id).live, sid), false, 'opened as a preview');
  await until(page, () => document.querySelector('.chatview .hit.cur'), null, 30000);
  const cur = await page.evaluate((id) => {
    const view = QVN_UI.S.tabs.get(id);
    const hit = view.msgs.querySelector('.hit.cur');
    const items = [...view.msgs.querySelectorAll('.msg, .pvtool')];
    const box = view.msgs.getBoundingClientRect();
    const r = hit.getBoundingClientRect();
    return {
      text: hit.textContent,
      item: items.findIndex((it) => it.contains(hit)),
      visible: r.top >= box.top && r.bottom <= box.bottom,
      atBottom: view.msgs.scrollHeight - view.msgs.scrollTop - view.msgs.clientHeight < 5,
    };
  }, sid);
  assert.deepEqual(cur, { text: 'Ornitorrinco', item: 31, visible: true, atBottom: false });
  assert.equal(await panel.isVisible(), false);

  // A live session's match opens its live view at the match.
  const live = await page.evaluate(() =>
    QVN_UI.api('/sessions', { method: 'POST', body: { node: 'otro', cwd: '/tmp', prompt: 'say "el carpincho nada"' } }),
  );
  await until(page, (id) => QVN_UI.S.sessions.some((s) => s.id === id && s.state === 'idle'), live.sessionId, 60000);
  await page.locator('body').press('Control+k');
  await page.locator('#palIn').fill('carpincho');
  await page.locator('#palList .palsearch').click();
  await panel.locator('.sr-hit').first().waitFor({ timeout: 30000 });
  await panel.locator('.sr-hit').last().click();
  await until(page, (id) => QVN_UI.S.active === id, live.sessionId);
  assert.equal(await page.evaluate((id) => QVN_UI.S.tabs.get(id).live, live.sessionId), true, 'opened live');
  await until(page, () => document.querySelector('.chatview.active .hit.cur'), null, 30000);
  assert.deepEqual(
    await page.locator('.chatview.active .hit.cur').evaluate((h) => [h.textContent, !!h.closest('.msg.agent')]),
    ['carpincho', true],
    "the agent's reply, the last match chosen, not the prompt's echo",
  );
  assert.deepEqual(problems, []);
});

test('cap on live sessions: with the only live session busy, the page says why where the user looks', async (t) => {
  const pc = nodeHome(t, 'pc');
  const config = JSON.parse(fs.readFileSync(pc.env.QVN_NODE_CONFIG, 'utf8'));
  config.targets[0].maxLive = 1;
  fs.writeFileSync(pc.env.QVN_NODE_CONFIG, JSON.stringify(config));
  const cap = /^(no se pudo cargar la sesión: )?ya hay 1 sesión viva en 'local' y está trabajando: esperá que termine/;
  writeSession(
    pc.simDir,
    'quieta',
    'sesión quieta',
    [{ source: 'user', message: 'hola', timestamp: '2026-12-01T10:00:00Z' }],
    '2026-12-01T10:00:00Z',
  );
  const { page, problems } = await panelsPage(t, {
    nodes: [{ id: 'pc', name: 'esta PC', kind: 'local', auto: true, cmd: pc.cmd }],
  });
  await until(page, () => QVN_UI.S.sessions.length >= 1, null, 60000);

  // One session, busy for a long while, takes the only place.
  await page.locator('#newCwd').fill('/tmp');
  await page.locator('#newPrompt').fill('sleep 60000');
  await page.locator('#newBtn').click();
  await until(page, () => QVN_UI.S.sessions.some((s) => s.state === 'running'), null, 60000);

  // Another new session: refused, and the toast says why and what to do.
  await page.locator('#newCwd').fill('/tmp');
  await page.locator('#newBtn').click();
  const toast = page.locator('#toasts .toast', { hasText: 'ya hay 1 sesión viva' }).first();
  await toast.waitFor({ timeout: 30000 });
  assert.match(await toast.textContent(), cap);

  // Re-opening an offline session: its load is refused the same way, shown in the error line.
  await page.evaluate(() => QVN_UI.hooks.openPreview('pc~quieta'));
  await page.getByRole('button', { name: '▶ re-abrir sesión' }).first().click();
  await until(page, () => /ya hay 1 sesión viva/.test(document.getElementById('err').textContent), null, 30000);
  assert.match(await page.locator('#err').textContent(), cap);
  assert.deepEqual(problems, []);
});
