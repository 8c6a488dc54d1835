'use strict';
// The real host's served UI (`quorvane --serve-ui`): loopback only, every request guarded by the
// token it prints, and the page in Chromium reaching a real local node agent through the bridge.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const WebSocket = require('ws');
const { openBrowser, nodeHome, tempDir, waitFor, ROOT } = require('./helpers/page-kit.js');

const BIN = process.env.QVN_HOST_BIN || path.join(ROOT, 'build', 'quorvane');

function randomLoopback() {
  const r = (n) => Math.floor(Math.random() * n);
  return `127.${1 + r(250)}.${r(256)}.${1 + r(250)}`;
}

/** Runs the host with a private home; resolves when it exits. */
function runHost(t, address, env = {}, bin = BIN) {
  const home = tempDir(t, 'qvn-served-home-');
  const child = spawn(bin, ['--serve-ui', address], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  });
  return { child, out, exited };
}

/** Starts the served UI on a random loopback address and reads its one stdout line. */
async function startServedUi(t, env, bin = BIN) {
  assert.ok(fs.existsSync(BIN), `the host build is missing: ${BIN}`);
  const host = runHost(t, randomLoopback() + ':0', env, bin);
  await waitFor(() => host.out.stdout.includes('\n') || host.child.exitCode !== null, 'the served UI address', 20000);
  const lines = host.out.stdout.split('\n').filter(Boolean);
  assert.equal(lines.length, 1, `one line on stdout, got ${JSON.stringify(host.out.stdout)}; stderr ${host.out.stderr}`);
  const match = /^quorvane ui: (http:\/\/127\.\d+\.\d+\.\d+:\d+)\/index\.html\?token=([0-9a-f]{64})$/.exec(lines[0]);
  assert.ok(match, `unexpected line ${lines[0]}`);
  return { ...host, url: lines[0].slice('quorvane ui: '.length), origin: match[1], token: match[2] };
}

/** Opens the bridge socket; resolves with the socket, or with the HTTP status that refused it. */
function openSocket(url, options) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, options);
    ws.on('open', () => resolve({ ws, status: 101 }));
    ws.on('unexpected-response', (req, res) => {
      resolve({ status: res.statusCode });
      req.destroy();
    });
    ws.on('error', reject);
  });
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

test('every request and the bridge socket need the token; the bridge needs the served origin', async (t) => {
  const ui = await startServedUi(t);
  const paths = ['/', '/index.html', '/app.js', '/transport.js', '/styles.css', '/manifest.json', '/icon.svg', '/preload.js', '/__qvn/bridge.js', '/__qvn/init.js', '/__qvn/ws', '/nope'];
  const wrong = 'f'.repeat(64);
  for (const p of paths) {
    for (const [how, url, headers] of [
      ['no token', ui.origin + p, {}],
      ['wrong token', ui.origin + p + '?token=' + wrong, {}],
      ['wrong cookie', ui.origin + p, { cookie: `qvn_ui_${new URL(ui.origin).port}=${wrong}` }],
      ['token of another length', ui.origin + p + '?token=' + ui.token.slice(1), {}],
    ]) {
      const res = await fetch(url, { headers, redirect: 'manual' });
      assert.equal(res.status, 403, `${p} with ${how}`);
    }
  }

  const first = await fetch(ui.url);
  assert.equal(first.status, 200);
  const cookie = first.headers.get('set-cookie').split(';')[0];
  assert.match(first.headers.get('set-cookie'), /HttpOnly/);
  assert.match(await first.text(), /^[\s\S]*<head><script src="\/__qvn\/bridge\.js"><\/script><script src="\/__qvn\/init\.js"><\/script>/, 'the bridge and the notification script come first');
  for (const p of ['/app.js', '/transport.js', '/styles.css', '/manifest.json', '/icon.svg', '/__qvn/bridge.js', '/__qvn/init.js']) {
    const res = await fetch(ui.origin + p, { headers: { cookie } });
    assert.equal(res.status, 200, `${p} with the cookie`);
    assert.ok((await res.arrayBuffer()).byteLength > 0, `${p} has content`);
  }
  assert.equal((await fetch(ui.origin + '/nope', { headers: { cookie } })).status, 404);

  const wsUrl = ui.origin.replace('http:', 'ws:') + '/__qvn/ws';
  assert.equal((await openSocket(wsUrl, { origin: ui.origin })).status, 403, 'socket without the token');
  assert.equal((await openSocket(wsUrl, { headers: { cookie } })).status, 403, 'socket without an Origin');
  assert.equal((await openSocket(wsUrl, { headers: { cookie }, origin: 'http://evil.example' })).status, 403, 'socket from another origin');
  assert.equal((await openSocket(wsUrl + '?token=' + ui.token, { origin: 'http://127.0.0.1:1' })).status, 403, 'socket from another port');

  const { ws } = await openSocket(wsUrl, { headers: { cookie }, origin: ui.origin });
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
});

test('the page in Chromium connects a local node and receives its lines', async (t) => {
  const node = nodeHome(t, 'served');
  const ui = await startServedUi(t, node.env);
  const { page, problems } = await openBrowser(t);
  await page.goto(ui.url);
  await page.waitForFunction(() => window.__QVN_HOST__ && window.__QVN_HOST__.info);
  const info = await page.evaluate(() => ({ ...window.__QVN_HOST__.info, internal: typeof window.__QVN_HOST_INTERNAL__.invoke }));
  assert.equal(info.version, '0.2.8');
  assert.equal(info.internal, 'function');
  assert.ok(path.isAbsolute(info.nodeScript) && fs.existsSync(info.nodeScript), `node script written: ${info.nodeScript}`);
  assert.equal(await page.title(), 'quorvane');

  const result = await page.evaluate(async (cmd) => {
    const host = window.__QVN_HOST__;
    const lines = [];
    const errs = [];
    await host.listen('node-msg', (m) => { if (m.payload.nodeId === 'e2e-served') lines.push(m.payload.line); });
    await host.listen('node-err', (m) => { if (m.payload.nodeId === 'e2e-served') errs.push(m.payload.line); });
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
    try { await host.invoke('node_send', { nodeId: 'no-such-node', line: '{}' }); } catch (e) { refused = e; }
    await host.invoke('node_disconnect', { nodeId: id });
    return { id, lines, errs, refused, burstIds: burstIds() };
  }, `node "${info.nodeScript}"`);

  assert.equal(result.id, 'e2e-served');
  const hello = result.lines.map((l) => JSON.parse(l)).find((m) => m.id === 'h1');
  assert.ok(hello, `the hello reply arrived as node-msg: ${JSON.stringify(result.lines)}`);
  assert.equal(hello.result.targets[0].id, 'local');
  assert.match(JSON.stringify(hello.result.targets[0].cmd), /sim-agent\.cjs/, 'the node runs the configured scripted agent');
  assert.ok(result.errs.some((l) => l.startsWith('[qvn-node] ')), `node-err carries the agent's log: ${JSON.stringify(result.errs)}`);
  assert.deepEqual(result.burstIds, Array.from({ length: 600 }, (_, i) => 'b' + i), 'a burst of lines arrives whole and in order');
  assert.equal(typeof result.refused, 'string', 'a failing command rejects with its error text');
  assert.ok(result.refused.length > 0);
  assert.deepEqual(problems, [], 'no script errors in the page');
});

test('app_restart starts the same program again with a fresh token; update_install answers', async (t) => {
  const ui = await startServedUi(t);
  const first = await fetch(ui.url);
  const cookie = first.headers.get('set-cookie').split(';')[0];
  const { ws } = await openSocket(ui.origin.replace('http:', 'ws:') + '/__qvn/ws', { headers: { cookie }, origin: ui.origin });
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
  const again = /^quorvane ui: (http:\/\/[^/]+)\/index\.html\?token=([0-9a-f]{64})$/.exec(ui.out.stdout.split('\n')[1]);
  assert.ok(again, `second line: ${ui.out.stdout}`);
  assert.notEqual(again[2], ui.token, 'a fresh token');
  assert.equal((await fetch(again[1] + '/index.html', { headers: { cookie } })).status, 403, 'the old token is void');
  assert.equal((await fetch(again[0].slice('quorvane ui: '.length))).status, 200);
});

test('after an update replaced the program, app_restart starts the new one', async (t) => {
  const dir = tempDir(t, 'qvn-served-app-');
  const exe = path.join(dir, 'quorvane');
  fs.copyFileSync(BIN, exe);
  fs.chmodSync(exe, 0o755);
  const ui = await startServedUi(t, {}, exe);
  const first = await fetch(ui.url);
  const cookie = first.headers.get('set-cookie').split(';')[0];
  const { ws } = await openSocket(ui.origin.replace('http:', 'ws:') + '/__qvn/ws', { headers: { cookie }, origin: ui.origin });

  // What an installed update does: the new program written beside the old one and renamed over it.
  const next = path.join(dir, '.quorvane.new');
  fs.writeFileSync(next, '#!/bin/sh\necho "$@" > "$(dirname "$0")/restarted"\n', { mode: 0o755 });
  fs.renameSync(next, exe);
  ws.send(JSON.stringify({ id: 1, command: 'app_restart', args: {} }));
  const ended = await Promise.race([ui.exited, new Promise((resolve) => setTimeout(() => resolve(null), 20000))]);
  assert.ok(ended, `the old program is still serving: ${ui.out.stdout}`);
  assert.equal(ended.code, 0);
  assert.match(fs.readFileSync(path.join(dir, 'restarted'), 'utf8'), /^--serve-ui 127\.\d+\.\d+\.\d+:0$/m, 'the new program ran with the same arguments');
});
