'use strict';
// Session update fan-out of the node agent, and its memory with full buffers.
//
// 1. Throughput: one scripted agent streams a turn of UPDATES updates to 1, 10 and 50 subscribed
//    channels (the node agent runs in this process so that channels are cheap counting sinks).
//    Next to it, in the same run, the floor of that work: a plain passthrough reading the same
//    agent's lines, parsing each and writing it re-encoded as an event to the same number of sinks.
// 2. Memory: resident set of a node agent process holding 200 sessions, each with a full buffer
//    of 1000 updates (their agent processes stopped after the turn).
//
//   node scripts/bench/session-fanout.cjs [updates]     (QVN_BENCH_SKIP_MEMORY=1 skips part 2)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { PassThrough } = require('node:stream');
const { EventEmitter } = require('node:events');

const ROOT = path.join(__dirname, '..', '..');
const SIM = path.join(ROOT, 'tools', 'sim-agent.cjs');
const MAIN = path.join(ROOT, 'node', 'main.js');
const { startNode } = require(path.join(ROOT, 'node', 'lifecycle'));
const { createChannel, handleLine } = require(path.join(ROOT, 'node', 'protocol'));
const { LineSplitter } = require(path.join(ROOT, 'daemon', 'shared', 'line-splitter'));

const UPDATES = Math.max(1000, Math.min(Number(process.argv[2]) || 10000, 10000));
const FANOUTS = [1, 10, 50];
const ROUNDS = 3;
const MEM_SESSIONS = 200;
const MEM_BUFFER = 1000;
const MEM_PARALLEL = 8;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-bench-fanout-'));
process.env.SIM_AGENT_DIR = path.join(work, 'sim');
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

function until(check, what, ms = 120000) {
  return new Promise((resolve, reject) => {
    const start = Date.now();
    const tick = () => {
      if (check()) return resolve();
      if (Date.now() - start > ms) return reject(new Error(`timeout: ${what}`));
      setTimeout(tick, 2);
    };
    tick();
  });
}

/** A node agent configuration in `dir` with one scripted-agent target; the catalog check kept quiet. */
function writeConfig(dir, extra = {}) {
  const config = path.join(dir, 'config.json');
  fs.writeFileSync(
    config,
    JSON.stringify({
      node: { id: 'bench' },
      dataDir: path.join(dir, 'data'),
      targets: [{ id: 'local', cmd: [process.execPath, SIM] }],
      catalogPollMs: 3600000,
      ...extra,
    }),
  );
  return config;
}

// ---- node agent, in process --------------------------------------------------------------------

function inProcessNode() {
  const config = writeConfig(work, { bufferMax: UPDATES + 10 });
  return startNode({
    argv: [],
    env: { ...process.env, QVN_NODE_CONFIG: config },
    stdin: new PassThrough(),
    stdout: new PassThrough(),
    stderr: new PassThrough(),
    exit: () => {},
    signals: new EventEmitter(),
    dir: work,
  });
}

function call(node, ch, method, params) {
  return new Promise((resolve, reject) => {
    const id = `b${Math.random()}`;
    ch.pending.set(id, (msg) => (msg.error ? reject(new Error(msg.error.message)) : resolve(msg.result)));
    handleLine(node, ch, JSON.stringify({ id, method, params }));
  });
}

function sinkChannel(id) {
  const ch = createChannel(id, (line) => {
    ch.bytes += line.length;
    if (line.startsWith('{"event":"session_update"')) ch.updates += 1;
    else if (line.startsWith('{"id"')) {
      const msg = JSON.parse(line);
      const done = ch.pending.get(msg.id);
      if (done) {
        ch.pending.delete(msg.id);
        done(msg);
      }
    } else if (line.includes('"state":"idle"')) ch.idle += 1;
  });
  Object.assign(ch, { bytes: 0, updates: 0, idle: 0, pending: new Map() });
  return ch;
}

async function nodeFanout(node, fanout) {
  const channels = [];
  for (let i = 0; i < fanout; i++) {
    const ch = sinkChannel(`sink${fanout}-${i}`);
    node.channels.set(ch.id, ch);
    channels.push(ch);
  }
  const ctl = channels[0];
  const { sessionId } = await call(node, ctl, 'sessions.new', { cwd: work });
  for (const ch of channels) await call(node, ch, 'sessions.subscribe', { sessionId });
  await new Promise((r) => setTimeout(r, 50)); // the command list that follows creation
  for (const ch of channels) ch.updates = 0;
  const idleBefore = ctl.idle;
  const t0 = process.hrtime.bigint();
  await call(node, ctl, 'sessions.prompt', { sessionId, text: `chunks ${UPDATES}` });
  await until(() => ctl.idle > idleBefore, 'turn end');
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  const delivered = channels.reduce((n, ch) => n + ch.updates, 0);
  if (channels.some((ch) => ch.updates !== UPDATES + 1)) throw new Error('a channel missed updates');
  await call(node, ctl, 'sessions.unload', { sessionId });
  for (const ch of channels) node.channels.delete(ch.id);
  return { perSec: (UPDATES + 1) / secs, deliveredPerSec: delivered / secs };
}

// ---- plain passthrough: the same agent's lines parsed and re-encoded to N sinks ------------------

async function passthrough(fanout) {
  const proc = spawn(process.execPath, [SIM], { stdio: ['pipe', 'pipe', 'ignore'] });
  const sinks = Array.from({ length: fanout }, () => ({ bytes: 0, updates: 0 }));
  const waiting = new Map();
  let nextId = 1;
  const lines = new LineSplitter((line) => {
    const msg = JSON.parse(line);
    if (msg.method === 'session/update') {
      for (const s of sinks) {
        const out =
          JSON.stringify({
            event: 'session_update',
            data: { node: 'local', sessionId: msg.params.sessionId, update: msg.params.update },
          }) + '\n';
        s.bytes += out.length;
        s.updates += 1;
      }
    } else if (msg.id !== undefined && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg.result);
      waiting.delete(msg.id);
    }
  });
  proc.stdout.on('data', (c) => lines.push(c));
  const request = (method, params) =>
    new Promise((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      proc.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    });
  await request('initialize', { protocolVersion: 1 });
  const { sessionId } = await request('session/new', { cwd: work, mcpServers: [] });
  await new Promise((r) => setTimeout(r, 50));
  for (const s of sinks) s.updates = 0;
  const t0 = process.hrtime.bigint();
  await request('session/prompt', { sessionId, prompt: [{ type: 'text', text: `chunks ${UPDATES}` }] });
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  proc.kill('SIGTERM');
  if (sinks.some((s) => s.updates !== UPDATES + 1)) throw new Error('passthrough missed updates');
  return { perSec: (UPDATES + 1) / secs };
}

// ---- memory: a node agent process with 200 full buffers ----------------------------------------

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

async function memory() {
  const dir = path.join(work, 'mem');
  fs.mkdirSync(dir);
  const config = writeConfig(dir);
  const proc = spawn(process.execPath, [MAIN], {
    env: { ...process.env, QVN_NODE_CONFIG: config, SIM_AGENT_DIR: path.join(dir, 'sim') },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const waiting = new Map();
  const backlogs = [];
  let nextId = 1;
  const lines = new LineSplitter((line) => {
    const msg = JSON.parse(line);
    if (msg.event === 'backlog') backlogs.push(msg.data.events.length);
    if (msg.id !== undefined && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
  });
  proc.stdout.on('data', (c) => lines.push(c));
  const request = (method, params) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, (msg) => (msg.error ? reject(new Error(msg.error.message)) : resolve(msg.result)));
      proc.stdin.write(JSON.stringify({ id, method, params }) + '\n');
    });
  await request('hello');
  await new Promise((r) => setTimeout(r, 300));
  const before = rssKiB(proc.pid);

  let made = 0;
  const one = async (keepLive) => {
    const { sessionId } = await request('sessions.new', { cwd: dir, prompt: `chunks ${MEM_BUFFER}` });
    // The prompt runs in the background; wait for its end through the session's state.
    for (;;) {
      const s = await request('sessions.get', { sessionId });
      if (s.state === 'idle') break;
      await new Promise((r) => setTimeout(r, 20));
    }
    if (!keepLive) await request('sessions.unload', { sessionId });
    made += 1;
    return sessionId;
  };
  let last = null;
  for (let i = 0; i < MEM_SESSIONS; i += MEM_PARALLEL) {
    const n = Math.min(MEM_PARALLEL, MEM_SESSIONS - i);
    const ids = await Promise.all(Array.from({ length: n }, (_, k) => one(i + k === MEM_SESSIONS - 1)));
    last = ids[ids.length - 1];
  }
  await request('sessions.subscribe', { sessionId: last });
  await new Promise((r) => setTimeout(r, 1000));
  const after = rssKiB(proc.pid);
  proc.stdin.end();
  await new Promise((r) => proc.on('exit', r));
  return { before, after, made, backlog: backlogs[backlogs.length - 1] };
}

async function main() {
  console.log(
    `session fan-out: one scripted agent streaming a turn of ${UPDATES + 1} updates (best of ${ROUNDS} rounds)`,
  );
  const node = inProcessNode();
  try {
    for (const fanout of FANOUTS) {
      // Alternate the two so that warm-up and machine noise fall on both alike; keep the best round.
      let base = { perSec: 0 };
      let ours = { perSec: 0 };
      for (let round = 0; round < ROUNDS; round++) {
        const b = await passthrough(fanout);
        const o = await nodeFanout(node, fanout);
        if (b.perSec > base.perSec) base = b;
        if (o.perSec > ours.perSec) ours = o;
      }
      console.log(
        `  ${String(fanout).padStart(2)} channel(s): node agent ${Math.round(ours.perSec)} updates/s ` +
          `(${Math.round(ours.deliveredPerSec)} events/s written), plain passthrough ${Math.round(base.perSec)} updates/s, ` +
          `ratio ${(ours.perSec / base.perSec).toFixed(2)}`,
      );
    }
  } finally {
    node.shutdown(0);
  }
  if (process.env.QVN_BENCH_SKIP_MEMORY) process.exit(0);
  const mem = await memory();
  const mib = (k) => (k / 1024).toFixed(1);
  console.log(
    `memory: node agent RSS ${mib(mem.before)} MiB idle, ${mib(mem.after)} MiB with ${mem.made} sessions ` +
      `x ${mem.backlog} buffered updates (${(((mem.after - mem.before) * 1024) / (mem.made * mem.backlog)).toFixed(0)} bytes/update)`,
  );
  process.exit(0);
}

main().catch((err) => {
  console.error('bench failed:', err.message);
  process.exit(1);
});
