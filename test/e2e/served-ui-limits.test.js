'use strict';
// The served page under careless and hostile local clients, against the real host: descriptors
// exhausted by idle connections, the connection cap, requests that never finish, and a page that
// stops reading while a node floods lines.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const WebSocket = require('ws');
const { spawnServedHost, waitFor } = require('../harness/served-host.js');
const { openBrowser } = require('./helpers/page-kit.js');

const FLOOD = path.join(__dirname, 'helpers', 'line-flood.cjs');
const UI_LINE = /^quorvane ui: (http:\/\/(127\.\d+\.\d+\.\d+):(\d+))\/([0-9a-f]{64})\/index\.html$/m;

/** Starts the served UI (behind `prefix`, a command such as prlimit) with a private home. */
async function startHost(t, { env = {}, prefix = [] } = {}) {
  const { child, out } = spawnServedHost(t, { env, prefix });
  const m = await waitFor(
    () => UI_LINE.exec(out.stdout) || (child.exitCode !== null && 'gone'),
    'the served UI line',
    20000,
  );
  assert.notEqual(m, 'gone', `the host ended: ${out.stderr}`);
  return {
    child,
    out,
    url: m[0].slice('quorvane ui: '.length),
    origin: m[1],
    host: m[2],
    port: Number(m[3]),
    base: m[1] + '/' + m[4],
  };
}

/** Plain TCP connections to the host, each noting when the host closed it. */
async function openIdle(t, ui, count) {
  const conns = [];
  t.after(() => conns.forEach((c) => c.socket.destroy()));
  for (let i = 0; i < count; i++) {
    const socket = net.connect(ui.port, ui.host);
    const conn = { socket, closed: false };
    socket.on('error', () => {});
    socket.on('close', () => (conn.closed = true));
    conns.push(conn);
    await new Promise((resolve) => {
      socket.once('connect', resolve);
      socket.once('close', resolve);
    });
  }
  return conns;
}

/** The page loads and its bridge answers: the host serves again. */
async function assertServes(ui, what) {
  const res = await fetch(ui.url, { signal: AbortSignal.timeout(15000) });
  assert.equal(res.status, 200, what);
  assert.match(await res.text(), /__qvn\/bridge\.js/, what);
  const ws = new WebSocket(ui.base.replace('http:', 'ws:') + '/__qvn/ws', { origin: ui.origin });
  try {
    const reply = await new Promise((resolve, reject) => {
      ws.on('open', () => ws.send(JSON.stringify({ id: 1, command: 'no_such_command', args: {} })));
      ws.on('message', (d) => resolve(JSON.parse(String(d))));
      ws.on('error', reject);
    });
    assert.equal(reply.id, 1, what);
  } finally {
    ws.close();
  }
}

test('after idle connections exhaust the descriptors and close, the page loads again', async (t) => {
  const ui = await startHost(t, { prefix: ['prlimit', '--nofile=64:64', '--'] });
  // More than the host can hold: the rest wait in the listen queue while accepting fails.
  const conns = await openIdle(t, ui, 120);
  await waitFor(() => /no pudo aceptar una conexión/.test(ui.out.stderr), 'the host running out of descriptors', 20000);
  for (const c of conns) c.socket.destroy();
  await assertServes(ui, 'the page after the idle connections closed');
  assert.match(ui.out.stderr, /vuelve a aceptar conexiones/);
});

test('connections past the cap are closed at once; the first ones stay until they time out', async (t) => {
  const ui = await startHost(t);
  const conns = await openIdle(t, ui, 300);
  await waitFor(() => conns.filter((c) => c.closed).length >= 300 - 256, 'the connections past the cap closed', 20000);
  assert.equal(conns.slice(0, 256).filter((c) => c.closed).length, 0, 'the first 256 are held');
  for (const c of conns) c.socket.destroy();
  await assertServes(ui, 'the page once the held connections closed');
});

test('requests that never finish and idle connections are closed after their time', async (t) => {
  // Half a second to send a request, three seconds to idle between requests.
  const ui = await startHost(t, { env: { QVN_SERVE_UI_TIMEOUT_MS: '500' } });
  const target = new URL(ui.url).pathname;
  const head = `GET ${target} HTTP/1.1\r\nHost: ${ui.host}\r\n`;
  const cases = [
    ['nothing sent', async () => {}],
    ['half a request', async (s) => s.write(head)],
    [
      'a request trickled a byte at a time',
      async (s, conn) => {
        for (let i = 0; i < head.length && !conn.closed; i++) {
          s.write(head[i]);
          await new Promise((r) => setTimeout(r, 50));
        }
      },
    ],
    ['a body that never ends', async (s) => s.write(`${head}Content-Length: 100\r\n\r\nabc`)],
  ];
  await Promise.all(
    cases.map(async ([what, send]) => {
      const [conn] = await openIdle(t, ui, 1);
      const start = Date.now();
      await send(conn.socket, conn);
      await waitFor(() => conn.closed, `${what}: closed by the host`, 8000);
      assert.ok(Date.now() - start < 8000, what);
    }),
  );

  // A kept-alive connection may idle longer than a request may take, and then closes too.
  const [conn] = await openIdle(t, ui, 1);
  let answer = '';
  conn.socket.on('data', (d) => (answer += d));
  conn.socket.write(head + '\r\n');
  await waitFor(() => /^HTTP\/1\.1 200 /.test(answer) && answer.includes('</html>'), 'the answer', 8000);
  const answered = Date.now();
  await waitFor(() => conn.closed, 'the idle kept-alive connection closed', 15000);
  assert.ok(Date.now() - answered >= 1500, 'idle longer than the request time before it closes');
  await assertServes(ui, 'the page after the timeouts');
});

/** Reads /proc to give the process's resident memory in MB. */
function rssMb(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : 0;
}

test('a page that stops reading while a node floods is dropped, and the host memory stays bounded', async (t) => {
  const ui = await startHost(t);
  const url = ui.base.replace('http:', 'ws:') + '/__qvn/ws';
  // About 200 MB at a pace a reading page keeps up with (a page that falls behind is dropped too).
  const lines = 25000;
  const size = 8192;
  const mbps = 20;

  // Pages that count the flood's lines in order without keeping them: one keeps reading, one
  // pauses for a while (less than its queue allows) and then catches up.
  const counting = () => {
    const ws = new WebSocket(url, { origin: ui.origin, maxPayload: 256 * 1024 * 1024 });
    const got = { next: 0, outOfOrder: 0, done: false, replies: [], messages: 0 };
    ws.on('message', (d) => {
      const msg = JSON.parse(String(d));
      if (!Array.isArray(msg.events)) return got.replies.push(msg);
      got.messages += 1;
      for (const [event, payload] of msg.events) {
        if (event !== 'node-msg' || payload.nodeId !== 'flood') continue;
        if (payload.line === 'flood-done') got.done = true;
        else if (JSON.parse(payload.line).n === got.next) got.next += 1;
        else got.outOfOrder += 1;
      }
    });
    return { ws, got };
  };
  const { ws: reader, got } = counting();
  const { ws: pausing, got: late } = counting();
  // The page that stops reading once connected.
  const stalled = new WebSocket(url, { origin: ui.origin, maxPayload: 256 * 1024 * 1024 });
  let stalledClosed = false;
  stalled.on('close', () => (stalledClosed = true));
  stalled.on('error', () => {});
  t.after(() => {
    reader.terminate();
    pausing.terminate();
    stalled.terminate();
  });
  await Promise.all([reader, pausing, stalled].map((ws) => new Promise((resolve) => ws.once('open', resolve))));
  stalled.pause();
  pausing.pause();

  const before = rssMb(ui.child.pid);
  let peak = before;
  const sampler = setInterval(() => (peak = Math.max(peak, rssMb(ui.child.pid))), 50);
  t.after(() => clearInterval(sampler));

  reader.send(
    JSON.stringify({
      id: 'c',
      command: 'node_connect',
      args: {
        nodeSpec: { id: 'flood', name: 'flood', kind: 'local', cmd: `node "${FLOOD}" ${lines} ${size} ${mbps}` },
      },
    }),
  );
  // About 16 MB wait for the pausing page, well under its queue's bound.
  await waitFor(() => got.next >= 2000, 'a part of the flood at the reading page', 180000);
  pausing.resume();
  await waitFor(() => got.done, 'the whole flood at the reading page', 180000);
  await waitFor(() => late.done, 'the whole flood at the page that paused', 60000);
  clearInterval(sampler);
  console.log(`host RSS with a stalled page: ${before.toFixed(1)} MB before, ${peak.toFixed(1)} MB peak`);

  assert.equal(got.outOfOrder, 0, 'the reading page got the lines in order');
  assert.equal(got.next, lines, 'the reading page got every line');
  assert.equal(late.outOfOrder, 0, 'the page that paused got the lines in order');
  assert.equal(late.next, lines, 'the page that paused got every line');
  assert.ok(
    late.messages < got.messages,
    `batches that waited went out joined (${late.messages} messages against ${got.messages})`,
  );
  // The stalled page may hold the 64 MB its queue allows, never the whole flood.
  assert.ok(peak - before < 120, `the host grew by ${(peak - before).toFixed(1)} MB`);
  assert.match(ui.out.stderr, /no lee lo que se le envía/, 'the drop is logged');
  stalled.resume();
  await waitFor(() => stalledClosed, 'the stalled page closed once it reads again', 20000);
});

test('a page in Chromium that falls behind is dropped and reloads itself, then works again', async (t) => {
  // A small queue, so that a page busy for a few seconds falls behind.
  const ui = await startHost(t, { env: { QVN_SERVE_UI_QUEUE_BYTES: String(1 << 20) } });
  const { page, problems } = await openBrowser(t);
  await page.goto(ui.url);
  await page.waitForFunction(() => window.__QVN_HOST__ && window.__QVN_HOST__.info);
  await page.evaluate(() => (window.__beforeDrop = true));

  const side = new WebSocket(ui.base.replace('http:', 'ws:') + '/__qvn/ws', { origin: ui.origin });
  t.after(() => side.terminate());
  await new Promise((resolve) => side.once('open', resolve));
  side.send(
    JSON.stringify({
      id: 'c',
      command: 'node_connect',
      args: { nodeSpec: { id: 'flood', name: 'flood', kind: 'local', cmd: `node "${FLOOD}" 6000 8192 20` } },
    }),
  );
  // The page's thread is busy while the node's lines arrive.
  await page.evaluate(() => {
    const end = Date.now() + 6000;
    while (Date.now() < end);
  });
  await waitFor(() => /no lee lo que se le envía/.test(ui.out.stderr), 'the busy page dropped', 30000);
  await page.waitForFunction(() => !window.__beforeDrop && window.__QVN_HOST__ && window.__QVN_HOST__.info, null, {
    timeout: 30000,
  });
  const answer = await page.evaluate(() =>
    window.__QVN_HOST__.invoke('node_send', { nodeId: 'nobody', line: '{}' }).then(
      () => 'accepted',
      (e) => String(e),
    ),
  );
  assert.match(answer, /no conectado/, 'the reloaded page reaches the host');
  assert.deepEqual(problems, [], 'no script errors in the page');
});
