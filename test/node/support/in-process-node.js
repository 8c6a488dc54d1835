'use strict';
// A node agent running inside the test process, so that tests can attach channels (as TCP or relay
// clients would make them) and look at its registry; its agent processes are real scripted agents.
//
//   const node = inProcessNode(t, { config });   // stopped and its directory removed after the test
//   const a = client(node, 'a');                 // a channel that records what it receives
//   await a.call('sessions.new', { cwd });       // the result; an error response throws its message

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PassThrough } = require('node:stream');
const { EventEmitter } = require('node:events');
const { startNode } = require('../../../node/lifecycle');
const { createChannel, handleLine } = require('../../../node/protocol');
const { simTarget, waitUntil } = require('./node-agent');

function inProcessNode(t, { config: extra = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-fanout-'));
  const simDir = path.join(dir, 'sim');
  const config = path.join(dir, 'config.json');
  fs.writeFileSync(
    config,
    JSON.stringify({ node: { id: 'n1' }, dataDir: path.join(dir, 'data'), targets: [simTarget('local')], ...extra }),
  );
  // The agent processes inherit this process's environment.
  const saved = { SIM_AGENT_DIR: process.env.SIM_AGENT_DIR, SIM_AGENT_DELAY_MS: process.env.SIM_AGENT_DELAY_MS };
  process.env.SIM_AGENT_DIR = simDir;
  // Spread a turn over time so that a client can join in its middle.
  process.env.SIM_AGENT_DELAY_MS = '1';
  const node = startNode({
    argv: [],
    env: { ...process.env, QVN_NODE_CONFIG: config },
    stdin: new PassThrough(),
    stdout: new PassThrough(),
    stderr: new PassThrough(),
    exit: () => {},
    signals: new EventEmitter(),
    dir,
  });
  t.after(() => {
    node.shutdown(0);
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return node;
}

/** A client channel that records what it receives; `onMessage` may act on each message. */
function client(node, id, onMessage = () => {}) {
  const got = [];
  let nextId = 1;
  const waiting = new Map();
  const ch = createChannel(id, (line) => {
    const msg = JSON.parse(line);
    got.push(msg);
    if (msg.id !== undefined && waiting.has(msg.id)) waiting.get(msg.id)(msg);
    onMessage(msg, got);
  });
  node.channels.set(id, ch);
  return {
    ch,
    got,
    async call(method, params) {
      const rid = `${id}-${nextId++}`;
      const done = new Promise((resolve) => waiting.set(rid, resolve));
      handleLine(node, ch, JSON.stringify({ id: rid, method, params }));
      const msg = await done;
      if (msg.error) throw new Error(msg.error.message);
      return msg.result;
    },
    updates: (sid) =>
      got.filter((m) => m.event === 'session_update' && m.data.sessionId === sid).map((m) => m.data.update),
    events: (type) => got.filter((m) => m.event === type),
    /** Resolves when the n-th turn seen by this client has ended. */
    turnsEnded(n) {
      return waitUntil(() => {
        const states = got.filter((m) => m.event === 'session_state').map((m) => m.data.state);
        return states.filter((st, i) => st === 'idle' && states[i - 1] === 'running').length >= n;
      }, `end of turn ${n}`);
    },
  };
}

module.exports = { inProcessNode, client };
