'use strict';
// The composer in Chromium against real node agents: slash popup, keys, images, retry and
// fall-back to text, cancel.
const test = require('node:test');
const assert = require('node:assert/strict');
const { until, twoNodes, makeSession, openRow, say } = require('./helpers/list-kit.js');

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

/** Pastes `n` PNG files into the active composer, as the clipboard hands them over. */
function pasteImages(page, n) {
  return page.locator('.chatview.active textarea.prompt').evaluate(
    (ta, [count, b64]) => {
      const dt = new DataTransfer();
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      for (let i = 0; i < count; i++) dt.items.add(new File([bytes], 'i' + i + '.png', { type: 'image/png' }));
      ta.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    },
    [n, PNG],
  );
}

/** Records every page request and stream message; `failPrompts` prompt posts fail with a timeout. */
function recordTraffic(page) {
  return page.evaluate(() => {
    window.calls = [];
    window.failPrompts = 0;
    const api = QVN.api;
    QVN.api = (path, o, tok) => {
      window.calls.push({ path, method: (o && o.method) || 'GET', body: o && o.body });
      if (/\/prompt$/.test(path) && window.failPrompts > 0) {
        window.failPrompts -= 1;
        return Promise.reject(new Error('timeout esperando sessions.prompt (pc1)'));
      }
      return api(path, o, tok);
    };
    const ws = QVN_UI.S.ws;
    const send = ws.send.bind(ws);
    ws.send = (text) => {
      window.calls.push({ ws: JSON.parse(text) });
      return send(text);
    };
  });
}

test('slash popup, keys and the text area', async (t) => {
  const { page, problems } = await twoNodes(t);
  const id = await makeSession(page, 'pc1', '/tmp/c');
  await openRow(page, id);
  const view = page.locator('.chatview.active');
  const ta = view.locator('textarea.prompt');
  const pop = view.locator('.slashpop');

  // The find bar is open: Escape in the popup must leave it alone.
  await ta.click();
  await page.keyboard.press('Control+f');
  await view.locator('.findbar:not(.hidden)').waitFor();
  await ta.click();
  await page.keyboard.type('/');
  await pop.locator('.slash-item').first().waitFor();
  assert.deepEqual(await pop.locator('.sc-name').allTextContents(), ['/plan', '/tool', '/permiso', '/review']);
  assert.equal(await pop.locator('.slash-item.sel .sc-name').textContent(), '/plan');
  await page.keyboard.type('re');
  await until(page, () => document.querySelectorAll('.chatview.active .slash-item').length === 1);
  assert.equal(await pop.locator('.slash-foot').textContent(), 'Revisa los cambios — args: archivo o carpeta');
  await page.keyboard.press('Escape');
  assert.equal(await pop.isVisible(), false, 'Escape closes the popup');
  assert.equal(await view.locator('.findbar').isVisible(), true, 'and only the popup');
  assert.equal(await ta.evaluate((e) => e === document.activeElement), true);
  assert.equal(await ta.inputValue(), '/re');

  // Arrow keys wrap; Enter picks; the hint shows in the note.
  await ta.fill('');
  await page.keyboard.type('/');
  await page.keyboard.press('ArrowUp');
  assert.equal(await pop.locator('.slash-item.sel .sc-name').textContent(), '/review');
  await page.keyboard.press('Enter');
  assert.equal(await ta.inputValue(), '/review ');
  await view.locator('.sessnote', { hasText: '/review archivo o carpeta' }).waitFor();
  await page.keyboard.type('src');
  assert.equal(await pop.isVisible(), false, 'an argument closes the popup');

  // Enter with no matching command sends the slash text as typed.
  await ta.fill('');
  await page.keyboard.type('/zz');
  await pop.getByText('sin comandos').waitFor();
  await page.keyboard.press('Enter');
  await view.locator('.msg.user', { hasText: '/zz' }).waitFor();
  await view.locator('.msg.agent', { hasText: 'Recibí tu mensaje: /zz' }).waitFor();
  assert.equal(await ta.inputValue(), '');

  // Shift+Enter breaks the line; the area grows up to 8 lines.
  const h1 = await ta.evaluate((e) => e.getBoundingClientRect().height);
  for (let i = 0; i < 3; i++) await page.keyboard.press('Shift+Enter');
  const h4 = await ta.evaluate((e) => e.getBoundingClientRect().height);
  assert.ok(h4 > h1, `grows: ${h1} → ${h4}`);
  for (let i = 0; i < 20; i++) await page.keyboard.press('Shift+Enter');
  const cap = await ta.evaluate((e) => {
    const cs = getComputedStyle(e);
    return parseFloat(cs.lineHeight) * 8 + parseFloat(cs.paddingTop) + parseFloat(cs.paddingBottom);
  });
  const h24 = await ta.evaluate((e) => e.clientHeight);
  assert.ok(Math.abs(h24 - cap) <= 1, `capped at 8 lines: ${h24} vs ${cap}`);
  assert.deepEqual(problems, []);
});

test('images, one retry after a time-out, the fall-back to text, and cancel', async (t) => {
  const { page, problems } = await twoNodes(t);
  const id = await makeSession(page, 'pc1', '/tmp/d');
  await openRow(page, id);
  const view = page.locator('.chatview.active');
  const tray = view.locator('.imgtray');
  await recordTraffic(page);

  // A ninth image is refused.
  await pasteImages(page, 9);
  await page.locator('.toast', { hasText: 'máximo 8 imágenes por mensaje' }).waitFor();
  assert.equal(await tray.locator('.att').count(), 8);
  for (let i = 8; i > 1; i--) await tray.getByRole('button', { name: 'quitar adjunto ' + i }).click();
  assert.deepEqual(await tray.locator('img').evaluateAll((imgs) => imgs.map((i) => i.alt)), ['adjunto 1']);

  // Only an image: the body has an empty text and the blocks.
  await view.locator('textarea.prompt').press('Enter');
  await view.locator('.msg.agent', { hasText: 'Recibí tu mensaje con 1 imagen(es)' }).waitFor();
  const posted = await page.evaluate(() =>
    window.calls.filter((c) => /\/prompt$/.test(c.path || '')).map((c) => c.body),
  );
  assert.deepEqual(posted, [
    {
      text: '',
      blocks: [
        { type: 'image', data: PNG, mimeType: 'image/png' },
        { type: 'text', text: '' },
      ],
    },
  ]);
  assert.equal(await view.locator('.msg.user .att-echo img').count(), 1, 'the echo keeps the thumbnail');
  assert.equal(await tray.isVisible(), false);

  // A time-out: re-subscribe, wake the session, post again; that fails too, so the text goes alone.
  await page.evaluate(() => {
    window.calls.length = 0;
    window.failPrompts = 2;
  });
  await pasteImages(page, 1);
  await tray.locator('.att').waitFor();
  await say(page, 'hola');
  await page.locator('.toast', { hasText: 'adjuntos no soportados por el daemon — se envió solo el texto' }).waitFor();
  await view.locator('.msg.agent', { hasText: 'Recibí tu mensaje: hola' }).waitFor();
  const steps = await page.evaluate(() =>
    window.calls.map((c) =>
      c.ws
        ? 'ws ' + c.ws.type
        : c.method +
          ' ' +
          c.path.replace(/\/sessions\/[^/]+/, '/sessions/ID') +
          (c.body && c.body.blocks ? ' +blocks' : ''),
    ),
  );
  assert.deepEqual(
    steps.filter((x) => x.includes('prompt') || x.startsWith('ws') || x === 'GET /sessions/ID'),
    [
      'POST /sessions/ID/prompt +blocks',
      'ws subscribe',
      'GET /sessions/ID',
      'POST /sessions/ID/prompt +blocks',
      'POST /sessions/ID/prompt',
    ],
  );
  assert.equal(await view.locator('.sendfail').isVisible(), false);

  // Cancel clicked twice sends one request; the button comes back when the turn ends.
  await say(page, 'sleep 60000');
  await until(page, (sid) => QVN_UI.S.sessions.find((s) => s.id === sid).state === 'running', id);
  await page.evaluate(() => (window.calls.length = 0));
  const cancel = view.getByRole('button', { name: 'cancelar' });
  await cancel.dblclick();
  await until(page, () => document.querySelector('.chatview.active .cancelbtn').textContent === '■');
  assert.equal(await page.evaluate(() => window.calls.filter((c) => /\/cancel$/.test(c.path || '')).length), 1);
  assert.equal(await cancel.getAttribute('title'), 'cancelar turno');
  assert.deepEqual(problems, []);
});
