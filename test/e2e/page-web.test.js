'use strict';
// The page in a browser against a web-mode server double: login, expired tokens, the event
// socket, and the frame (slow marker, settings, popovers, drawer).
const test = require('node:test');
const assert = require('node:assert/strict');
const { openBrowser, waitFor } = require('./helpers/page-kit.js');
const { startWebDouble } = require('./helpers/web-double.js');

async function webPage(t, opts) {
  const web = await startWebDouble();
  t.after(() => web.stop());
  const b = await openBrowser(t, opts);
  return Object.assign(b, { web });
}

test('login, stored token, expired token and the event socket', async (t) => {
  const { page, problems, web } = await webPage(t);
  await page.goto(web.url);
  const login = page.locator('#login');
  await login.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#shell').isVisible(), false);

  const pw = page.getByPlaceholder('password');
  const errLine = page.locator('#err');
  for (const [typed, shown] of [
    ['wrong', 'login falló (403)'],
    ['many', 'demasiados intentos, esperá un poco'],
  ]) {
    await pw.fill(typed);
    await page.getByRole('button', { name: 'entrar' }).click();
    await errLine.getByText(shown).waitFor();
  }
  await pw.fill('secret');
  await pw.press('Enter');
  await page.locator('#shell').waitFor({ state: 'visible' });
  assert.equal(await login.isVisible(), false);
  assert.equal(await errLine.isVisible(), false, 'a login attempt clears the error line');
  assert.equal(await pw.inputValue(), '');
  assert.equal(await page.evaluate(() => localStorage.getItem('qvn_token')), 'T1');
  await waitFor(
    () => web.state.requests.some((r) => r.path === '/api/sessions' && r.auth === 'Bearer T1'),
    'boot refresh',
  );

  await page.reload();
  await page.locator('#shell').waitFor({ state: 'visible' });
  assert.equal(await login.isVisible(), false, 'a stored token boots without login');

  // The event socket: a real WebSocket on /ws?token= with the token URL-encoded.
  const first = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const s = QVN.createSocket('T 1/x');
        s.onmessage = (e) => {
          s.send(JSON.stringify({ type: 'subscribe', sessionId: 'n~s' }));
          resolve({ data: e.data, state: s.readyState });
        };
      }),
  );
  assert.deepEqual(first, { data: '{"type":"sessions_changed"}', state: 1 });
  await waitFor(() => web.sockets.some((s) => s.token === 'T 1/x' && s.received.length === 1), 'socket message');

  // Errors of the server reach the caller as text.
  await assert.rejects(
    page.evaluate(() => QVN_UI.api('/broken')),
    /se rompió/,
  );

  // An expired token: any request returns to the login and forgets the token.
  web.state.valid = false;
  await page.getByRole('button', { name: 'refrescar' }).click();
  await login.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#shell').isVisible(), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('qvn_token')), null);
  await page.locator('#toasts .toast.err', { hasText: 'auth expirada' }).waitFor();
  assert.deepEqual(problems, []);
});

test('frame: slow marker, stored settings, popovers and the sidebar', async (t) => {
  const { context, page, problems, web } = await webPage(t, { viewport: { width: 1400, height: 800 } });
  await context.addInitScript(() => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem('qvn_token', 'T1');
    localStorage.setItem(
      'qvn_settings',
      JSON.stringify({ theme: 'light', density: 'compact', groupBy: 'bogus', extra: 7 }),
    );
  });
  await page.goto(web.url);
  await page.locator('#shell').waitFor({ state: 'visible' });

  // Settings were applied before the page was shown and written back normalised.
  const look = await page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    density: document.documentElement.dataset.density,
    color: document.querySelector('meta[name="theme-color"]').content,
    font: getComputedStyle(document.documentElement).fontSize,
    bg: getComputedStyle(document.body).backgroundColor,
    stored: JSON.parse(localStorage.getItem('qvn_settings')),
  }));
  assert.deepEqual(look, {
    theme: 'light',
    density: 'compact',
    color: '#f6f8fa',
    font: '14px',
    bg: 'rgb(246, 248, 250)',
    stored: { density: 'compact', beep: false, sbCollapsed: false, theme: 'light', groupBy: 'flat', extra: 7 },
  });

  // A slow request turns the dot amber; two overlapping requests share one marker.
  const dot = page.locator('#wsdot');
  // First the event stream opens and what its opening and its "sessions_changed" ask for is
  // answered (sessions, permissions, then the debounced metadata).
  await page.locator('#wsdot.on').waitFor();
  await waitFor(
    () => web.state.requests.filter((r) => r.path === '/api/meta').length >= 2,
    'the metadata after sessions_changed',
  );
  await page.waitForFunction(() => QVN_UI.S.apiPending === 0);
  web.state.hold = true;
  await page.evaluate(() => {
    window.done = Promise.all([QVN_UI.api('/sessions'), QVN_UI.api('/permissions')]);
  });
  await page.locator('#wsdot.slow').waitFor();
  assert.equal(await dot.getAttribute('title'), 'el daemon responde lento…');
  assert.equal(await page.evaluate(() => QVN_UI.S.apiPending), 2);
  web.release();
  await page.evaluate(() => window.done);
  await page.locator('#wsdot:not(.slow)').waitFor();
  assert.equal(await dot.getAttribute('title'), 'conectado', 'back to the stream state: open');
  assert.equal(await page.evaluate(() => QVN_UI.S.apiPending), 0);

  // Popovers: one at a time, placed under the header, closed by a click elsewhere.
  const setPanel = page.locator('#setPanel');
  const rulesPanel = page.locator('#rulesPanel');
  await page.getByRole('button', { name: 'ajustes' }).click();
  await setPanel.waitFor({ state: 'visible' });
  const [barBottom, top] = await page.evaluate(() => [
    document.getElementById('topbar').getBoundingClientRect().bottom,
    document.getElementById('setPanel').style.top,
  ]);
  assert.equal(top, Math.round(barBottom + 4) + 'px');
  await page.getByRole('button', { name: 'reglas' }).click();
  await rulesPanel.waitFor({ state: 'visible' });
  assert.equal(await setPanel.isVisible(), false);
  await page.getByRole('button', { name: 'reglas' }).click();
  await rulesPanel.waitFor({ state: 'hidden' });
  await page.getByRole('button', { name: 'atención' }).click();
  await page.locator('#attnPanel').waitFor({ state: 'visible' });
  await page.locator('#main').click();
  await page.locator('#attnPanel').waitFor({ state: 'hidden' });

  // Wide layout: the menu button collapses the sidebar and remembers it.
  const menu = page.getByRole('button', { name: 'abrir o cerrar panel de sesiones' });
  await menu.click();
  await page.locator('#sidebar').waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('qvn_settings')).sbCollapsed), true);

  // Narrow layout: the same button opens a drawer over the content; the overlay closes it.
  await page.setViewportSize({ width: 900, height: 800 });
  await menu.click();
  assert.equal(await page.evaluate(() => document.body.classList.contains('drawer-open')), true);
  await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
  await page.locator('#sbOverlay').click({ position: { x: 880, y: 400 } });
  assert.equal(await page.evaluate(() => document.body.classList.contains('drawer-open')), false);
  assert.deepEqual(problems, []);
});
