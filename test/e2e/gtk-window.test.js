'use strict';
// The desktop window on a private X server: the real host executable with its WebKitGTK web
// view, the built-in page, the host bridge, events from node reader threads, notifications.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const d = require('./helpers/gtk-desktop.js');
const { nodeHome } = require('./helpers/page-kit.js');

const skip = !fs.existsSync(d.HOST_BIN) && 'the host executable is not built';

// Reports the state at document start (after the notification script, before any page script),
// then on load runs the bridge checks against a stand-in node that writes CFG.lines lines.
const WINDOW_SCRIPT = `
  const host = window.__QVN_HOST__;
  report({ step: 'start', readyState: document.readyState, scripts: document.scripts.length,
    host: typeof host, internal: typeof window.__QVN_HOST_INTERNAL__, info: host && host.info });
  const lines = [];
  const errs = [];
  let dead = false;
  host.listen('node-msg', (e) => { if (e.payload.nodeId === CFG.node.id) lines.push(e.payload.line); });
  host.listen('node-err', (e) => { if (e.payload.nodeId === CFG.node.id) errs.push(e.payload.line); });
  host.listen('node-dead', (e) => { if (e.payload.nodeId === CFG.node.id) dead = true; });
  const outcome = (p) => p.then((value) => ({ value }), (error) => ({ error }));
  const until = (fn) => new Promise((resolve) => { const tick = () => (fn() ? resolve() : setTimeout(tick, 20)); tick(); });
  window.addEventListener('load', async () => {
    report({ step: 'load', href: location.href, title: document.title,
      pageScripts: Array.from(document.scripts, (s) => s.src),
      resources: performance.getEntriesByType('resource').map((r) => r.name),
      missing: await fetch('/no-existe.js').then((r) => r.status, (e) => String(e)) });
    const connected = await outcome(host.invoke('node_connect', { nodeSpec: CFG.node }));
    await until(() => lines.length >= CFG.lines && errs.length >= 1);
    const sent = await outcome(host.invoke('node_send', { nodeId: CFG.node.id, line: 'ping' }));
    await until(() => lines.includes('echo:ping'));
    report({ step: 'bridge', connected, sent,
      ordered: lines.slice(0, CFG.lines).every((l, i) => l === 'line-' + i), count: lines.length, errs,
      unknown: await outcome(host.invoke('window_hide', {})),
      missingLine: await outcome(host.invoke('node_send', { nodeId: CFG.node.id })),
      internal: await outcome(window.__QVN_HOST_INTERNAL__.invoke('node_send', { nodeId: 'nobody', line: 'x' })) });
    const frame = document.createElement('iframe');
    frame.srcdoc = '<p>marco</p>';
    frame.onload = async () => {
      const w = frame.contentWindow;
      const posted = await outcome(w.webkit.messageHandlers.qvnHost.postMessage(
        { token: 'adivinado', command: 'node_disconnect', args: JSON.stringify({ nodeId: CFG.node.id }) }));
      report({ step: 'iframe', bridge: typeof w.__QVN_HOST__, posted });
      frame.remove();
      const disconnected = await outcome(host.invoke('node_disconnect', { nodeId: CFG.node.id }));
      report({ step: 'disconnect', disconnected });
      // Other sites never load in the window that carries the bridge.
      const opened = window.open(CFG.site + 'popup');
      location.href = CFG.site + 'away';
      setTimeout(() => report({ step: 'stayed', href: location.href, opened: opened === null }), 1500);
    };
    document.body.appendChild(frame);
  });
`;

test(
  'the window shows the built-in page with the host bridge, events in order and frames refused',
  { skip },
  async (t) => {
    const desktop = await d.startDesktop(t, { notifications: true });
    d.watchNotifications(t, desktop);
    const visits = [];
    const site = http.createServer((req, res) => {
      visits.push(req.url);
      res.end('<p>otro sitio</p>');
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
    t.after(() => site.close());
    const cfg = {
      node: d.lineNode('lineas', ['--lines', 3000]),
      lines: 3000,
      site: 'http://127.0.0.1:' + site.address().port + '/',
    };
    const host = d.startHost(t, desktop, d.pageScript(cfg, WINDOW_SCRIPT));

    const id = await d.windowId(desktop);
    assert.equal(desktop.run('xdotool', 'getwindowname', id).trim(), 'quorvane', 'title');
    const info = desktop.run('xwininfo', '-id', id);
    assert.match(info, /Width: 1280\n/, 'inner width');
    assert.match(info, /Height: 800\n/, 'inner height');
    assert.match(
      desktop.run('xprop', '-id', id, 'WM_NORMAL_HINTS'),
      /program specified minimum size: 360 by 640/,
      'minimum size 360 wide, 640 high',
    );

    const start = await host.message('document start', (m) => m.step === 'start');
    assert.equal(start.readyState, 'loading');
    assert.equal(start.scripts, 0, 'no page script has run before the injected scripts');
    assert.equal(start.host, 'object');
    assert.equal(start.internal, 'object');
    assert.equal(start.info.version, require('../../package.json').version, 'the version package.json gives');
    assert.equal(start.info.platform, 'linux');
    assert.equal(start.info.nodeScript, path.join(desktop.env.XDG_DATA_HOME, 'quorvane', 'qvn-node.cjs'));
    assert.ok(fs.existsSync(start.info.nodeScript), 'the node agent script is written where info says');

    const load = await host.message('page load', (m) => m.step === 'load');
    assert.equal(load.href, 'quorvane://app/index.html');
    assert.equal(load.title, 'quorvane');
    assert.ok(load.pageScripts.length > 0, 'the page has scripts of its own');
    assert.equal(load.missing, 404, 'a path that is not a page asset is not found');
    for (const url of [...load.pageScripts.filter(Boolean), ...load.resources]) {
      assert.match(url, /^quorvane:\/\/app\//, 'every resource comes from the built-in assets: ' + url);
    }

    const bridge = await host.message('bridge checks', (m) => m.step === 'bridge', 60000);
    assert.deepEqual(bridge.connected, { value: 'lineas' }, 'node_connect replies with the node id');
    assert.deepEqual(bridge.sent, { value: null }, 'node_send replies null');
    assert.equal(bridge.ordered, true, 'node lines arrive as events in the order written');
    assert.equal(bridge.count, 3001);
    assert.deepEqual(bridge.errs, ['err-line'], 'standard error arrives as node-err');
    assert.equal(typeof bridge.unknown.error, 'string', 'a command outside the table is refused with a text');
    assert.equal(typeof bridge.missingLine.error, 'string', 'a missing argument is refused with a text');
    assert.equal(typeof bridge.internal.error, 'string', 'the internal entry reaches the same commands');

    const frame = await host.message('iframe request', (m) => m.step === 'iframe');
    assert.equal(frame.bridge, 'undefined', 'frames get no bridge');
    assert.match(
      frame.posted.value || '',
      /marco principal/,
      'a request posted by a frame is refused: ' + JSON.stringify(frame.posted),
    );
    const disconnect = await host.message('disconnect', (m) => m.step === 'disconnect');
    assert.deepEqual(disconnect.disconnected, { value: null }, 'the refused frame request did not disconnect the node');

    const stayed = await host.message('navigation refused', (m) => m.step === 'stayed');
    assert.equal(stayed.href, 'quorvane://app/index.html', 'the main frame stays on the page');
    assert.equal(stayed.opened, true, 'no new window');
    assert.deepEqual(visits, [], 'the other site was never requested');

    const shot = d.screenshot(desktop, 'gtk-window.png');
    assert.ok(fs.statSync(shot).size > 10000, 'screenshot saved: ' + shot);
    assert.equal(host.process.exitCode, null, 'the host is still running');
  },
);

test('the notification script raises a desktop notification when a node ends', { skip }, async (t) => {
  const desktop = await d.startDesktop(t, { notifications: true });
  const notes = d.watchNotifications(t, desktop);
  const cfg = { node: d.lineNode('fugaz', ['--lines', 1, '--exit-after-lines']) };
  const host = d.startHost(
    t,
    desktop,
    d.pageScript(
      cfg,
      `
    window.addEventListener('load', () => {
      window.__QVN_HOST__.invoke('node_connect', { nodeSpec: CFG.node }).then((v) => report({ connected: v }), (e) => report({ connected: e }));
    });
  `,
    ),
  );
  assert.deepEqual(await host.message('connect', (m) => 'connected' in m), { connected: 'fugaz' });
  await d.waitFor(
    'the notification',
    () => /Nodo desconectado/.test(notes.texts()) && /El nodo fugaz terminó/.test(notes.texts()),
  );
});

test("notify without a notification service fails with the facility's text", { skip }, async (t) => {
  const desktop = await d.startDesktop(t);
  const host = d.startHost(
    t,
    desktop,
    d.pageScript(
      {},
      `
    window.addEventListener('load', () => {
      window.__QVN_HOST__.invoke('notify', { title: 'Hola', body: 'cuerpo' }).then((v) => report({ value: v }), (e) => report({ error: e }));
    });
  `,
    ),
  );
  const outcome = await host.message('notify outcome', (m) => 'value' in m || 'error' in m);
  assert.match(outcome.error || '', /org\.freedesktop\.Notifications/, JSON.stringify(outcome));
});

test('app_restart starts the executable again in place, with a fresh page', { skip }, async (t) => {
  const desktop = await d.startDesktop(t);
  const runs = path.join(desktop.home, 'runs');
  const pidFile = path.join(desktop.home, 'node.pid');
  const cfg = { node: d.lineNode('cuenta', ['--runs', runs, '--pid', pidFile]) };
  const host = d.startHost(
    t,
    desktop,
    d.pageScript(
      cfg,
      `
    window.__QVN_HOST__.listen('node-msg', (e) => {
      const m = /^run-(\\d+)$/.exec(e.payload.line);
      if (!m) return;
      report({ run: Number(m[1]) });
      if (m[1] === '1') {
        window.__QVN_HOST__.invoke('app_restart', {}).then((v) => report({ restartReplied: v }), (e) => report({ restartReplied: e }));
      }
    });
    window.addEventListener('load', () => window.__QVN_HOST__.invoke('node_connect', { nodeSpec: CFG.node }));
  `,
    ),
  );
  await host.message('first run', (m) => m.run === 1);
  const firstNode = Number(
    await d.waitFor('the first node pid', () => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8')),
  );
  await host.message('second run, after the restart', (m) => m.run === 2, 30000);
  assert.equal(host.messages.filter((m) => 'restartReplied' in m).length, 0, 'app_restart never replies');
  assert.equal(host.process.exitCode, null, 'the same process carries on as the new instance');
  await d.windowId(desktop);
  await d.waitFor('the old node process to end with its input closed', () => d.processGone(firstNode), 10000);
});

test('closing the window ends the application; nodes see their input close, not a termination', { skip }, async (t) => {
  const desktop = await d.startDesktop(t);
  const ended = path.join(desktop.home, 'ended');
  const cfg = { node: d.lineNode('abierto', ['--lines', 1, '--record', ended]) };
  const host = d.startHost(
    t,
    desktop,
    d.pageScript(
      cfg,
      `
    window.addEventListener('load', () => window.__QVN_HOST__.invoke('node_connect', { nodeSpec: CFG.node }).then((v) => report({ connected: v })));
  `,
    ),
  );
  await host.message('node connected', (m) => m.connected === 'abierto');
  // What a window manager's close button sends (this display has no window manager).
  desktop.run('/usr/bin/python3', path.join(__dirname, 'helpers', 'x-close-window.py'), await d.windowId(desktop));
  const exit = await d.within(host.exited, 30000, 'still running');
  assert.deepEqual(exit, { code: 0, signal: null }, 'exit after the close; host stderr: ' + host.stderr());
  await d.waitFor('the node to end', () => fs.existsSync(ended), 10000);
  assert.equal(fs.readFileSync(ended, 'utf8'), 'eof', 'the node saw its input close and was not terminated');
});

test('a crashed web process brings the page back instead of a blank window', { skip }, async (t) => {
  const desktop = await d.startDesktop(t);
  const host = d.startHost(
    t,
    desktop,
    d.pageScript({}, `window.addEventListener('load', () => report({ loaded: location.href }));`),
  );
  await host.message('first load', (m) => m.loaded);
  const children = fs
    .readFileSync(`/proc/${host.process.pid}/task/${host.process.pid}/children`, 'utf8')
    .trim()
    .split(/\s+/);
  const web = children.find((pid) => /WebKitWebProces/.test(fs.readFileSync(`/proc/${pid}/comm`, 'utf8')));
  assert.ok(web, 'the host runs a web process');
  process.kill(Number(web), 'SIGKILL');
  await d.waitFor('the page loaded again', () => host.messages.filter((m) => m.loaded).length === 2);
  assert.equal(host.messages.filter((m) => m.loaded)[1].loaded, 'quorvane://app/index.html');
  assert.equal(host.process.exitCode, null);
});

test('after a reload or a crashed web process the page finds the nodes the host still holds', { skip }, async (t) => {
  const desktop = await d.startDesktop(t);
  const node = nodeHome(t, 'reload');
  // Every load reports the local node once it has settled and the sessions it lists; the first
  // load creates a session and reloads the page.
  const host = d.startHost(
    t,
    desktop,
    d.pageScript(
      {},
      `
    const local = () => window.QVN && QVN.nodes.list().find((n) => n.id === 'local');
    const settled = () => new Promise((resolve) => {
      const tick = () => { const l = local(); if (l && l.status !== 'off' && l.status !== 'connecting') resolve(l); else setTimeout(tick, 50); };
      tick();
    });
    window.addEventListener('load', async () => {
      const l = await settled();
      let created = null;
      let listed = [];
      if (l.status === 'ok') {
        listed = (await QVN.api('/sessions')).sessions.map((s) => s.id);
        if (!listed.length) created = (await QVN.api('/sessions', { method: 'POST', body: { cwd: '/tmp' } })).sessionId;
      }
      report({ loaded: true, status: l.status, lastErr: l.lastErr, created, listed });
      if (!sessionStorage.getItem('reloaded')) {
        sessionStorage.setItem('reloaded', '1');
        location.reload();
      }
    });
  `,
    ),
    node.env,
  );
  const loads = () => host.messages.filter((m) => m.loaded);
  await d.waitFor('the first load', () => loads().length >= 1);
  const first = loads()[0];
  assert.equal(first.status, 'ok', `the local node connects: ${first.lastErr}`);
  assert.match(first.created || '', /^local~/, 'a session was created');

  await d.waitFor('the reloaded page', () => loads().length >= 2);
  const reloaded = loads()[1];
  assert.equal(reloaded.status, 'ok', `after a reload the held node is adopted: ${reloaded.lastErr}`);
  assert.deepEqual([reloaded.created, reloaded.listed], [null, [first.created]], 'and its sessions list again');

  const children = fs
    .readFileSync(`/proc/${host.process.pid}/task/${host.process.pid}/children`, 'utf8')
    .trim()
    .split(/\s+/);
  const web = children.find((pid) => /WebKitWebProces/.test(fs.readFileSync(`/proc/${pid}/comm`, 'utf8')));
  assert.ok(web, 'the host runs a web process');
  const before = loads().length;
  process.kill(Number(web), 'SIGKILL');
  await d.waitFor('the page loaded again after the crash', () => loads().length > before);
  const after = loads()[before];
  assert.equal(after.status, 'ok', `after a crash the held node is adopted: ${after.lastErr}`);
  assert.deepEqual(after.listed, [first.created], 'and its sessions list again');
});

test('node text that looks like script or markup reaches listeners as plain data', { skip }, async (t) => {
  const desktop = await d.startDesktop(t);
  const lines = [
    '</script><script>window.__pwned = 1</script>',
    '"); window.__pwned = 1; ("',
    "'\\\\'; window.__pwned = 1; //",
    'separadores\u2028de\u2029línea',
    '${window.__pwned = 1}`',
    '{"event":"session_state","data":{"sessionId":"abc","state":"idle"}}',
  ];
  const cfg = { node: d.lineNode('raro', ['--say', JSON.stringify(lines)]), count: lines.length };
  const host = d.startHost(
    t,
    desktop,
    d.pageScript(
      cfg,
      `
    const got = [];
    window.__QVN_HOST__.listen('node-msg', (e) => {
      if (e.payload.nodeId !== CFG.node.id) return;
      got.push(e.payload.line);
      if (got.length === CFG.count) setTimeout(() => report({ got, pwned: window.__pwned === 1 }), 300);
    });
    window.addEventListener('load', () => window.__QVN_HOST__.invoke('node_connect', { nodeSpec: CFG.node }));
  `,
    ),
  );
  const seen = await host.message('the lines', (m) => m.got);
  assert.deepEqual(seen.got, lines, 'every line arrives unchanged');
  assert.equal(seen.pwned, false, 'no line ran as script');
});
