'use strict';
// Bounded fuzzing of the built node agent's request lines on stdio: malformed JSON, wrong types in
// every field of every method, huge and deeply nested values, unknown ids and path tricks in ids.
// The node agent must never die, answer every request that has an id and a method exactly once,
// and still answer "hello" at the end. Seeded: QVN_FUZZ_SEED replays a run, QVN_FUZZ_LONG=1 runs
// the long variant (the soak script does).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startAgent, simTarget, waitUntil, ROOT } = require('./support/node-agent');
const { prng, hostileString, hostileValue, deepNest, fuzzCount, fuzzSeed, TRICKS } = require('../harness/hostile');

const BUILT = path.join(ROOT, 'dist', 'qvn-node.cjs');

// Every method but "node.shutdown" (which ends the process on purpose), with the fields it reads.
const FIELDS = {
  hello: [],
  'sessions.list': [],
  'sessions.get': ['sessionId', 'node'],
  'sessions.history': ['sessionId', 'node'],
  'sessions.new': ['node', 'cwd', 'prompt'],
  'sessions.subscribe': ['sessionId', 'node'],
  'sessions.unsubscribe': ['sessionId', 'node'],
  'sessions.prompt': ['sessionId', 'node', 'text', 'blocks'],
  'sessions.cancel': ['sessionId', 'node'],
  'sessions.unload': ['sessionId', 'node'],
  'sessions.mode': ['sessionId', 'node', 'modeId'],
  'sessions.config': ['sessionId', 'node', 'configId', 'value'],
  'sessions.delete': ['sessionId', 'node'],
  'permissions.list': [],
  'permissions.respond': ['requestId', 'key', 'outcome'],
  'meta.get': ['sessionId', 'node'],
  'meta.set': ['sessionId', 'node', 'pin', 'tag', 'note'],
  'rules.get': [],
  'rules.set': ['text'],
  'rules.applyGlobal': ['text'],
  'nodes.list': [],
};
const METHODS = Object.keys(FIELDS);

/** One input: raw bytes for stdin and, when the node agent owes an answer, the id's JSON text. */
function makeInput(r, n, liveSession) {
  const id = [1000000 + n, `f${n}${r.pick(TRICKS)}`, { f: n, t: r.pick(TRICKS) }, ['f', n], `sim~f${n}`][r.int(5)];
  const k = r.int(100);
  if (k < 8) {
    // Not JSON at all: cut JSON, stray bytes, a lone bracket. Answered with a null id, not counted.
    const junk = [
      Buffer.from(`{"id":${n},"method":"hello"`),
      Buffer.from([0xff, 0xfe, 0x00, 0x7b]),
      Buffer.from('{'.repeat(1 + r.int(50))),
      Buffer.from('x' + hostileString(r).replace(/\n/g, ' ')), // never a request by accident
    ];
    return { bytes: Buffer.concat([r.pick(junk), Buffer.from(r.chance(0.5) ? '\r\n' : '\n')]) };
  }
  if (k < 14) {
    // JSON that is not a request: dropped without reply.
    const line = r.pick([
      '[1,2]',
      '"hello"',
      'null',
      '42',
      `{"id":${n}}`,
      `{"method":"hello"}`,
      `{"id":${n},"method":""}`,
      `{"id":${n},"method":null}`,
      '   ',
    ]);
    return { bytes: Buffer.from(line + '\n') };
  }
  let method;
  let params;
  if (k < 20) {
    // A method that is not text or not in the table.
    method = r.pick([hostileValue(r, 2), hostileString(r), 'sessions.' + r.pick(TRICKS), 'node.shutdown ', 'HELLO']);
    if (method === null || method === undefined || method === '') method = 'x';
    params = hostileValue(r, 2);
  } else {
    method = r.pick(METHODS);
    const fields = FIELDS[method];
    if (r.chance(0.1)) {
      params = hostileValue(r, 2); // params itself of the wrong type
    } else {
      params = {};
      for (const f of fields) {
        if (r.chance(0.2)) continue;
        params[f] = hostileValue(r, 3);
      }
      // Now and then aim at a real session so that live paths run too, never deleting it.
      if (fields.includes('sessionId') && method !== 'sessions.delete' && r.chance(0.1)) {
        params.sessionId = r.chance(0.5) ? liveSession : 'sim~' + liveSession;
        params.node = 'sim';
      } else if ('sessionId' in params && r.chance(0.4)) {
        params.sessionId = r.pick([
          '',
          'nope',
          'local~' + r.pick(TRICKS),
          r.pick(TRICKS),
          'sim~' + r.pick(TRICKS).slice(0, 40),
        ]);
      }
      if (method === 'sessions.new' && params.node === 'sim') params.prompt = null; // keep agents few
      if ('node' in params && typeof params.node === 'string' && params.node === 'sim' && method === 'sessions.new')
        params.node = 'local';
    }
  }
  let body;
  const big = r.int(100);
  if (big < 2) {
    body = `{"id":${JSON.stringify(id)},"method":${JSON.stringify(method)},"params":{"text":${JSON.stringify('x'.repeat(2 * 1024 * 1024))}}}`;
  } else if (big < 5) {
    body = `{"id":${JSON.stringify(id)},"method":${JSON.stringify(method)},"params":{"sessionId":"x","node":"local","pin":true,"tag":"t","note":${deepNest(20000 + r.int(80000), r.chance(0.5))},"value":0}}`;
  } else {
    body = JSON.stringify(params === undefined ? { id, method } : { id, method, params });
  }
  return { bytes: Buffer.from(body + (r.chance(0.2) ? '\r\n' : '\n')), expect: JSON.stringify(id) };
}

test(
  'the built node agent survives hostile request lines and answers each request once',
  { timeout: 240000 },
  async (t) => {
    assert.ok(fs.existsSync(BUILT), `the node agent build is missing: ${BUILT} (npm run build)`);
    const seed = fuzzSeed();
    const count = fuzzCount(2500, 50000);
    const home = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'qvn-fuzz-'));
    t.after(() => fs.rmSync(home, { recursive: true, force: true }));
    const rulesFile = path.join(home, 'AGENTS.md');
    fs.writeFileSync(rulesFile, 'reglas de prueba\n');
    const agent = await startAgent(t, {
      entry: BUILT,
      dir: home,
      // "local" dies at once (the cheap road through every agent-needing method); "sim" is a real agent.
      config: {
        node: { id: 'fz' },
        targets: [{ id: 'local', transport: 'local', cmd: ['/bin/false'] }, simTarget('sim')],
        rulesFile,
      },
      env: { SIM_AGENT_DIR: path.join(home, 'sim') },
    });
    await agent.ready;
    const created = await agent.request('sessions.new', { node: 'sim', cwd: '/tmp' });
    assert.ok(created.result, `a real session to aim at: ${JSON.stringify(created)}`);

    const r = prng(seed);
    const owed = new Map();
    let tried = 0;
    const started = Date.now();
    for (let n = 0; n < count; n++) {
      const input = makeInput(r, n, created.result.sessionId);
      tried += 1;
      if (input.expect) owed.set(input.expect, 0);
      // Cut some writes in two, so a request also arrives split across reads.
      if (r.chance(0.1) && input.bytes.length > 2) {
        const cut = 1 + r.int(input.bytes.length - 1);
        agent.proc.stdin.write(input.bytes.subarray(0, cut));
        agent.proc.stdin.write(input.bytes.subarray(cut));
      } else if (!agent.proc.stdin.write(input.bytes)) {
        await Promise.race([new Promise((resolve) => agent.proc.stdin.once('drain', resolve)), agent.exited]);
      }
      assert.equal(
        agent.proc.exitCode,
        null,
        `node agent died after input ${n} (seed ${seed}):\n${agent.stderr().slice(-2000)}`,
      );
    }

    const answered = () => {
      for (const k of owed.keys()) owed.set(k, 0);
      for (const m of agent.messages) {
        if (m && m.id !== undefined && m.id !== null && ('result' in m || 'error' in m)) {
          const k = JSON.stringify(m.id);
          if (owed.has(k)) owed.set(k, owed.get(k) + 1);
        }
      }
      return [...owed.values()].every((c) => c >= 1);
    };
    await waitUntil(answered, 'every request to be answered', 180000).catch(() => {});
    const missing = [...owed].filter(([, c]) => c === 0).map(([k]) => k);
    const twice = [...owed].filter(([, c]) => c > 1).map(([k]) => k);
    const hello = await agent.request('hello');
    const crashes = agent.proc.exitCode === null ? 0 : 1;
    console.log(
      `# fuzz node lines: seed ${seed}, inputs tried ${tried}, requests owed ${owed.size}, unanswered ${missing.length}, answered twice ${twice.length}, crashes ${crashes}, ${Date.now() - started} ms`,
    );
    assert.deepEqual(missing.slice(0, 10), [], `requests without an answer (seed ${seed})`);
    assert.deepEqual(twice.slice(0, 10), [], `requests answered more than once (seed ${seed})`);
    assert.equal(hello.result.version, '0.2.0', 'hello still answers');
    assert.equal(crashes, 0);
    assert.doesNotMatch(
      agent.stderr(),
      /Uncaught|TypeError|RangeError|ReferenceError/,
      'no uncaught failure in the log',
    );
  },
);
