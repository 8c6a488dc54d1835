'use strict';
// The catalog across targets, its locked/state rules, the periodic change check and nodes.list.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { sessionNode, simTarget } = require('./support/session-kit');
const { childPids } = require('./support/node-agent');
const { startCatalogCheck } = require('../../node/catalog');

test('two targets on the same agent sessions: multi, parallel catalog, bare ids resolve to the live one', async (t) => {
  const a = await sessionNode(t, {
    targets: [simTarget('a'), simTarget('b')],
  });
  const hello = await a.call('hello');
  assert.equal(hello.node.transport, 'multi');

  const { sessionId } = await a.call('sessions.new', { node: 'a', cwd: a.dir });
  await a.call('sessions.unload', { sessionId: `a~${sessionId}` });
  await a.call('sessions.subscribe', { sessionId: `b~${sessionId}` });
  await a.event('session_state', (d) => d.key === `b~${sessionId}` && d.state === 'idle');

  const got = await a.call('sessions.get', { sessionId });
  assert.equal(got.key, `b~${sessionId}`, 'a~ comes first in the registry, b~ holds the process');
  assert.equal((await a.call('sessions.get', { sessionId, node: 'a' })).key, `a~${sessionId}`, 'the node hint is used');
  assert.equal(
    (await a.call('sessions.get', { sessionId: `a~${sessionId}`, node: 'b' })).key,
    `a~${sessionId}`,
    'a key overrules the hint',
  );

  const { sessions } = await a.call('sessions.list');
  assert.deepEqual(sessions.map((s) => s.key).sort(), [`a~${sessionId}`, `b~${sessionId}`]);
  const byKey = Object.fromEntries(sessions.map((s) => [s.key, s]));
  assert.equal(byKey[`b~${sessionId}`].state, 'idle');
  assert.equal(byKey[`a~${sessionId}`].state, 'offline');
  assert.equal(byKey[`a~${sessionId}`].cwd, a.dir);
  assert.equal(typeof byKey[`a~${sessionId}`].createdAt, 'string', 'createdAt comes from the agent _meta');

  const { nodes } = await a.call('nodes.list');
  assert.deepEqual(
    nodes.map((n) => [n.id, n.control, n.sessions]),
    [
      ['a', true, 0],
      ['b', true, 1],
    ],
  );
});

test('locked sessions: live here reports the stored state, not live reports locked and loads nothing', async (t) => {
  const a = await sessionNode(t, { transcriptDir: '/nonexistent/qvn-no-transcripts' });
  const { sessionId, key } = await a.call('sessions.new', { cwd: a.dir });
  await a.call('sessions.subscribe', { sessionId });
  let mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'lock' });
  await a.turnEnd(sessionId, mark);

  let item = (await a.call('sessions.list')).sessions.find((s) => s.key === key);
  assert.deepEqual([item.state, item.locked], ['idle', false], 'our own process is why the agent says locked');

  await a.call('sessions.unload', { sessionId });
  item = (await a.call('sessions.list')).sessions.find((s) => s.key === key);
  assert.deepEqual([item.state, item.locked], ['locked', true]);
  const got = await a.call('sessions.get', { sessionId });
  assert.deepEqual([got.state, got.locked], ['offline', true], 'locked is never stored');

  mark = a.messages.length;
  await a.call('sessions.subscribe', { sessionId });
  const seen = a.since(mark);
  assert.equal(seen.find((m) => m.event === 'session_state').data.state, 'locked');
  assert.ok(!seen.some((m) => m.event === 'history_loading'), 'no load for a locked session');

  // A load would start its agent process before the answer is written.
  const processes = new Set(childPids(a.proc.pid));
  const hist = await a.call('sessions.history', { sessionId });
  assert.equal(hist.loading, true, 'no process here');
  assert.ok(hist.events.length > 0, 'the buffered updates stand in for the transcript');
  assert.deepEqual(
    childPids(a.proc.pid).filter((pid) => !processes.has(pid)),
    [],
    'and history starts no load either',
  );
  assert.equal((await a.call('sessions.get', { sessionId })).live, false);
});

test('periodic check: first run always announces, then only changes do', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  let items = [];
  const announced = [];
  const node = { stopping: false, channels: new Map([['c', { send: (m) => announced.push(m.event) }]]) };
  const timer = startCatalogCheck(node, 100, async () => items);
  t.after(() => clearInterval(timer));
  const item = (title, locked = false) => ({ key: 'local~s1', title, updatedAt: '2026-01-01', locked });
  const steps = [
    ['first check, empty catalog', [], 1],
    ['still empty', [], 1],
    ['a session appears', [item('')], 2],
    ['nothing changed', [item('')], 2],
    ['new title', [item('Nuevo')], 3],
    ['now locked', [item('Nuevo', true)], 4],
    ['nothing changed again', [item('Nuevo', true)], 4],
  ];
  for (const [what, next, count] of steps) {
    items = next;
    t.mock.timers.tick(100);
    await new Promise((r) => setImmediate(r));
    assert.equal(announced.length, count, what);
  }
  assert.ok(announced.every((e) => e === 'sessions_changed'));
});

test('the periodic check announces a title the agent set during a turn', async (t) => {
  const a = await sessionNode(t, { config: { catalogPollMs: 100 } });
  const { sessionId, key } = await a.call('sessions.new', { cwd: a.dir });
  const mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'title Nuevo' });
  await a.turnEnd(sessionId, mark);
  // No check before the prompt could see the title, so the one that first does announces after it.
  await a.event('sessions_changed', () => true, mark);
  const item = (await a.call('sessions.list')).sessions.find((s) => s.key === key);
  assert.equal(item.title, 'Nuevo');
});

test('a target whose control connection cannot start is left out, the others still answer', async (t) => {
  const a = await sessionNode(t, {
    targets: [{ id: 'bad', transport: 'local', cmd: [path.join(__dirname, 'no-such-agent')] }, simTarget('good')],
  });
  await assert.rejects(
    a.call('sessions.new', { node: 'bad', cwd: a.dir }),
    /acp process exited/,
    'creation on a dead target',
  );
  const { sessionId } = await a.call('sessions.new', { node: 'good', cwd: a.dir });
  const { sessions } = await a.call('sessions.list');
  assert.deepEqual(
    sessions.map((s) => s.key),
    [`good~${sessionId}`],
  );
  await a.waitStderr(/control 'bad' no disponible: acp process exited/);
  const { nodes } = await a.call('nodes.list');
  assert.deepEqual(
    nodes.map((n) => [n.id, n.control]),
    [
      ['bad', false],
      ['good', true],
    ],
  );
});
