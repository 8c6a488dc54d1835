'use strict';
// Bounded fuzzing of the host bridge of the served page (build/quorvane --serve-ui): malformed and
// binary frames, wrong commands, arguments of every wrong type, deep nesting in every place, and
// hostile lines through node_send to a real node agent. The host must never die, answer every
// well-formed request exactly once (or drop what it cannot read), and go on serving the page and
// relaying the node's lines. Seeded: QVN_FUZZ_SEED replays, QVN_FUZZ_LONG=1 runs the long variant.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startServed, bridgeSocket, waitFor } = require('../harness/served-host');
const { prng, hostileString, hostileValue, deepNest, fuzzCount, fuzzSeed } = require('../harness/hostile');
const { nodeHome } = require('./helpers/page-kit.js');

// Commands whose fuzzed arguments are safe to run: nothing here can start a program or a restart.
const COMMANDS = ['node_send', 'node_disconnect', 'node_connect', 'notify', 'node_provision'];

/** A NodeSpec of wrong types that can never name a program or an ssh destination. */
function harmlessSpec(r) {
  const v = hostileValue(r, 2);
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return v;
  for (const k of ['cmd', 'ssh', 'key', 'keyData', 'args', 'cwd']) {
    if (typeof v[k] === 'string' || Array.isArray(v[k])) delete v[k];
  }
  v.kind = r.pick([v.kind === 'local' || v.kind === 'ssh' || v.kind === 'sshfwd' ? 5 : v.kind, 'tcp', 7, null, 'otro']);
  if (v.kind === 'tcp') v.ssh = '127.0.0.1';
  v.id = 'fz' + r.int(5);
  return v;
}

function makeFrame(r, n, liveNode) {
  const id = [n + 1, `b${n}`, { b: n }, ['b', n]][r.int(4)];
  const k = r.int(100);
  if (k < 6) return { frame: Buffer.from(Array.from({ length: 1 + r.int(64) }, () => r.int(256))) }; // binary
  if (k < 14)
    return {
      frame: r.pick(['', 'x', '{', '[]', 'null', '"hola"', '{"id":', '{"command":"notify"}', hostileString(r)]),
    };
  if (k < 20) {
    const where = r.int(3);
    const deep = deepNest(1000 + r.int(150000), r.chance(0.5));
    if (where === 0) return { frame: `{"id":${deep},"command":"nope","args":{}}` };
    // Too deep to read, so the reply cannot name the request: answered with a null id or dropped.
    if (where === 1)
      return { frame: `{"id":${JSON.stringify(id)},"command":"node_send","args":{"nodeId":"x","line":${deep}}}` };
    return { frame: deep };
  }
  if (k < 26) return { frame: { id, command: hostileValue(r, 1), args: hostileValue(r, 2) }, id };
  const command = r.chance(0.1) ? hostileString(r) || 'x' : r.pick(COMMANDS);
  let args;
  if (r.chance(0.15)) args = hostileValue(r, 2);
  else if (command === 'node_connect' || command === 'node_provision') args = { nodeSpec: harmlessSpec(r) };
  else if (command === 'node_send') {
    // Lines to a real node agent, hostile but never one that stops it.
    const line = r.chance(0.5)
      ? JSON.stringify({
          id: 'L' + n,
          method: r.pick(['hello', 'nope', 'meta.get', 'sessions.get']),
          params: hostileValue(r, 2),
        })
      : hostileString(r);
    args = {
      nodeId: r.chance(0.7) ? liveNode : hostileValue(r, 1),
      line: r.chance(0.9) ? line.replace(/node\.shutdown/g, 'x') : hostileValue(r, 2),
    };
  } else if (command === 'node_disconnect') args = { nodeId: r.chance(0.95) ? hostileValue(r, 1) : 'fz0' };
  else args = { title: hostileValue(r, 1), body: hostileValue(r, 1) };
  if (args && typeof args === 'object' && r.chance(0.1)) delete args.nodeId;
  return { frame: r.chance(0.05) ? { id, command } : { id, command, args }, id };
}

test(
  'the host bridge survives hostile messages and answers each well-formed request once',
  { timeout: 240000 },
  async (t) => {
    const home = nodeHome(t, 'fuzz');
    const ui = await startServed(t, home.env);
    const sock = await bridgeSocket(ui);
    t.after(() => sock.ws.terminate());
    const line = (m) => m[0] === 'node-msg' && m[1] && m[1].nodeId === 'live';

    sock.send({
      id: 'c',
      command: 'node_connect',
      args: { nodeSpec: { id: 'live', name: 'live', kind: 'local', cmd: home.cmd } },
    });
    await waitFor(() => sock.replies.find((m) => m.id === 'c'), 'the live node connects');
    assert.ok('result' in sock.replies.find((m) => m.id === 'c'), JSON.stringify(sock.replies));

    // Text with a broken character (JSON.stringify writes a lone surrogate as \udXXX) is still
    // answered under its id, and so is a request that cannot be read but names its id plainly.
    sock.send('{"id":1,"command":"node_send","args":{"nodeId":"x","line":"tag \\ud83d"}}');
    sock.send('{"id":"rota","command":"node_send","args":{"nodeId":"x","line":"\\uzzzz"}}');
    const early = await waitFor(() => {
      const got = ['1', '"rota"'].map((k) => sock.replies.find((m) => JSON.stringify(m.id) === k));
      return got.every(Boolean) && got;
    }, 'answers to the broken-text requests').catch(() => sock.replies.slice(-2));
    assert.equal(early[0]?.id, 1, JSON.stringify(early));
    assert.doesNotMatch(early[0].error, /solicitud inválida/);
    assert.equal(early[1]?.id, 'rota', JSON.stringify(early));
    assert.match(early[1].error, /solicitud inválida/);
    sock.replies.length = 0;

    const seed = fuzzSeed();
    const count = fuzzCount(2000, 40000);
    const r = prng(seed);
    const owed = new Map();
    const started = Date.now();
    for (let n = 0; n < count; n++) {
      const { frame, id } = makeFrame(r, n, 'live');
      if (id !== undefined) owed.set(JSON.stringify(id), 0);
      sock.send(frame);
      // Let the socket drain now and then, so the host reads while we write.
      if (n % 200 === 199) await new Promise((resolve) => setImmediate(resolve));
      assert.equal(ui.child.exitCode, null, `host died after frame ${n} (seed ${seed}): ${ui.out.stderr.slice(-2000)}`);
    }
    const count1 = () => {
      for (const k of owed.keys()) owed.set(k, 0);
      for (const m of sock.replies) {
        const k = m && JSON.stringify(m.id);
        if (owed.has(k)) owed.set(k, owed.get(k) + 1);
      }
      return [...owed.values()].every((c) => c > 0);
    };
    await waitFor(count1, 'every request to be answered', 120000).catch(() => {});
    const missing = [...owed].filter(([, c]) => c === 0).map(([k]) => k);
    const twice = [...owed].filter(([, c]) => c > 1).map(([k]) => k);

    // Still whole: the page loads, and a line to the live node comes back through the bridge.
    const page = await fetch(ui.url);
    sock.send({
      id: 'last',
      command: 'node_send',
      args: { nodeId: 'live', line: JSON.stringify({ id: 'final', method: 'hello' }) },
    });
    const back = await waitFor(
      () => sock.events.find((m) => line(m) && m[1].line.includes('"final"')),
      'the final hello through the bridge',
      30000,
    ).catch(() => null);
    const crashes = ui.child.exitCode === null ? 0 : 1;
    console.log(
      `# fuzz host bridge: seed ${seed}, frames tried ${count}, requests owed ${owed.size}, null-id replies ${sock.replies.filter((m) => m && m.id === null).length}, unanswered ${missing.length}, answered twice ${twice.length}, crashes ${crashes}, ${Date.now() - started} ms`,
    );
    assert.equal(crashes, 0, 'the host lives on');
    assert.deepEqual(missing.slice(0, 10), [], `requests without an answer (seed ${seed})`);
    assert.deepEqual(twice.slice(0, 10), [], `requests answered more than once (seed ${seed})`);
    assert.equal(page.status, 200, 'the page is still served');
    assert.ok(back, 'the node agent still answers through the bridge');
    assert.match(JSON.parse(back[1].line).result.version, /^0\.2\.0$/);
  },
);
