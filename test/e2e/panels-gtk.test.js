'use strict';
// The panels and the design in the real desktop window (WebKitGTK under Xvfb), driven with the
// keyboard and the mouse: the nodes view, a chat with find, the palette and the settings popover
// in both themes, each saved as a screenshot under test-results/screenshots/.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const d = require('./helpers/gtk-desktop.js');
const { nodeHome, ROOT } = require('./helpers/page-kit.js');

const skip = !fs.existsSync(d.HOST_BIN) && 'the host executable is not built';

// Only watches and reports, once each, what the page shows and where to click next.
const SCRIPT = `
  const once = new Set();
  const step = (name, data) => { if (!once.has(name)) { once.add(name); report(Object.assign({ step: name }, data)); } };
  const at = (e) => { const r = e.getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }; };
  const $ = (s) => document.querySelector(s);
  const shown = (e) => !!e && !e.classList.contains('hidden') && e.getClientRects().length > 0;
  const root = document.documentElement;
  let created = false;
  window.addEventListener('load', () => {
    const tick = () => {
      try {
        const local = window.QVN && QVN.nodes.list().find((n) => n.id === 'local');
        // The node's ready line reaches the page on standard error a moment after its status.
        if (local && local.status === 'ok' && $('#emptyview .nodecard[data-node="local"] .nc-dot.ok') && $('#emptyview .nodecard[data-node="local"] .nc-err')) {
          step('nodes', { quiet: !!$('#emptyview .nodecard[data-node="local"] .nc-err.nc-log'), theme: root.dataset.theme });
          if (!created) {
            created = true;
            QVN.api('/sessions', { method: 'POST', body: { cwd: '/tmp', prompt: 'title "refactor del parser" revisá el parser tool plan' } })
              .then(() => window.QVN_UI.hooks.refresh(), (e) => step('error', { message: String(e) }));
          }
        }
        const row = $('#list .sessrow');
        if (row && row.textContent.includes('refactor del parser')) step('row', { at: at(row) });
        const view = $('.chatview.active');
        if (view && view.querySelector('.plan') && view.querySelector('.toolcard')) step('chat', { set: at($('#setBtn')) });
        const count = view && view.querySelector('.fb-count');
        if (count && shown(view.querySelector('.findbar')) && count.textContent) step('find-' + root.dataset.theme, { count: count.textContent, marks: view.querySelectorAll('mark.hit').length });
        if (shown($('#palWrap'))) step('palette-' + root.dataset.theme, { focus: document.activeElement && document.activeElement.id, rows: document.querySelectorAll('#palList .palitem').length });
        if (shown($('#setPanel'))) {
          const light = $('#setPanel .segbtn[data-value="light"]');
          step('settings-' + root.dataset.theme, { light: light && at(light) });
        }
        if (once.has('settings-dark') && root.dataset.theme === 'light' && !shown($('#setPanel'))) step('light', { meta: $('meta[name="theme-color"]').content });
      } catch (e) {
        step('error', { message: String((e && e.stack) || e) });
      }
      setTimeout(tick, 100);
    };
    tick();
  });
`;

test('nodes view, find, palette and settings in the desktop window, dark and light', { skip }, async (t) => {
  const home = nodeHome(t, 'gtk');
  const desktop = await d.startDesktop(t);
  const host = d.startHost(t, desktop, d.pageScript({}, SCRIPT), home.env);
  const win = await d.windowId(desktop).catch((e) => {
    throw new Error(e.message + '; host stderr: ' + host.stderr());
  });
  const x = (...args) => desktop.run('xdotool', ...args);
  const click = ({ x: cx, y: cy }) => x('mousemove', '--window', win, String(cx), String(cy), 'click', '1');
  const next = async (name, ms = 60000) => {
    const m = await host.message(name, (msg) => msg.step === name || msg.step === 'error', ms);
    assert.equal(m.step, name, JSON.stringify(m));
    return m;
  };
  const shots = path.join(ROOT, 'test-results', 'screenshots');
  fs.mkdirSync(shots, { recursive: true });
  const shot = (name) => {
    const file = d.screenshot(desktop, path.join('screenshots', name + '.png'));
    assert.ok(fs.statSync(file).size > 10000, file);
  };
  x('windowfocus', '--sync', win);

  const nodes = await next('nodes');
  assert.deepEqual([nodes.quiet, nodes.theme], [true, 'dark'], 'a healthy node shows its log line quietly');
  shot('gtk-dark-nodes');
  const row = await next('row');
  click(row.at);
  const chat = await next('chat');
  shot('gtk-dark-chat');

  x('key', 'ctrl+f');
  x('type', '--delay', '15', 'parser');
  const find = await next('find-dark');
  assert.match(find.count, /^1\/\d+$/);
  assert.ok(find.marks >= 2, JSON.stringify(find));
  shot('gtk-dark-find');
  x('key', 'ctrl+k');
  const pal = await next('palette-dark');
  assert.deepEqual([pal.focus, pal.rows], ['palIn', 1]);
  shot('gtk-dark-palette');
  x('key', 'Escape');
  x('key', 'Escape');
  click(chat.set);
  const settings = await next('settings-dark');
  shot('gtk-dark-settings');
  click(settings.light);
  await next('settings-light');
  shot('gtk-light-settings');
  x('key', 'Escape');
  const light = await next('light');
  assert.equal(light.meta, '#f6f8fa');
  shot('gtk-light-chat');
  x('key', 'ctrl+f');
  await next('find-light');
  shot('gtk-light-find');
  x('key', 'ctrl+k');
  await next('palette-light');
  shot('gtk-light-palette');
  x('key', 'Escape');
  assert.equal(host.process.exitCode, null, 'the host is still running');
});
