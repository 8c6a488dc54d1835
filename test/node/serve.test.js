'use strict';
// Serve mode: the node agent as a TCP daemon, driven by plain TCP clients.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startAgent, simTarget, waitUntil, randomLoopback } = require('./support/node-agent');
const { LineSplitter } = require('../../daemon/shared/line-splitter');
const { parseServeAddr, isLoopback, serveSocket } = require('../../node/serve');
const { EventEmitter } = require('node:events');

async function servingAgent(t, options = {}) {
  const host = randomLoopback();
  const agent = await startAgent(t, { args: ['--serve', `${host}:0`], ...options });
  await agent.ready;
  await agent.waitStderr(/serve en /);
  const port = Number(/serve en [\d.]+:(\d+)/.exec(agent.stderr())[1]);
  return { agent, host, port };
}

/** A line client on a TCP connection; closed after the test. */
function tcpClient(t, host, port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host, port }, () => resolve(client));
    socket.on('error', reject);
    t.after(() => socket.destroy());
    const messages = [];
    socket.on('data', (c) => lines.push(c));
    const lines = new LineSplitter((l) => messages.push(JSON.parse(l)));
    let next = 1;
    const client = {
      socket,
      messages,
      async request(method, params) {
        const id = next++;
        socket.write(JSON.stringify({ id, method, params }) + '\n');
        return waitUntil(() => messages.find((m) => m.id === id), `response to ${method}`);
      },
      events: (type) => messages.filter((m) => m.event === type),
    };
  });
}

test('serve address rules and the loopback check', () => {
  const cases = [
    ['7901', { host: '127.0.0.1', port: 7901 }],
    ['0.0.0.0:8000', { host: '0.0.0.0', port: 8000 }],
    [':9000', { host: '127.0.0.1', port: NaN }],
    ['::1:7901', { host: '::1', port: 7901 }],
    ['[::1]:7901', { host: '::1', port: 7901 }],
    ['localhost:1', { host: 'localhost', port: 1 }],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseServeAddr(text), expected, text);
  assert.deepEqual(['127.0.0.1', '127.9.8.7', '::1', 'localhost', '0.0.0.0', '10.0.0.1', '::'].map(isLoopback), [
    true,
    true,
    true,
    true,
    false,
    false,
    false,
  ]);
});

test("two TCP clients: each gets only its own sessions' updates, both get broadcasts; stdin end does not stop the daemon", async (t) => {
  const { agent, host, port } = await servingAgent(t, { config: { targets: [simTarget('local')] } });
  agent.proc.stdin.end();
  const a = await tcpClient(t, host, port);
  const b = await tcpClient(t, host, port);
  const sa = (await a.request('sessions.new', { cwd: agent.home })).result;
  const sb = (await b.request('sessions.new', { cwd: agent.home })).result;
  assert.ok(sa && sb, 'sessions created over TCP');
  await waitUntil(
    () => a.events('sessions_changed').length >= 2 && b.events('sessions_changed').length >= 2,
    'sessions_changed on both',
  );
  assert.deepEqual(a.events('sessions_changed')[0], { event: 'sessions_changed', data: {} });
  assert.deepEqual((await a.request('sessions.subscribe', { sessionId: sa.key })).result.ok, true);
  assert.deepEqual((await b.request('sessions.subscribe', { sessionId: sb.key })).result.ok, true);
  await a.request('sessions.prompt', { sessionId: sa.key, text: 'say uno' });
  await b.request('sessions.prompt', { sessionId: sb.key, text: 'say dos' });
  const said = (c, word) =>
    c.events('session_update').some((m) => m.data.update.content && m.data.update.content.text === word);
  await waitUntil(() => said(a, 'uno') && said(b, 'dos'), 'both turns streamed');
  assert.ok(
    a.events('session_update').every((m) => m.data.sessionId === sa.sessionId),
    'a saw only its session',
  );
  assert.ok(
    b.events('session_update').every((m) => m.data.sessionId === sb.sessionId),
    'b saw only its session',
  );
  const hello = await a.request('hello');
  assert.equal(hello.result.version, '0.2.0', 'still serving after stdin ended');
  assert.equal(agent.proc.exitCode, null);
});

test('a request split inside a multi-byte character gets one correct answer; a half-closed client still gets its answers', async (t) => {
  const { host, port } = await servingAgent(t);
  const c = await tcpClient(t, host, port);
  const bytes = Buffer.from('{"id":1,"method":"ñandú"}\n', 'utf8');
  const cut = bytes.indexOf(0xc3) + 1;
  // Each half leaves in its own segment once the first has been handed to the kernel.
  c.socket.setNoDelay(true);
  await new Promise((r) => c.socket.write(bytes.subarray(0, cut), r));
  c.socket.write(bytes.subarray(cut));
  await waitUntil(() => c.messages.length === 1, 'answer');
  assert.deepEqual(c.messages, [{ id: 1, error: { message: 'metodo desconocido: ñandú' } }]);

  const d = await tcpClient(t, host, port);
  d.socket.end('{"id":2,"method":"hello"}');
  const closed = new Promise((r) => d.socket.on('close', r));
  await waitUntil(() => d.messages.length === 1, 'answer after half-close');
  assert.equal(d.messages[0].result.version, '0.2.0');
  await closed;
});

test('address in use: retries every 3 s and serves once the port frees', async (t) => {
  const host = randomLoopback();
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, host, r));
  const { port } = blocker.address();
  t.after(() => blocker.close());
  const agent = await startAgent(t, { args: ['--serve', `${host}:${port}`] });
  await agent.ready;
  await agent.waitStderr(new RegExp(`serve: ${port} ocupado, reintento en 3s`));
  await new Promise((r) => blocker.close(r));
  await agent.waitStderr(new RegExp(`serve en ${host.replace(/\./g, '\\.')}:${port}`));
  const c = await tcpClient(t, host, port);
  assert.equal((await c.request('hello')).result.version, '0.2.0');
});

test('two connections from one source port in one millisecond are two channels', (t) => {
  t.mock.timers.enable({ apis: ['Date'] });
  const node = { channels: new Map(), sessions: new Map(), log: { warn() {} } };
  const sockets = [1, 2].map(() =>
    Object.assign(new EventEmitter(), {
      remotePort: 40000,
      destroyed: false,
      writable: true,
      writableLength: 0,
      written: [],
      write(line) {
        this.written.push(line);
      },
    }),
  );
  for (const socket of sockets) serveSocket(node, socket);
  assert.equal(node.channels.size, 2, 'each its own channel');
  for (const channel of node.channels.values()) channel.send({ event: 'x' });
  assert.deepEqual(
    sockets.map((s) => s.written.length),
    [1, 1],
    'each gets broadcasts',
  );
  sockets[0].emit('close');
  assert.equal(node.channels.size, 1, 'closing one leaves the other');
});
