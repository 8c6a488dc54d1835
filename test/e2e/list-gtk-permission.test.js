'use strict';
// A permission answered with the mouse in the real desktop window (WebKitGTK under Xvfb): the
// waiting session is found in the list, opened, and its "Permitir" button clicked.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const d = require('./helpers/gtk-desktop.js');
const { nodeHome } = require('./helpers/page-kit.js');

const skip = !fs.existsSync(d.HOST_BIN) && 'the host executable is not built';

// Creates a session whose first prompt asks for a permission, then only watches: it reports where
// the waiting row and the banner's buttons are, and what the page shows after each click.
const SCRIPT = `
  const once = new Set();
  const step = (name, data) => { if (!once.has(name)) { once.add(name); report(Object.assign({ step: name }, data)); } };
  const box = (e) => { const r = e.getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }; };
  window.addEventListener('load', () => {
    let created = false;
    const tick = () => {
      try {
        const local = window.QVN && QVN.nodes.list().find((n) => n.id === 'local');
        if (!created && local && local.status === 'ok') {
          created = true;
          QVN.api('/sessions', { method: 'POST', body: { cwd: '/tmp', prompt: 'permiso' } })
            .then((r) => step('created', { id: r.sessionId }), (e) => step('created', { error: String(e && e.message) }));
        }
        const row = document.querySelector('#list .sessrow.attn');
        if (row) step('row', { at: box(row), id: row.dataset.sid, bell: document.getElementById('bellCount').textContent });
        const allow = Array.from(document.querySelectorAll('.chatview.active .perms .perm-btn')).find((b) => b.textContent === 'Permitir');
        if (allow && allow.offsetParent) step('banner', { at: box(allow), title: document.querySelector('.chatview.active .perm-title').textContent });
        const answered = Array.from(document.querySelectorAll('.chatview.active .msg.agent')).some((m) => m.textContent.includes('permiso: allow'));
        if (answered) {
          const perms = document.querySelector('.chatview.active .perms');
          step('answered', { bannerShown: !perms.classList.contains('hidden'), pill: document.getElementById('bellCount').classList.contains('hidden') ? '' : document.getElementById('bellCount').textContent, title: document.title });
          return;
        }
      } catch (e) {
        step('error', { message: String(e && e.stack || e) });
      }
      setTimeout(tick, 100);
    };
    tick();
  });
`;

test('a permission answered by clicking in the desktop window', { skip }, async (t) => {
  const home = nodeHome(t, 'gtk');
  const desktop = await d.startDesktop(t);
  const host = d.startHost(t, desktop, d.pageScript({}, SCRIPT), home.env);
  const win = await d.windowId(desktop);
  const click = ({ x, y }) => desktop.run('xdotool', 'mousemove', '--window', win, String(x), String(y), 'click', '1');

  const created = await host.message('the session', (m) => m.step === 'created' || m.step === 'error', 60000);
  assert.ok(created.id, 'created: ' + JSON.stringify(created));
  const row = await host.message('its waiting row', (m) => m.step === 'row' || m.step === 'error', 60000);
  assert.equal(row.id, created.id, JSON.stringify(row));
  assert.ok(Number(row.bell) >= 1, 'the bell counts it');
  click(row.at);
  const banner = await host.message('the permission banner', (m) => m.step === 'banner' || m.step === 'error');
  assert.match(banner.title || '', /^⚠ .+\?$/, JSON.stringify(banner));
  d.screenshot(desktop, 'list-gtk-permission.png');
  click(banner.at);
  const answered = await host.message(
    'the answer reaching the agent',
    (m) => m.step === 'answered' || m.step === 'error',
  );
  assert.deepEqual(answered, { step: 'answered', bannerShown: false, pill: '', title: 'quorvane' });
});
