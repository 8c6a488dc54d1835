'use strict';
// The real host's served UI (`quorvane --serve-ui`): loopback only, every request guarded by the
// token it prints (the first segment of every path, never a cookie), and the page in Chromium
// reaching a real local node agent through the bridge.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openBrowser, nodeHome, tempDir, waitFor, ROOT } = require('./helpers/page-kit.js');
const { spawnServedHost, randomLoopback, openSocket } = require('../harness/served-host.js');

const BIN = process.env.QVN_HOST_BIN || path.join(ROOT, 'build', 'quorvane');

/** Runs the host with a private home. */
function runHost(t, address, env = {}, bin = BIN) {
  return spawnServedHost(t, { address, env, bin });
}

const UI_LINE = /^quorvane ui: (http:\/\/127\.\d+\.\d+\.\d+:\d+)\/([0-9a-f]{64})\/index\.html$/;

/** Starts the served UI on a random loopback address and reads its one stdout line. */
async function startServedUi(t, env, bin = BIN) {
  assert.ok(fs.existsSync(BIN), `the host build is missing: ${BIN}`);
  const host = runHost(t, randomLoopback() + ':0', env, bin);
  await waitFor(() => host.out.stdout.includes('\n') || host.child.exitCode !== null, 'the served UI address', 20000);
  const lines = host.out.stdout.split('\n').filter(Boolean);
  assert.equal(
    lines.length,
    1,
    `one line on stdout, got ${JSON.stringify(host.out.stdout)}; stderr ${host.out.stderr}`,
  );
  const match = UI_LINE.exec(lines[0]);
  assert.ok(match, `unexpected line ${lines[0]}`);
  return {
    ...host,
    url: lines[0].slice('quorvane ui: '.length),
    origin: match[1],
    token: match[2],
    base: match[1] + '/' + match[2],
  };
}

test('addresses off loopback are refused before anything listens', async (t) => {
  for (const address of ['0.0.0.0:0', '192.0.2.1:0', '[::]:0', 'example.com:0', '127.0.0.1:70000', '127.0.0.1']) {
    const host = runHost(t, address);
    const { code } = await host.exited;
    assert.notEqual(code, 0, `${address} was accepted`);
    assert.equal(host.out.stdout, '', `${address}: nothing on stdout`);
    assert.match(host.out.stderr, /--serve-ui/, `${address}: the error names the option`);
  }
});

test('every request and the bridge socket need the token in the path; the bridge needs the served origin', async (t) => {
  const ui = await startServedUi(t);
  const paths = [
    '/',
    '/index.html',
    '/app.js',
    '/transport.js',
    '/styles.css',
    '/manifest.json',
    '/icon.svg',
    '/preload.js',
    '/__qvn/bridge.js',
    '/__qvn/init.js',
    '/__qvn/ws',
    '/nope',
  ];
  const wrong = 'f'.repeat(64);
  const port = new URL(ui.origin).port;
  for (const p of paths) {
    for (const [how, url, headers] of [
      ['no token', ui.origin + p, {}],
      ['wrong token', ui.origin + '/' + wrong + p, {}],
      ['token of another length', ui.origin + '/' + ui.token.slice(1) + p, {}],
      ['token with a tail', ui.origin + '/' + ui.token + 'a' + p, {}],
      ['token in the query', ui.origin + p + '?token=' + ui.token, {}],
      // What any other server on this loopback address would receive if the token were a cookie.
      ['token only as a cookie', ui.origin + p, { cookie: `qvn_ui_${port}=${ui.token}; token=${ui.token}` }],
    ]) {
      const res = await fetch(url, { headers, redirect: 'manual' });
      assert.equal(res.status, 403, `${p} with ${how}`);
      assert.equal(res.headers.get('set-cookie'), null, `${p} with ${how}: no cookie`);
    }
  }

  const first = await fetch(ui.url);
  assert.equal(first.status, 200);
  assert.equal(first.headers.get('set-cookie'), null, 'the token never becomes a cookie');
  const html = await first.text();
  assert.match(
    html,
    /^[\s\S]*<head><script src="__qvn\/bridge\.js"><\/script><script src="__qvn\/init\.js"><\/script>/,
    'the bridge and the notification script come first',
  );
  for (const m of html.matchAll(/(?:src|href)="([^"#]+)"/g)) {
    assert.ok(
      !m[1].startsWith('/') && !/^[a-z]+:/.test(m[1]),
      `${m[1]}: page assets are named relative to the token's folder`,
    );
  }
  for (const p of [
    '/app.js',
    '/transport.js',
    '/styles.css',
    '/manifest.json',
    '/icon.svg',
    '/__qvn/bridge.js',
    '/__qvn/init.js',
  ]) {
    const res = await fetch(ui.base + p);
    assert.equal(res.status, 200, `${p} under the token`);
    assert.equal(res.headers.get('set-cookie'), null, `${p}: no cookie`);
    assert.ok((await res.arrayBuffer()).byteLength > 0, `${p} has content`);
  }
  assert.equal((await fetch(ui.base + '/nope')).status, 404);
  for (const p of ['', '/']) {
    const res = await fetch(ui.base + p, { redirect: 'manual' });
    assert.equal(res.status, 302, `${p || '(bare token)'} redirects to the page`);
    assert.equal(new URL(res.headers.get('location'), ui.origin).href, ui.url);
  }

  const wsUrl = ui.base.replace('http:', 'ws:') + '/__qvn/ws';
  const bareWs = ui.origin.replace('http:', 'ws:') + '/__qvn/ws';
  assert.equal((await openSocket(bareWs, { origin: ui.origin })).status, 403, 'socket without the token');
  assert.equal(
    (await openSocket(bareWs + '?token=' + ui.token, { origin: ui.origin })).status,
    403,
    'socket with the token in the query',
  );
  assert.equal(
    (await openSocket(bareWs, { headers: { cookie: `qvn_ui_${port}=${ui.token}` }, origin: ui.origin })).status,
    403,
    'socket with the token only as a cookie',
  );
  assert.equal((await openSocket(wsUrl, {})).status, 403, 'socket without an Origin');
  assert.equal((await openSocket(wsUrl, { origin: 'http://evil.example' })).status, 403, 'socket from another origin');
  assert.equal((await openSocket(wsUrl, { origin: 'http://127.0.0.1:1' })).status, 403, 'socket from another port');

  const { ws } = await openSocket(wsUrl, { origin: ui.origin });
  t.after(() => ws.close());
  const replies = [];
  ws.on('message', (d) => replies.push(JSON.parse(String(d))));
  ws.send('not json');
  ws.send(JSON.stringify({ id: 7, command: 'no_such_command', args: {} }));
  ws.send(JSON.stringify({ id: 8, command: 'node_send', args: { nodeId: 'nobody' } }));
  await waitFor(() => replies.length >= 3, 'three replies', 10000);
  assert.match(replies[0].error, /solicitud inválida/, 'malformed JSON gets a clear error');
  assert.equal(replies[1].id, 7);
  assert.equal(typeof replies[1].error, 'string', 'an unknown command is refused');
  assert.equal(replies[2].id, 8);
  assert.equal(typeof replies[2].error, 'string', 'a missing argument is refused');

  // A request nested far deeper than any page sends (its id echoed back would exhaust the host's
  // stack) is refused with an error, and the bridge goes on answering.
  const deep = 100000;
  for (const [what, text] of [
    ['id', '{"id":' + '['.repeat(deep) + ']'.repeat(deep) + ',"command":"notify","args":{}}'],
    [
      'args',
      '{"id":9,"command":"node_send","args":{"nodeId":"x","line":' +
        '{"a":'.repeat(deep) +
        '1' +
        '}'.repeat(deep) +
        '}}',
    ],
  ]) {
    const before = replies.length;
    ws.send(text);
    await waitFor(() => replies.length > before, `the reply to a deeply nested ${what}`, 10000);
    assert.match(replies[before].error, /solicitud inválida/, `deeply nested ${what}: a clear error`);
    // A plain id is still found, so the page's call settles; a nested one is never echoed.
    assert.equal(replies[before].id, what === 'id' ? null : 9);
  }
  // Strings may hold any number of brackets.
  ws.send(JSON.stringify({ id: 10, command: 'node_send', args: { nodeId: 'nobody', line: '['.repeat(1000) } }));
  await waitFor(() => replies.some((r) => r.id === 10), 'the reply after the nested requests', 10000);
  assert.match(replies.find((r) => r.id === 10).error, /no conectado/, 'brackets inside strings do not count');
});

test('a page served by another program on the same loopback address never receives the token', async (t) => {
  const ui = await startServedUi(t);
  const host = new URL(ui.origin).hostname;
  // Another local program on another port: it records every request's headers and links back.
  const seen = [];
  const other = require('node:http').createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    res.setHeader('content-type', 'text/html');
    res.end('<!doctype html><title>other</title><img src="/pixel.png">');
  });
  await new Promise((resolve) => other.listen(0, host, resolve));
  t.after(() => new Promise((resolve) => other.close(resolve)));
  const otherOrigin = `http://${host}:${other.address().port}`;

  const { context, page, problems } = await openBrowser(t);
  await page.goto(ui.url);
  await page.waitForFunction(() => window.__QVN_HOST__ && window.__QVN_HOST__.info);
  assert.deepEqual(await context.cookies(ui.origin), [], 'the served page sets no cookie');
  await page.goto(otherOrigin + '/');
  await waitFor(() => seen.some((r) => r.url === '/pixel.png'), 'the other page and its image', 10000);
  for (const r of seen) {
    assert.ok(!JSON.stringify(r).includes(ui.token), `${r.url} carried the token: ${JSON.stringify(r.headers)}`);
  }
  assert.deepEqual(problems, [], 'no script errors in the page');
});

test('the page in Chromium connects a local node and receives its lines', async (t) => {
  const node = nodeHome(t, 'served');
  const ui = await startServedUi(t, node.env);
  const { page, problems } = await openBrowser(t);
  await page.goto(ui.url);
  await page.waitForFunction(() => window.__QVN_HOST__ && window.__QVN_HOST__.info);
  const info = await page.evaluate(() => ({
    ...window.__QVN_HOST__.info,
    internal: typeof window.__QVN_HOST_INTERNAL__.invoke,
  }));
  // The page's own local node already runs on the home's data directory, which one node agent holds.
  assert.equal(info.version, require('../../package.json').version, 'the version package.json gives');
  assert.equal(info.internal, 'function');
  assert.ok(
    path.isAbsolute(info.nodeScript) && fs.existsSync(info.nodeScript),
    `node script written: ${info.nodeScript}`,
  );
  assert.equal(await page.title(), 'quorvane');
  // The window's toolkit is loaded only in window mode; serving the page never maps it.
  const mapped = fs.readFileSync(`/proc/${ui.child.pid}/maps`, 'utf8');
  assert.doesNotMatch(mapped, /lib(gtk-3|webkit2gtk|javascriptcoregtk)[-.]/, 'no toolkit library in the served host');

  const result = await page.evaluate(
    async (cmd) => {
      const host = window.__QVN_HOST__;
      const lines = [];
      const errs = [];
      await host.listen('node-msg', (m) => {
        if (m.payload.nodeId === 'e2e-served') lines.push(m.payload.line);
      });
      await host.listen('node-err', (m) => {
        if (m.payload.nodeId === 'e2e-served') errs.push(m.payload.line);
      });
      const id = await host.invoke('node_connect', { nodeSpec: { id: 'e2e-served', name: 'e2e', kind: 'local', cmd } });
      await host.invoke('node_send', { nodeId: id, line: JSON.stringify({ id: 'h1', method: 'hello' }) });
      const end = Date.now() + 20000;
      while (!lines.some((l) => l.includes('"h1"')) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      // A burst larger than one bridge message: every reply arrives once and in order.
      const burst = Array.from({ length: 600 }, (_, i) => JSON.stringify({ id: 'b' + i, method: 'hello' }));
      await Promise.all(burst.map((line) => host.invoke('node_send', { nodeId: id, line })));
      const burstEnd = Date.now() + 30000;
      const burstIds = () => lines.map((l) => JSON.parse(l).id).filter((x) => typeof x === 'string' && x[0] === 'b');
      while (burstIds().length < burst.length && Date.now() < burstEnd) await new Promise((r) => setTimeout(r, 50));
      let refused = null;
      try {
        await host.invoke('node_send', { nodeId: 'no-such-node', line: '{}' });
      } catch (e) {
        refused = e;
      }
      await host.invoke('node_disconnect', { nodeId: id });
      return { id, lines, errs, refused, burstIds: burstIds() };
    },
    `env QVN_NODE_DATA="${path.join(node.dir, 'own-data')}" node "${info.nodeScript}"`,
  );

  assert.equal(result.id, 'e2e-served');
  const hello = result.lines.map((l) => JSON.parse(l)).find((m) => m.id === 'h1');
  assert.ok(hello, `the hello reply arrived as node-msg: ${JSON.stringify(result.lines)}`);
  assert.equal(hello.result.targets[0].id, 'local');
  assert.match(
    JSON.stringify(hello.result.targets[0].cmd),
    /sim-agent\.cjs/,
    'the node runs the configured scripted agent',
  );
  assert.ok(
    result.errs.some((l) => l.startsWith('[qvn-node] ')),
    `node-err carries the agent's log: ${JSON.stringify(result.errs)}`,
  );
  assert.deepEqual(
    result.burstIds,
    Array.from({ length: 600 }, (_, i) => 'b' + i),
    'a burst of lines arrives whole and in order',
  );
  assert.equal(typeof result.refused, 'string', 'a failing command rejects with its error text');
  assert.ok(result.refused.length > 0);
  assert.deepEqual(problems, [], 'no script errors in the page');
});

test('a reloaded page finds the nodes the host still holds; another node under the same id is refused', async (t) => {
  const node = nodeHome(t, 'reload');
  const ui = await startServedUi(t, node.env);
  const { page, problems } = await openBrowser(t);
  const localStatus = () =>
    page.evaluate(() => {
      const local = window.QVN && QVN.nodes.list().find((n) => n.id === 'local');
      return local ? local.status + ':' + local.lastErr : 'none';
    });
  const untilOk = async (what) => {
    await page.waitForFunction(
      () => {
        const local = window.QVN && QVN.nodes.list().find((n) => n.id === 'local');
        return local && local.status !== 'connecting' && local.status !== 'off';
      },
      null,
      { timeout: 30000 },
    );
    const status = await localStatus();
    // The card may show the node's last log line; a refusal would be the last error instead.
    assert.match(status, /^ok:/, what);
    assert.doesNotMatch(status, /ya está conectado/, what);
  };

  await page.goto(ui.url);
  await untilOk('the automatic local node connects');
  const created = await page.evaluate(() => QVN.api('/sessions', { method: 'POST', body: { cwd: '/tmp' } }));
  assert.match(created.sessionId, /^local~/);

  for (const how of ['reload', 'goto']) {
    if (how === 'reload') await page.reload();
    else await page.goto(ui.url);
    await untilOk(`after ${how}: the local node the host still holds is adopted`);
    const { sessions } = await page.evaluate(() => QVN.api('/sessions'));
    assert.deepEqual(
      sessions.map((s) => s.id),
      [created.sessionId],
      `after ${how}: the sessions list again`,
    );
  }

  const other = await page.evaluate(async () => {
    try {
      await window.__QVN_HOST__.invoke('node_connect', { nodeSpec: { id: 'local', kind: 'local', cmd: 'sleep 30' } });
      return 'accepted';
    } catch (e) {
      return e;
    }
  });
  assert.equal(other, "el nodo 'local' ya está conectado", 'a different node under a held id is refused');
  assert.match(await localStatus(), /^ok:/, 'and the held node goes on');
  assert.deepEqual(problems, [], 'no script errors in the page');
});

test('app_restart starts the same program again with a fresh token; update_install answers', async (t) => {
  const ui = await startServedUi(t);
  const { ws } = await openSocket(ui.base.replace('http:', 'ws:') + '/__qvn/ws', { origin: ui.origin });
  const replies = [];
  ws.on('message', (d) => replies.push(JSON.parse(String(d))));

  // No release server is configured in a test build: the command fails with a text, installs nothing.
  ws.send(JSON.stringify({ id: 1, command: 'update_install', args: {} }));
  await waitFor(() => replies.some((r) => r.id === 1), 'the update_install reply', 20000);
  assert.equal(typeof replies.find((r) => r.id === 1).error, 'string');

  const closed = new Promise((resolve) => ws.on('close', resolve));
  ws.send(JSON.stringify({ id: 2, command: 'app_restart', args: {} }));
  await closed;
  await waitFor(() => ui.out.stdout.split('\n').filter(Boolean).length >= 2, 'the restarted instance', 20000);
  assert.equal(ui.child.exitCode, null, 'the same process went on');
  assert.ok(!replies.some((r) => r.id === 2), 'app_restart never replies');
  const again = UI_LINE.exec(ui.out.stdout.split('\n')[1]);
  assert.ok(again, `second line: ${ui.out.stdout}`);
  assert.notEqual(again[2], ui.token, 'a fresh token');
  assert.equal((await fetch(again[1] + '/' + ui.token + '/index.html')).status, 403, 'the old token is void');
  assert.equal((await fetch(again[0].slice('quorvane ui: '.length))).status, 200);
});

test('after an update replaced the program, app_restart starts the new one', async (t) => {
  const dir = tempDir(t, 'qvn-served-app-');
  const exe = path.join(dir, 'quorvane');
  fs.copyFileSync(BIN, exe);
  fs.chmodSync(exe, 0o755);
  const ui = await startServedUi(t, {}, exe);
  const { ws } = await openSocket(ui.base.replace('http:', 'ws:') + '/__qvn/ws', { origin: ui.origin });

  // What an installed update does: the new program written beside the old one and renamed over it.
  const next = path.join(dir, '.quorvane.new');
  fs.writeFileSync(next, '#!/bin/sh\necho "$@" > "$(dirname "$0")/restarted"\n', { mode: 0o755 });
  fs.renameSync(next, exe);
  ws.send(JSON.stringify({ id: 1, command: 'app_restart', args: {} }));
  const ended = await Promise.race([ui.exited, new Promise((resolve) => setTimeout(() => resolve(null), 20000))]);
  assert.ok(ended, `the old program is still serving: ${ui.out.stdout}`);
  assert.equal(ended.code, 0);
  assert.match(
    fs.readFileSync(path.join(dir, 'restarted'), 'utf8'),
    /^--serve-ui 127\.\d+\.\d+\.\d+:0$/m,
    'the new program ran with the same arguments',
  );
});
