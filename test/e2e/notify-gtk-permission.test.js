'use strict';
// Permissions answered from the desktop notification: the real window under Xvfb, a real node
// agent with the scripted agent, and a stand-in notification service on a private session bus
// whose buttons the test presses the way the desktop reports a click.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const d = require('./helpers/gtk-desktop.js');
const { nodeHome } = require('./helpers/page-kit.js');
const { startNotificationService } = require('../harness/notification-service.js');

const skip = !fs.existsSync(d.HOST_BIN) && 'the host executable is not built';

// Creates the session once the local node is up (CFG.open: through the new-session box, which
// opens its view; otherwise through the page API, which leaves it closed), reports the active view
// and its banner, and, with CFG.rejectFrom set, answers "Rechazar" in the window's banner once the
// agent said it. Every press the host reports to the page is collected from the start.
const SCRIPT = `
  const once = new Set();
  const step = (name, data) => { if (!once.has(name)) { once.add(name); report(Object.assign({ step: name }, data)); } };
  const $ = (s) => document.querySelector(s);
  const agentSaid = (text) => Array.from(document.querySelectorAll('.chatview.active .msg.agent')).some((m) => m.textContent.includes(text));
  const presses = [];
  window.__QVN_HOST__.listen('notify-action', (e) => presses.push(e.payload));
  window.addEventListener('load', () => {
    const tick = () => {
      try {
        const local = window.QVN && QVN.nodes.list().find((n) => n.id === 'local');
        if (local && local.status === 'ok' && $('#newBtn') && !once.has('create')) {
          step('create');
          if (CFG.open) {
            $('#newPrompt').value = CFG.prompt;
            $('#newBtn').click();
          } else {
            QVN.api('/sessions', { method: 'POST', body: { cwd: '/tmp', prompt: CFG.prompt } }).then(
              (r) => step('created', { id: r.sessionId }),
              (e) => step('error', { message: String(e.message) }));
          }
        }
        const view = $('.chatview.active');
        if (view) step('open', { id: view.dataset.sid });
        const banner = view && view.querySelector('.perms');
        if (banner && !banner.classList.contains('hidden') && banner.textContent) step('banner', { id: view.dataset.sid, text: banner.textContent });
        if (CFG.rejectFrom && view && agentSaid(CFG.rejectFrom)) {
          const reject = Array.from(view.querySelectorAll('.perms .perm-btn')).find((b) => b.textContent === 'Rechazar');
          if (reject && reject.offsetParent && !once.has('reject')) {
            step('reject');
            reject.click();
          }
        }
        if (view && agentSaid('permiso: reject')) step('rejected', { presses });
      } catch (e) {
        step('error', { message: String((e && e.stack) || e) });
      }
      setTimeout(tick, 100);
    };
    tick();
  });
`;

const isPermission = (c) => c.call === 'Notify' && c.summary === 'Permiso requerido';

/** The agent's "permiso: <option>" lines from the session's transcript, once there are `n`. */
function answersInTranscript(home, viewId, n) {
  const file = path.join(home.simDir, viewId.split('~').pop() + '.json');
  return d.waitFor(n + ' answers in the transcript', () => {
    if (!fs.existsSync(file)) return false;
    let steps;
    try {
      steps = JSON.parse(fs.readFileSync(file, 'utf8')).steps || [];
    } catch {
      return false; // being written
    }
    const said = steps.filter((s) => s.source === 'agent' && /^permiso: /.test(s.message)).map((s) => s.message);
    return said.length >= n && said;
  });
}

test(
  'a permission is answered from the buttons of its notification; a stale press answers nothing; an answer in the window withdraws the notification',
  { skip },
  async (t) => {
    const home = nodeHome(t, 'gtk');
    const desktop = await d.startDesktop(t);
    const service = await startNotificationService(t, desktop.env);
    const cfg = { open: true, prompt: 'permiso permiso permiso', rejectFrom: 'permiso: allow_always' };
    const host = d.startHost(t, desktop, d.pageScript(cfg, SCRIPT), home.env);

    const first = await service.next(isPermission, 'the first permission notification');
    assert.deepEqual(
      first.actions,
      [
        ['default', 'Abrir'],
        ['opt:allow', 'Permitir'],
        ['opt:allow_always', 'Permitir siempre'],
        ['opt:reject', 'Rechazar'],
      ],
      'the click on it, then the options in the agent order with their names',
    );
    assert.match(first.body, /^La sesión \S{1,8} pide aprobación · /);
    assert.ok(
      service.calls.some((c) => c.call === 'GetCapabilities'),
      'the host asked whether the desktop draws buttons',
    );
    const open = await host.message('the session view', (m) => m.step === 'open' || m.step === 'error');
    assert.equal(open.step, 'open', JSON.stringify(open));

    service.press(first.id, 'opt:allow');
    const second = await service.next((c) => isPermission(c) && c.id !== first.id, 'the second permission');
    // A press on the first notification again, now that its request is answered: were it taken,
    // the agent would have heard "reject" for the second request.
    service.press(first.id, 'opt:reject');
    service.press(second.id, 'opt:allow_always');

    const third = await service.next(
      (c) => isPermission(c) && c.id !== first.id && c.id !== second.id,
      'the third permission',
    );
    const rejected = await host.message('the answer in the window', (m) => m.step === 'rejected' || m.step === 'error');
    assert.equal(rejected.step, 'rejected', JSON.stringify(rejected));
    const withdrawn = await service.next(
      (c) => c.call === 'CloseNotification' && c.id === third.id,
      'the third notification withdrawn',
    );
    assert.equal(withdrawn.open, true, 'withdrawn while it was still shown');
    const tags = rejected.presses.map((p) => p.tag);
    assert.deepEqual(
      rejected.presses.map((p) => p.action),
      ['opt:allow', 'opt:allow_always'],
      'the stale press never reached the page: ' + JSON.stringify(rejected.presses),
    );
    assert.ok(
      tags.every((tag) => tag.startsWith(open.id + '~')) && tags[0] !== tags[1],
      'each press names its own request of the session: ' + JSON.stringify(tags),
    );

    assert.deepEqual(
      await answersInTranscript(home, open.id, 3),
      ['permiso: allow', 'permiso: allow_always', 'permiso: reject'],
      'each request answered once, with the option chosen for it',
    );
    assert.equal(service.calls.filter(isPermission).length, 3, 'one notification per request');
    assert.equal(host.process.exitCode, null, 'the host is still running');
  },
);

test('a desktop without buttons gets a plain notification whose click opens the session', { skip }, async (t) => {
  const home = nodeHome(t, 'gtk');
  const desktop = await d.startDesktop(t);
  const service = await startNotificationService(t, desktop.env, { actions: false });
  const host = d.startHost(t, desktop, d.pageScript({ open: false, prompt: 'permiso' }, SCRIPT), home.env);

  const created = await host.message('the session', (m) => m.step === 'created' || m.step === 'error');
  assert.equal(created.step, 'created', JSON.stringify(created));
  const notice = await service.next(isPermission, 'the permission notification');
  assert.deepEqual(notice.actions, [['default', 'Abrir']], 'no buttons, only the click on it');
  assert.equal(
    host.messages.some((m) => m.step === 'open'),
    false,
    'no session view is open before the click',
  );

  service.press(notice.id, 'default');
  const open = await host.message('the session opened by the click', (m) => m.step === 'open' || m.step === 'error');
  assert.equal(open.id, created.id, JSON.stringify(open));
  const banner = await host.message('its banner', (m) => m.step === 'banner' || m.step === 'error');
  assert.equal(banner.id, created.id, JSON.stringify(banner));
  assert.match(banner.text, /Permitir/, 'the banner shows the pending request');
});

// The host command on its own: a tag shown again is replaced in place, a tag is withdrawn by
// notify_close, and each press reaches the page once, with its tag.
const COMMAND_SCRIPT = `
  const host = window.__QVN_HOST__;
  const presses = [];
  host.listen('notify-action', (e) => {
    presses.push(e.payload);
    report({ step: 'presses', presses });
  });
  const call = (cmd, args) => host.invoke(cmd, args).then((value) => ({ value }), (error) => ({ error: String(error) }));
  const buttons = (id, label) => [{ id: 'default', label: 'Abrir' }, { id, label }];
  window.addEventListener('load', async () => {
    const results = [
      await call('notify', { title: 'T', body: 'uno', tag: 'a', actions: buttons('opt:old', 'Viejo') }),
      await call('notify', { title: 'T', body: 'dos', tag: 'a', actions: buttons('opt:new', 'Nuevo') }),
      await call('notify', { title: 'T', body: 'tres', tag: 'b' }),
      await call('notify_close', { tag: 'b' }),
      await call('notify_close', { tag: 'nunca-mostrada' }),
      await call('notify', { title: 'T', body: 'cuatro', tag: 'c', actions: buttons('opt:go', 'Ir') }),
    ];
    report({ step: 'called', results });
  });
`;

test('notify replaces by tag, notify_close withdraws by tag, and a press is reported once', { skip }, async (t) => {
  const desktop = await d.startDesktop(t);
  const service = await startNotificationService(t, desktop.env);
  const host = d.startHost(t, desktop, d.pageScript({}, COMMAND_SCRIPT));

  const called = await host.message('the commands', (m) => m.step === 'called');
  assert.deepEqual(
    called.results,
    Array(6).fill({ value: null }),
    'every call succeeds, also withdrawing a tag never shown',
  );
  const byBody = (body) => service.calls.find((c) => c.call === 'Notify' && c.body === body);
  const [uno, dos, tres, cuatro] = ['uno', 'dos', 'tres', 'cuatro'].map(byBody);
  assert.equal(dos.id, uno.id, 'the same tag keeps its notification');
  assert.equal(dos.replaces, uno.id, 'and asks the desktop to replace it');
  assert.deepEqual(dos.actions, [
    ['default', 'Abrir'],
    ['opt:new', 'Nuevo'],
  ]);
  assert.deepEqual(tres.actions, [], 'no buttons asked, none shown');
  assert.notEqual(cuatro.id, uno.id);
  assert.deepEqual(
    service.calls.filter((c) => c.call === 'CloseNotification'),
    [{ call: 'CloseNotification', id: tres.id, open: true }],
    'only the withdrawn tag is closed',
  );

  service.press(dos.id, 'opt:new');
  await host.message('the first press', (m) => m.step === 'presses' && m.presses.length === 1);
  service.press(dos.id, 'opt:new'); // pressed and closed already
  service.press(cuatro.id, 'opt:go');
  const last = await host.message('the second press', (m) => m.step === 'presses' && m.presses.length >= 2);
  assert.deepEqual(last.presses, [
    { tag: 'a', action: 'opt:new' },
    { tag: 'c', action: 'opt:go' },
  ]);
});
