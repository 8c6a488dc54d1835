'use strict';
// Loading sessions: each load starts an agent process, so loads are capped per target and queued,
// and a load that fails is reported to the session's subscribers whoever started it.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const { inProcessNode, client } = require('./support/in-process-node');
const { waitUntil } = require('./support/node-agent');
const { MAX_LOADS_PER_TARGET } = require('../../node/live-sessions');
const { closeChannel } = require('../../node/registry');

// An agent that never answers: every load waits until its process is ended.
const stuck = (id) => ({ id, transport: 'local', cmd: ['sh', '-c', 'exec sleep 60'], transcriptDir: os.tmpdir() });

test('loads are capped per target and queued; each failed load reaches its subscribers', async (t) => {
  const node = inProcessNode(t, { config: { targets: [stuck('local'), stuck('other')] } });
  const a = client(node, 'a');
  const ids = Array.from({ length: 40 }, (_, i) => `nadie-${i}`);
  for (const id of ids) await a.call('sessions.subscribe', { sessionId: `local~${id}` });
  await a.call('sessions.subscribe', { sessionId: 'other~nadie' });
  const running = () => [...node.agents].filter((c) => c.alive);
  await waitUntil(() => running().length === MAX_LOADS_PER_TARGET + 1, 'the first loads to start');
  assert.equal(
    running().filter((c) => c.target.id === 'local').length,
    MAX_LOADS_PER_TARGET,
    'capped on the busy target',
  );
  assert.equal(running().filter((c) => c.target.id === 'other').length, 1, 'another target is not held up');

  // Ending the running agents fails their loads; the queued ones take their places in order.
  for (let round = 1; round <= 2; round += 1) {
    for (const conn of running().filter((c) => c.target.id === 'local')) conn.kill();
    await waitUntil(
      () => a.events('session_error').length === round * MAX_LOADS_PER_TARGET,
      `round ${round}: failures reported`,
    );
    await waitUntil(
      () => running().filter((c) => c.target.id === 'local').length === MAX_LOADS_PER_TARGET,
      `round ${round}: next loads started`,
    );
  }
  const failed = a.events('session_error').map((m) => m.data);
  const round = (r) =>
    failed
      .slice((r - 1) * MAX_LOADS_PER_TARGET, r * MAX_LOADS_PER_TARGET)
      .map((d) => d.sessionId)
      .sort();
  assert.deepEqual(round(1), ids.slice(0, MAX_LOADS_PER_TARGET).sort(), 'the first loads first');
  assert.deepEqual(
    round(2),
    ids.slice(MAX_LOADS_PER_TARGET, 2 * MAX_LOADS_PER_TARGET).sort(),
    'then the next in the order asked',
  );
  assert.ok(
    failed.every((d) => d.error === 'no se pudo cargar la sesión: acp process exited'),
    JSON.stringify(failed[0]),
  );
});

test('queued loads nobody waits for any more are dropped when their turn comes', async (t) => {
  const node = inProcessNode(t, { config: { targets: [stuck('local')] } });
  const gone = client(node, 'gone');
  const stays = client(node, 'stays');
  for (let i = 0; i < 20; i += 1) await gone.call('sessions.subscribe', { sessionId: `local~flood-${i}` });
  await stays.call('sessions.subscribe', { sessionId: 'local~wanted' });
  const running = () => [...node.agents].filter((c) => c.alive);
  await waitUntil(() => running().length === MAX_LOADS_PER_TARGET, 'the first loads');
  closeChannel(node, 'gone');
  for (const conn of running()) conn.kill();
  const keys = () => [...node.sessions.values()].map((e) => e.key);
  await waitUntil(() => keys().length === 1, 'the dropped loads to be forgotten');
  assert.deepEqual(keys(), ['local~wanted'], 'only the wanted session is kept');
  assert.deepEqual(
    running().map((c) => c.target.id),
    ['local'],
    'and only its load runs',
  );
});

test('a background load started by history reports its failure to the subscribers', async (t) => {
  const node = inProcessNode(t, { config: { targets: [stuck('local')] } });
  const a = client(node, 'a');
  const reader = client(node, 'reader');
  await a.call('sessions.subscribe', { sessionId: 'local~h1' });
  const running = () => [...node.agents].filter((c) => c.alive);
  await waitUntil(() => running().length === 1, 'the subscription load');
  running()[0].kill();
  await waitUntil(() => a.events('session_error').length === 1, 'the first failure');

  const hist = await reader.call('sessions.history', { sessionId: 'local~h1' });
  assert.equal(hist.loading, true);
  await waitUntil(() => running().length === 1, 'the history load');
  running()[0].kill();
  const err = await waitUntil(() => a.events('session_error')[1], 'the history load failure reported');
  assert.equal(err.data.error, 'no se pudo cargar la sesión: acp process exited');
  assert.equal(reader.events('session_error').length, 0, 'only subscribers hear it');
});
