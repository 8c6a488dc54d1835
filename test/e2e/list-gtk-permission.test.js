'use strict';
// The desktop window (WebKitGTK under Xvfb) driven only with the mouse and the keyboard: a
// session created in the new-session box, its permission answered, a message sent, and the
// session found again with the filter.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const d = require('./helpers/gtk-desktop.js');
const { nodeHome } = require('./helpers/page-kit.js');

const skip = !fs.existsSync(d.HOST_BIN) && 'the host executable is not built';

// Only watches: reports, once each, where the next thing to click is and what the page shows.
const SCRIPT = `
  const once = new Set();
  const step = (name, data) => { if (!once.has(name)) { once.add(name); report(Object.assign({ step: name }, data)); } };
  const at = (e) => { const r = e.getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }; };
  const $ = (s) => document.querySelector(s);
  const agentSaid = (text) => Array.from(document.querySelectorAll('.chatview.active .msg.agent')).some((m) => m.textContent.includes(text));
  window.addEventListener('load', () => {
    const tick = () => {
      try {
        const local = window.QVN && QVN.nodes.list().find((n) => n.id === 'local');
        // Another client's session, so that the filter has something to leave out.
        if (local && local.status === 'ok' && !once.has('other')) {
          step('other');
          QVN.api('/sessions', { method: 'POST', body: { cwd: '/tmp/otra' } }).catch((e) => step('error', { message: String(e.message) }));
        }
        if (document.querySelectorAll('#list .sessrow').length === 1) step('ready', { prompt: at($('#newPrompt')), create: at($('#newBtn')) });
        // Keys reach the web process after the clicks that follow them may: wait for the text.
        if ($('#newPrompt') && $('#newPrompt').value === 'permiso') step('typed prompt');
        const ta = $('.chatview.active textarea.prompt');
        if (ta && ta.value === 'hola') step('typed message');
        const view = $('.chatview.active');
        const allow = view && Array.from(view.querySelectorAll('.perms .perm-btn')).find((b) => b.textContent === 'Permitir');
        if (allow && allow.offsetParent) {
          step('banner', { id: view.dataset.sid, at: at(allow), title: view.querySelector('.perm-title').textContent,
            bell: $('#bellCount').textContent, attn: !!$('#list .sessrow.attn') });
        }
        if (once.has('banner') && agentSaid('permiso: allow')) {
          step('answered', { banner: !view.querySelector('.perms').classList.contains('hidden'), title: document.title, composer: at(view.querySelector('textarea.prompt')) });
        }
        if (agentSaid('Recibí tu mensaje: hola')) step('talked', { filter: at($('#filter')) });
        const rows = document.querySelectorAll('#list .sessrow');
        if (once.has('talked') && $('#filter').value.length === 8 && rows.length === 1) step('found', { id: rows[0].dataset.sid, filter: $('#filter').value, row: at(rows[0]) });
        if (once.has('found') && $('#list .sessrow.sel')) { step('selected', { id: $('#list .sessrow.sel').dataset.sid }); return; }
      } catch (e) {
        step('error', { message: String((e && e.stack) || e) });
      }
      setTimeout(tick, 100);
    };
    tick();
  });
`;

test('create, answer, talk and find a session in the desktop window with mouse and keyboard', { skip }, async (t) => {
  const home = nodeHome(t, 'gtk');
  const desktop = await d.startDesktop(t);
  const host = d.startHost(t, desktop, d.pageScript({}, SCRIPT), home.env);
  const win = await d.windowId(desktop);
  const x = (...args) => desktop.run('xdotool', ...args);
  const click = ({ x: cx, y: cy }) => x('mousemove', '--window', win, String(cx), String(cy), 'click', '1');
  const type = (text) => x('type', '--delay', '15', text);
  const next = (name, ms = 60000) => host.message(name, (m) => m.step === name || m.step === 'error', ms);
  x('windowfocus', '--sync', win);

  const ready = await next('ready');
  assert.equal(ready.step, 'ready', JSON.stringify(ready));
  click(ready.prompt);
  type('permiso');
  await next('typed prompt');
  click(ready.create);

  const banner = await next('banner');
  assert.equal(banner.step, 'banner', JSON.stringify(banner));
  assert.match(banner.id, /^local~/);
  assert.match(banner.title, /^⚠ .+\?$/);
  assert.equal(banner.bell, '1', 'the bell counts the request');
  d.screenshot(desktop, 'list-gtk-permission.png');
  click(banner.at);

  const answered = await next('answered');
  assert.equal(answered.banner, false, 'the banner is gone: ' + JSON.stringify(answered));
  assert.equal(answered.title, 'quorvane');
  click(answered.composer);
  type('hola');
  await next('typed message');
  x('key', 'Return');

  const talked = await next('talked');
  assert.equal(talked.step, 'talked', JSON.stringify(talked));
  click(talked.filter);
  const part = banner.id.split('~')[1].slice(0, 8);
  type(part);
  const found = await next('found');
  assert.deepEqual([found.id, found.filter], [banner.id, part]);
  click(found.row);
  const selected = await next('selected');
  assert.equal(selected.id, banner.id);
});
