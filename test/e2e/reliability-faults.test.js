'use strict';
// Faults under real node agents, each with what the client is told and a check that metadata,
// rules and transcripts come through whole: an agent that crashes mid-turn, a node agent killed
// hard while sessions run, a daemon restarted during a turn, the relay dropped and restored, and a
// full disk while meta.json is written.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const net = require('node:net');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { WebSocketServer } = require('ws');
const {
  startAgent,
  simTarget,
  waitUntil,
  isAlive,
  childPids,
  randomLoopback,
  ROOT,
} = require('../node/support/node-agent');
const { sessionNode, agentText } = require('../node/support/session-kit');
const { LineSplitter } = require('../../daemon/shared/line-splitter');

const HOSTILE = path.join(ROOT, 'test', 'harness', 'hostile-agent.cjs');

function home(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** What must survive any fault: the metadata record, the node's rules, meta.json parsing whole. */
async function assertKept(call, dataDir, sessionKey, meta, rulesText, what) {
  const got = await call('meta.get', { sessionId: sessionKey });
  assert.deepEqual(got.meta, meta, `${what}: the metadata record is kept`);
  assert.deepEqual(
    JSON.parse(fs.readFileSync(path.join(dataDir, 'meta.json'), 'utf8'))[sessionKey],
    meta,
    `${what}: meta.json is whole`,
  );
  assert.equal((await call('rules.get')).nodeText.trim(), rulesText, `${what}: the rules are kept`);
  const stray = fs
    .readdirSync(dataDir)
    .filter((f) => !['meta.json', 'children.json', 'lock', 'node.lock', '.lock'].includes(f) && /tmp|~|\.part/.test(f));
  assert.deepEqual(stray, [], `${what}: no temporary files left in the data directory`);
}

const callOf = (agent) => async (method, params) => {
  const res = await agent.request(method, params);
  if (res.error) throw new Error(res.error.message);
  return res.result;
};

test('an agent that crashes mid-turn: the client is told, the session goes offline, nothing is lost, the next prompt works', async (t) => {
  const a = await sessionNode(t);
  const { sessionId, key } = await a.call('sessions.new', { cwd: '/tmp' });
  await a.call('sessions.subscribe', { sessionId });
  let mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'say primer-turno' });
  await a.turnEnd(sessionId, mark);
  const meta = await a.call('meta.set', { sessionId, pin: true, tag: 'importante', note: 'no perder' });
  await a.call('rules.set', { text: 'usá tabs' });

  mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'say antes crash' });
  const err = await a.event('session_error', (d) => d.sessionId === sessionId, mark);
  assert.match(err.error, /acp process exited/, 'the client is told the agent died');
  await a.event('session_state', (d) => d.sessionId === sessionId && d.state === 'offline', mark);
  assert.match(agentText(a.updates(sessionId, mark)), /antes/, 'what the agent said before dying was delivered');

  await assertKept(a.call, a.dataDir, key, meta, 'usá tabs', 'after the crash');
  const transcript = JSON.parse(fs.readFileSync(path.join(a.simDir, sessionId + '.json'), 'utf8'));
  assert.ok(JSON.stringify(transcript.steps).includes('primer-turno'), 'the transcript keeps the earlier turn');

  mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'say de-nuevo' });
  assert.equal((await a.turnEnd(sessionId, mark)).state, 'idle', 'a fresh agent takes the next prompt');
  assert.match(
    agentText(a.updates(sessionId, mark)),
    /primer-turno[\s\S]*de-nuevo/,
    'the replay brings the earlier turn back first',
  );
});

test('a node agent killed hard while sessions run: on restart its orphaned agents are swept, nothing is lost', async (t) => {
  const dir = home(t, 'qvn-kill-');
  const config = {
    node: { id: 'k' },
    targets: [{ id: 'local', transport: 'local', cmd: [process.execPath, HOSTILE] }],
    rulesFile: path.join(dir, 'AGENTS.md'),
  };
  const env = { HOSTILE_DIR: path.join(dir, 'h'), HOSTILE_STAY: '1' };
  const first = await startAgent(t, { dir, config, env });
  await first.ready;
  const call = callOf(first);
  const made = [await call('sessions.new', { cwd: '/tmp' }), await call('sessions.new', { cwd: '/tmp' })];
  for (const s of made) await call('sessions.prompt', { sessionId: s.sessionId, text: 'hang' });
  await first.waitFor(
    (m) => m.event === 'session_state' && m.data.state === 'running' && m.data.sessionId === made[1].sessionId,
    'both running',
  );
  const meta = await call('meta.set', { sessionId: made[0].key, note: 'antes del kill', tag: 'x' });
  await call('rules.set', { text: 'reglas del nodo' });
  const agents = childPids(first.proc.pid);
  assert.ok(agents.length >= 2, `agent processes run: ${agents}`);

  first.proc.kill('SIGKILL');
  await first.exited;
  assert.ok(agents.every(isAlive), 'its agents outlive it (they ignore the end of their input)');

  const second = await startAgent(t, { dir, config, env });
  await second.ready;
  await waitUntil(() => agents.every((pid) => !isAlive(pid)), 'the orphans to be swept', 20000);
  const call2 = callOf(second);
  await assertKept(call2, second.dataDir, made[0].key, meta, 'reglas del nodo', 'after the restart');
  const listed = (await call2('sessions.list')).sessions.map((s) => s.id);
  for (const s of made) assert.ok(listed.includes(s.sessionId), `${s.sessionId} is still listed`);
  const state = await call2('sessions.get', { sessionId: made[0].key });
  assert.equal(state.state, 'offline', 'a session whose agent was swept reads offline, not running');
  const stale = JSON.parse(fs.readFileSync(path.join(second.dataDir, 'children.json'), 'utf8'));
  assert.ok(!JSON.stringify(stale).match(new RegExp(`\\b(${agents.join('|')})\\b`)), 'the swept pids are forgotten');
});

/** A Node RPC client over TCP. */
function tcpClient(host, port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host, port });
    const messages = [];
    const waiters = new Map();
    let n = 0;
    const split = new LineSplitter((line) => {
      const msg = JSON.parse(line);
      messages.push(msg);
      if (msg.id != null && waiters.has(msg.id)) waiters.get(msg.id)(msg);
    });
    sock.on('data', (c) => split.push(c));
    const closed = new Promise((r) => sock.on('close', r));
    sock.on('error', reject);
    sock.on('connect', () =>
      resolve({
        sock,
        messages,
        closed,
        call(method, params) {
          const id = 'c' + ++n;
          return new Promise((res, rej) => {
            waiters.set(id, (m) => (m.error ? rej(new Error(m.error.message)) : res(m.result)));
            sock.write(JSON.stringify({ id, method, params }) + '\n');
          });
        },
        waitFor: (pred, what) => waitUntil(() => messages.find(pred), what),
      }),
    );
  });
}

test('a daemon restarted during a turn: clients reconnect, the session is back offline with its past, nothing is lost', async (t) => {
  const dir = home(t, 'qvn-daemon-');
  const host = randomLoopback();
  const port = 20000 + Math.floor(Math.random() * 30000);
  const simDir = path.join(dir, 'sim');
  const config = {
    node: { id: 'd' },
    targets: [simTarget('local', { transcriptDir: simDir })],
    rulesFile: path.join(dir, 'AGENTS.md'),
  };
  const start = async () => {
    const agent = await startAgent(t, {
      dir,
      config,
      args: ['--serve', `${host}:${port}`],
      env: { SIM_AGENT_DIR: simDir },
    });
    await agent.ready;
    await agent.waitStderr(/serve en /);
    return agent;
  };
  const first = await start();
  const c1 = await tcpClient(host, port);
  const { sessionId, key } = await c1.call('sessions.new', { cwd: '/tmp' });
  await c1.call('sessions.subscribe', { sessionId });
  await c1.call('sessions.prompt', { sessionId, text: 'say turno-completo' });
  await c1.waitFor(
    (m) =>
      m.event === 'session_state' &&
      m.data.state === 'idle' &&
      c1.messages.some((p) => p.event === 'session_state' && p.data.state === 'running'),
    'the first turn',
  );
  const meta = await c1.call('meta.set', { sessionId, pin: true, note: 'durante el reinicio' });
  await c1.call('rules.set', { text: 'reglas del daemon' });
  await c1.call('sessions.prompt', { sessionId, text: 'chunks 3 sleep 60000' });
  await c1.waitFor(
    (m) => m.event === 'session_update' && m.data.update.content && m.data.update.content.text === 'chunk 3 ',
    'the turn streams',
  );

  first.proc.kill('SIGTERM');
  assert.equal((await first.exited).code, 0, 'the daemon stops cleanly');
  await c1.closed;

  const second = await start();
  const c2 = await tcpClient(host, port);
  t.after(() => c2.sock.destroy());
  await assertKept(c2.call, second.dataDir, key, meta, 'reglas del daemon', 'after the restart');
  assert.ok(
    (await c2.call('sessions.list')).sessions.some((s) => s.id === sessionId),
    'the session is listed again',
  );
  assert.equal((await c2.call('sessions.get', { sessionId })).state, 'offline', 'the cut turn is not shown as running');
  await c2.call('sessions.subscribe', { sessionId });
  const from = c2.messages.length;
  await c2.call('sessions.prompt', { sessionId, text: 'say despues' });
  const running = await c2.waitFor(
    (m, i) => i >= from && m.event === 'session_state' && m.data.state === 'running',
    'the next turn starts',
  );
  const at = c2.messages.indexOf(running);
  await c2.waitFor((m, i) => i > at && m.event === 'session_state' && m.data.state === 'idle', 'the next turn ends');
  const text = agentText(
    c2.messages
      .slice(from)
      .filter((m) => m.event === 'session_update')
      .map((m) => m.data.update),
  );
  assert.match(text, /turno-completo[\s\S]*despues/, 'the replay brings back the finished turn, then the new one');
});

/** A relay double on host:port that speaks the relay frames and logs the node in at once. */
async function relayDouble(t, host, port = 0) {
  const wss = new WebSocketServer({ host, port, path: '/ws' });
  await new Promise((r) => wss.on('listening', r));
  const relay = { wss, frames: [], socket: null, port: wss.address().port };
  wss.on('connection', (ws) => {
    relay.socket = ws;
    ws.on('message', (data) => {
      const f = JSON.parse(data.toString());
      relay.frames.push(f);
      if (f.t === 'hello') ws.send(JSON.stringify({ t: 'hello_ok' }));
    });
  });
  relay.send = (frame) => relay.socket.send(JSON.stringify(frame));
  relay.call = (ch, id, method, params) => {
    relay.send({ t: 'msg', ch, payload: { id, method, params } });
    return waitUntil(
      () => relay.frames.find((f) => f.t === 'msg' && f.ch === ch && f.payload.id === id),
      `${method} on ${ch}`,
    ).then((f) => {
      if (f.payload.error) throw new Error(f.payload.error.message);
      return f.payload.result;
    });
  };
  relay.stop = () =>
    new Promise((r) => {
      for (const c of wss.clients) c.terminate();
      wss.close(r);
    });
  t.after(() => relay.stop());
  return relay;
}

test(
  'the relay dropped mid-turn and restored: the node reconnects, the turn finished meanwhile arrives whole in the backlog',
  { timeout: 120000 },
  async (t) => {
    const dir = home(t, 'qvn-relay-');
    const host = randomLoopback();
    const relay = await relayDouble(t, host);
    const simDir = path.join(dir, 'sim');
    const agent = await startAgent(t, {
      dir,
      args: ['--relay', '1'],
      config: {
        node: { id: 'r' },
        targets: [simTarget('local', { transcriptDir: simDir })],
        rulesFile: path.join(dir, 'AGENTS.md'),
        relay: { url: `ws://${host}:${relay.port}/ws`, token: 'tok', node: 'r' },
      },
      env: { SIM_AGENT_DIR: simDir, SIM_AGENT_DELAY_MS: '20' },
    });
    await agent.ready;
    await agent.waitStderr(/RELAY: online/);
    relay.send({ t: 'client_open', ch: 'c1' });
    const { sessionId, key } = await relay.call('c1', 1, 'sessions.new', { cwd: '/tmp' });
    await relay.call('c1', 2, 'sessions.subscribe', { sessionId });
    const meta = await relay.call('c1', 3, 'meta.set', { sessionId, tag: 'relay' });
    await relay.call('c1', 4, 'sessions.prompt', { sessionId, text: 'chunks 100' });
    await waitUntil(
      () => relay.frames.some((f) => f.t === 'msg' && f.payload.event === 'session_update'),
      'the turn streams',
    );

    await relay.stop();
    await agent.waitStderr(/RELAY: caido/);
    const again = await relayDouble(t, host, relay.port);
    await waitUntil(() => again.frames.some((f) => f.t === 'hello'), 'the node logs in again', 30000);
    again.send({ t: 'client_open', ch: 'c2' });
    // The turn goes on without the relay; once it has ended, a fresh subscription gets all of it.
    for (let i = 0; ; i++) {
      const got = await again.call('c2', 'g' + i, 'sessions.get', { sessionId });
      if (got.state === 'idle') break;
      assert.ok(i < 120, `the turn ends without the relay: still ${got.state}`);
      await new Promise((r) => setTimeout(r, 500)); // polling the node, as a client would
    }
    await again.call('c2', 5, 'sessions.subscribe', { sessionId });
    const backlog = again.frames.find((f) => f.t === 'msg' && f.ch === 'c2' && f.payload.event === 'backlog');
    const chunks = backlog.payload.data.events
      .filter((u) => u.sessionUpdate === 'agent_message_chunk')
      .map((u) => u.content.text);
    assert.deepEqual(
      chunks.filter((c) => /^chunk \d+ $/.test(c)),
      Array.from({ length: 100 }, (_, i) => `chunk ${i + 1} `),
      'every update of the turn, once and in order',
    );
    assert.deepEqual((await again.call('c2', 6, 'meta.get', { sessionId: key })).meta, meta, 'metadata kept');
    assert.equal(agent.proc.exitCode, null);
  },
);

test('a full disk while meta.json is written: the change is refused with an error, the file stays whole, space back means writes work', async (t) => {
  const mnt = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-full-'));
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64k,mode=0700', 'tmpfs', mnt], { stdio: 'pipe' });
  } catch (err) {
    fs.rmSync(mnt, { recursive: true, force: true });
    t.skip(`cannot mount a small tmpfs here (${String(err.stderr || err.message).trim()}): needs root`);
    return;
  }
  const dataDir = path.join(mnt, 'data');
  let a;
  try {
    a = await sessionNode(t, { config: { dataDir } });
  } finally {
    // Added after the node agent's own clean-up, so it runs once the agent is gone.
    t.after(() => {
      execFileSync('umount', ['-l', mnt]);
      fs.rmSync(mnt, { recursive: true, force: true });
    });
  }
  const { sessionId, key } = await a.call('sessions.new', { cwd: '/tmp' });
  const kept = await a.call('meta.set', { sessionId, pin: true, note: 'antes de llenar' });
  await a.call('rules.set', { text: 'reglas' });

  // Fill what is left with one file, then ask for a record bigger than any space remaining.
  const filler = path.join(mnt, 'filler');
  try {
    fs.writeFileSync(filler, Buffer.alloc(64 * 1024));
  } catch {
    // ENOSPC: the file took what there was
  }
  const res = await a.request('meta.set', { sessionId, note: 'x'.repeat(30000) });
  assert.ok(res.error, `the write that cannot fit is refused: ${JSON.stringify(res).slice(0, 200)}`);
  assert.match(res.error.message, /ENOSPC|espacio|no space/i, 'the error says why');
  assert.deepEqual((await a.call('meta.get', { sessionId })).meta, kept, 'the store keeps the last saved record');
  assert.deepEqual(
    JSON.parse(fs.readFileSync(path.join(dataDir, 'meta.json'), 'utf8'))[key],
    kept,
    'meta.json is whole',
  );
  assert.deepEqual(
    fs.readdirSync(dataDir).filter((f) => /tmp/.test(f)),
    [],
    'no half-written temporary is left',
  );

  fs.rmSync(filler);
  const after = await a.call('meta.set', { sessionId, note: 'con espacio' });
  assert.equal(after.note, 'con espacio');
  assert.equal(
    JSON.parse(fs.readFileSync(path.join(dataDir, 'meta.json'), 'utf8'))[key].note,
    'con espacio',
    'writes work again',
  );
});
