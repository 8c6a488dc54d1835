'use strict';
// Relay mode against a relay double: a WebSocket server in the test that speaks the relay frames.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const { WebSocketServer } = require('ws');
const { startAgent, waitUntil, randomLoopback } = require('./support/node-agent');
const { relayUrl } = require('../../node/relay');

/** A relay double on host:port (port 0 picks one). Frames from the node agent land in `frames`. */
async function relayDouble(t, host, port = 0) {
  const wss = new WebSocketServer({ host, port, path: '/ws' });
  await new Promise((r) => wss.on('listening', r));
  const relay = { wss, frames: [], socket: null, port: wss.address().port, connections: 0 };
  wss.on('connection', (ws) => {
    relay.connections += 1;
    relay.socket = ws;
    ws.on('message', (data) => relay.frames.push(JSON.parse(data.toString())));
  });
  relay.send = (frame) => relay.socket.send(JSON.stringify(frame));
  relay.next = (pred, what) => waitUntil(() => relay.frames.find(pred), what);
  relay.stop = () =>
    new Promise((r) => {
      for (const c of wss.clients) c.terminate();
      wss.close(r);
    });
  t.after(() => relay.stop());
  return relay;
}

test('relay URL selection', () => {
  const cases = [
    ['wss://r.example/ws', {}, 'wss://r.example/ws'],
    ['ws://127.0.0.1:9/ws', { relay: { url: 'wss://cfg/ws' } }, 'ws://127.0.0.1:9/ws'],
    ['1', { relay: { url: 'wss://cfg/ws' } }, 'wss://cfg/ws'],
    ['yes', {}, null],
  ];
  for (const [setting, config, expected] of cases) {
    const url = relayUrl(setting, config);
    if (expected) assert.equal(url, expected, setting);
    else assert.match(url, /^wss?:\/\/[^/]+\/ws$/, 'default endpoint has the path /ws');
  }
});

test('pairing, login, channels, messages, token error and reconnect', async (t) => {
  const host = randomLoopback();
  const relay = await relayDouble(t, host);
  const url = `ws://${host}:${relay.port}/ws`;
  const agent = await startAgent(t, { args: ['--relay', url], config: { node: { id: 'n1' }, targets: [] } });
  await agent.ready;
  assert.match(agent.stderr(), new RegExp(`RELAY: conectando a ${url}`));

  const pair = await relay.next((f) => f.t === 'pair', 'pair frame');
  assert.deepEqual(pair, { t: 'pair', node: { id: 'n1', name: os.hostname() } });
  relay.send({ t: 'pair_wait', code: 'K7Q-42' });
  await agent.waitStderr(/RELAY: codigo de vinculacion K7Q-42 — ingresalo en el cliente \(vence en 10 min\)/);

  const secret = 'tok-' + Math.random().toString(36).slice(2);
  relay.send({ t: 'paired', token: secret, node: 'mi-pc' });
  await relay.next((f) => f.t === 'hello', 'hello frame');
  assert.deepEqual(
    relay.frames.find((f) => f.t === 'hello'),
    { t: 'hello', token: secret },
  );
  await agent.waitStderr(/RELAY: vinculado a la cuenta como 'mi-pc'/);
  const saved = JSON.parse(fs.readFileSync(agent.configPath, 'utf8'));
  assert.deepEqual(saved, { node: { id: 'n1' }, targets: [], relay: { url, token: secret, node: 'mi-pc' } });
  assert.equal(fs.statSync(agent.configPath).mode & 0o777, 0o600, 'config with the token is owner-only');

  relay.send({ t: 'hello_ok', node: 'ignored' });
  await agent.waitStderr(/RELAY: online como 'mi-pc'/);
  assert.deepEqual(await relay.next((f) => f.t === 'catalog', 'catalog frame'), {
    t: 'catalog',
    node: 'mi-pc',
    sessions: [],
  });

  relay.send({ t: 'client_open', ch: 'c1', node: 'alias' });
  await agent.waitStderr(/RELAY: cliente abrio canal c1/);
  relay.send({ t: 'msg', ch: 'c1', payload: { id: 1, method: 'hello' } });
  relay.send({ t: 'msg', ch: 'zz', payload: { id: 2, method: 'hello' } });
  relay.send({ t: 'msg', ch: 'c1', payload: '{"id":3,"method":"nodes.list"}' });
  const r1 = await relay.next((f) => f.t === 'msg' && f.payload.id === 1, 'answer 1');
  assert.deepEqual([r1.node, r1.ch, r1.payload.result.node.id], ['alias', 'c1', 'n1']);
  const r3 = await relay.next((f) => f.t === 'msg' && f.payload.id === 3, 'answer 3');
  assert.deepEqual(r3.payload, { id: 3, result: { nodes: [] } });
  assert.ok(!relay.frames.some((f) => f.t === 'msg' && f.payload.id === 2), 'unknown channel dropped');

  relay.send({ t: 'client_close', ch: 'c1' });
  relay.send({ t: 'msg', ch: 'c1', payload: { id: 4, method: 'hello' } });
  relay.send({ t: 'error', error: 'Token vencido' });
  await agent.waitStderr(/RELAY: Token vencido/);
  await waitUntil(
    () => JSON.parse(fs.readFileSync(agent.configPath, 'utf8')).relay.token === null,
    'token forgotten on disk',
  );
  assert.ok(!relay.frames.some((f) => f.t === 'msg' && f.payload.id === 4), 'closed channel dropped');

  // The relay goes away and comes back on the same address: the node agent reconnects by itself,
  // and without a token it asks for pairing again.
  await relay.stop();
  await agent.waitStderr(/RELAY: caido, reintento en 5s/);
  const again = await relayDouble(t, host, relay.port);
  await again.next((f) => f.t === 'pair', 'pair after reconnect');
  assert.ok(!agent.stderr().includes(secret), 'the token never reaches the log');
});

test('a known token logs in with hello at once', async (t) => {
  const host = randomLoopback();
  const relay = await relayDouble(t, host);
  const agent = await startAgent(t, {
    args: ['--relay', '1'],
    config: { targets: [], relay: { url: `ws://${host}:${relay.port}/ws`, token: 'abc', node: 'n' } },
  });
  await agent.ready;
  assert.deepEqual(await relay.next(() => true, 'first frame'), { t: 'hello', token: 'abc' });
  agent.proc.stdin.end();
  relay.send({ t: 'hello_ok' });
  await agent.waitStderr(/RELAY: online como 'n'/);
  assert.equal(agent.proc.exitCode, null, 'relay mode outlives the end of stdin');
});
