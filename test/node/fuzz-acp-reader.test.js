'use strict';
// Bounded fuzzing of the node agent's ACP reader: the session's agent is a hostile script
// (test/harness/hostile-agent.cjs) that writes garbage, partial lines, CR LF, bad UTF-8, huge and
// deeply nested lines, responses to ids never asked and notifications of every wrong shape. The
// node agent must live on, end each turn (or report the failure) and keep answering.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startAgent, ROOT } = require('./support/node-agent');
const { fuzzCount, fuzzSeed } = require('../harness/hostile');

const BUILT = path.join(ROOT, 'dist', 'qvn-node.cjs');
const HOSTILE = path.join(ROOT, 'test', 'harness', 'hostile-agent.cjs');

async function hostileNode(t) {
  assert.ok(fs.existsSync(BUILT), `the node agent build is missing: ${BUILT} (npm run build)`);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-acpfuzz-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const agent = await startAgent(t, {
    entry: BUILT,
    dir: home,
    config: {
      node: { id: 'hz' },
      targets: [{ id: 'local', transport: 'local', cmd: [process.execPath, HOSTILE] }],
      rulesFile: path.join(home, 'AGENTS.md'),
    },
    env: { HOSTILE_DIR: path.join(home, 'hostile') },
  });
  await agent.ready;
  const call = async (method, params) => {
    const res = await agent.request(method, params);
    if (res.error) throw new Error(res.error.message);
    return res.result;
  };
  /** Prompts and waits for what ends the turn: "idle"/"offline" after "running", or a session error. */
  const turn = async (sessionId, text) => {
    const from = agent.messages.length;
    await call('sessions.prompt', { sessionId, text });
    const ofSession = (m) => m.data && m.data.sessionId === sessionId;
    const end = await agent.waitFor((m, i) => {
      if (i < from || !ofSession(m)) return false;
      if (m.event === 'session_error') return true;
      if (m.event !== 'session_state' || (m.data.state !== 'idle' && m.data.state !== 'offline')) return false;
      return agent.messages
        .slice(from, i)
        .some((p) => p.event === 'session_state' && ofSession(p) && p.data.state === 'running');
    }, `end of the turn "${text}"`);
    return { end, since: agent.messages.slice(from) };
  };
  return { agent, call, turn };
}

test(
  'a hostile agent cannot break the node agent: every turn ends and it keeps answering',
  { timeout: 180000 },
  async (t) => {
    const { agent, call, turn } = await hostileNode(t);
    const { sessionId } = await call('sessions.new', { cwd: '/tmp' });
    await call('sessions.subscribe', { sessionId });
    const seed = fuzzSeed();
    const rounds = fuzzCount(8, 200);
    const per = 250;
    let tried = 0;
    const started = Date.now();
    for (let i = 0; i < rounds; i++) {
      const { end, since } = await turn(sessionId, `garbage ${seed + i} ${per}`);
      tried += per;
      assert.equal(
        end.event,
        'session_state',
        `round ${i}: the turn ends normally (seed ${seed + i}): ${JSON.stringify(end)}`,
      );
      assert.equal(end.data.state, 'idle', `round ${i}: the session is idle again`);
      const texts = since
        .filter((m) => m.event === 'session_update' && m.data.sessionId === sessionId)
        .map((m) => m.data.update && m.data.update.content && m.data.update.content.text);
      assert.ok(texts.includes('fin del turno'), `round ${i}: the update written after the garbage still arrives`);
      assert.ok(texts.includes('crlf'), `round ${i}: a line ended by CR LF is read`);
    }
    assert.equal(agent.proc.exitCode, null, 'the node agent lives on');
    const hello = await call('hello');
    assert.equal(hello.version, '0.2.0');
    const got = await call('sessions.get', { sessionId });
    assert.equal(got.state, 'idle');
    console.log(`# fuzz acp reader: seed ${seed}, agent outputs tried ${tried}, crashes 0, ${Date.now() - started} ms`);
    assert.doesNotMatch(
      agent.stderr(),
      /Uncaught|TypeError|RangeError|ReferenceError/,
      'no uncaught failure in the log',
    );
  },
);

test(
  'a line over the cap, an agent that dies mid-line: the turn ends, the user is told, the next turn works',
  { timeout: 180000 },
  async (t) => {
    const { agent, call, turn } = await hostileNode(t);
    const { sessionId } = await call('sessions.new', { cwd: '/tmp' });
    await call('sessions.subscribe', { sessionId });

    const huge = await turn(sessionId, 'huge 70');
    assert.equal(huge.end.data.state, 'idle', 'the turn after a 70 MB line still ends');
    assert.ok(
      huge.since.some(
        (m) => m.event === 'session_update' && m.data.update.content && m.data.update.content.text === 'fin del turno',
      ),
      'the line after it arrives',
    );
    await agent.waitStderr(/descartada/);

    // The session can go offline before or after the failed prompt is reported, so the error is
    // awaited on its own rather than looked for among what ended the turn.
    const beforeCrash = agent.messages.length;
    await turn(sessionId, 'crash');
    await agent.waitFor(
      (m, i) =>
        i >= beforeCrash &&
        m.event === 'session_error' &&
        m.data.sessionId === sessionId &&
        /acp process exited/.test(m.data.error),
      'the user is told the agent died',
    );
    await agent.waitFor(
      (m) => m.event === 'session_state' && m.data.sessionId === sessionId && m.data.state === 'offline',
      'the session goes offline',
    );

    const again = await turn(sessionId, 'otra vez');
    assert.equal(again.end.data.state, 'idle', 'the next prompt brings a fresh agent and ends');
    assert.equal((await call('hello')).version, '0.2.0');
  },
);
