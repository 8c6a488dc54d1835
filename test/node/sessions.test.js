'use strict';
// Sessions end to end: a real node agent on stdio, its targets running the scripted ACP agent.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sessionNode, agentText } = require('./support/session-kit');
const os = require('node:os');
const { reapIdle } = require('../../node/live-sessions');
const reg = require('../../node/registry');
const { inProcessNode, client } = require('./support/in-process-node');
const { waitUntil } = require('./support/node-agent');

const kinds = (msgs) => msgs.map((m) => (m.event ? m.event : `response ${m.id}`));

test('new session with a first prompt: created idle without an event, then running, then idle', async (t) => {
  const a = await sessionNode(t);
  const mark = a.messages.length;
  const res = await a.call('sessions.new', { cwd: a.dir, prompt: 'say hola' });
  assert.equal(res.node, 'local');
  assert.equal(res.key, `local~${res.sessionId}`);
  const idle = await a.event('session_state', (d) => d.sessionId === res.sessionId && d.state === 'idle', mark);
  assert.equal(idle.key, res.key);
  const states = a
    .since(mark)
    .filter((m) => m.event === 'session_state')
    .map((m) => m.data.state);
  assert.deepEqual(states, ['running', 'idle'], 'only the prompt moves the state');
  assert.ok(
    a.since(mark).some((m) => m.event === 'sessions_changed'),
    'creation is broadcast',
  );
  assert.deepEqual(a.updates(res.sessionId, mark), [], 'nobody subscribed, so no session_update was sent');

  const got = await a.call('sessions.get', { sessionId: res.sessionId });
  assert.equal(got.state, 'idle');
  assert.equal(got.live, true);
  assert.equal(got.cwd, a.dir);
  assert.equal(got.modes.currentModeId, 'default', 'modes of session/new are kept');
  assert.ok(Array.isArray(got.configOptions), 'configOptions of session/new are kept');
});

test('subscribing to a session the node agent never saw: order of events, then the load', async (t) => {
  const first = await sessionNode(t);
  const { sessionId } = await first.call('sessions.new', { cwd: first.dir });
  await first.call('sessions.subscribe', { sessionId });
  await first.call('sessions.prompt', { sessionId, text: 'chunks 3' });
  await first.turnEnd(sessionId);
  // The command list is announced afresh by every process, not replayed.
  const turnOnly = (list) => list.filter((u) => u.sessionUpdate !== 'available_commands_update');
  const told = turnOnly(first.updates(sessionId));
  await first.call('node.shutdown');
  await first.exited;

  // A second node agent on the same agent sessions knows nothing about this one yet.
  const a = await sessionNode(t, { env: { SIM_AGENT_DIR: first.simDir } });
  const mark = a.messages.length;
  const res = await a.request('sessions.subscribe', { sessionId }, 'sub');
  assert.deepEqual(res.result, { ok: true, key: `local~${sessionId}`, node: 'local', sessionId });
  const before = a.since(mark);
  const order = kinds(before);
  assert.deepEqual(order.slice(0, 4), ['backlog', 'session_state', 'history_loading', 'response sub']);
  assert.deepEqual(before[0].data, {
    node: 'local',
    sessionId,
    key: `local~${sessionId}`,
    events: [],
    pendingPerms: [],
  });
  assert.equal(before[1].data.state, 'offline');

  await a.event('session_state', (d) => d.state === 'idle', mark);
  const after = kinds(a.since(mark)).slice(4);
  assert.equal(after[0], 'reload', 'the load announces the replay first');
  assert.equal(after[after.length - 1], 'session_state', 'and ends with the session idle');
  const replay = a.updates(sessionId, mark);
  assert.deepEqual(turnOnly(replay), told, 'the replay carries the updates the agent sent before');
  assert.match(agentText(replay), /chunk 1 chunk 2 chunk 3/);
});

test('permission round trip: held, listed, answered with the outcome unchanged', async (t) => {
  const a = await sessionNode(t);
  const { sessionId, key } = await a.call('sessions.new', { cwd: a.dir });
  await a.call('sessions.subscribe', { sessionId });
  const mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'permiso' });
  const req = await a.event('permission_request', () => true, mark);
  assert.equal(req.key, `${key}~${req.requestId}`);
  assert.equal(req.params.sessionId, sessionId, 'the agent parameters pass unchanged');
  assert.deepEqual(
    req.params.options.map((o) => o.optionId),
    ['allow', 'allow_always', 'reject'],
  );
  await a.event('session_state', (d) => d.state === 'waiting_permission', mark);

  const { pending } = await a.call('permissions.list');
  assert.equal(pending.length, 1);
  assert.deepEqual(
    { key: pending[0].key, node: pending[0].node, sessionId: pending[0].sessionId, requestId: pending[0].requestId },
    { key: req.key, node: 'local', sessionId, requestId: req.requestId },
  );
  assert.equal(typeof pending[0].at, 'number');

  // A resubscribing client sees the pending permission in its backlog.
  const sub = a.messages.length;
  await a.call('sessions.subscribe', { sessionId: key });
  const backlog = await a.event('backlog', () => true, sub);
  assert.deepEqual(backlog.pendingPerms, [{ key: req.key, requestId: req.requestId, params: req.params }]);

  // requestId wins over key when both are given.
  assert.deepEqual(
    await a.call('permissions.respond', {
      requestId: req.requestId,
      key: 'nada',
      outcome: { outcome: 'selected', optionId: 'allow_always' },
    }),
    { ok: true },
  );
  const resolved = await a.event('permission_resolved', () => true, mark);
  assert.deepEqual(resolved, { node: 'local', sessionId, key: req.key, requestId: req.requestId });
  await a.event('session_state', (d) => d.state === 'idle', mark);
  const states = a
    .since(mark)
    .filter((m) => m.event === 'session_state')
    .map((m) => m.data.state);
  assert.deepEqual(
    states.filter((s, i) => s !== states[i - 1]),
    ['running', 'waiting_permission', 'running', 'idle'],
  );
  assert.match(agentText(a.updates(sessionId, mark)), /permiso: allow_always/, 'the agent got the chosen option');
  assert.deepEqual((await a.call('permissions.list')).pending, []);
  await assert.rejects(
    a.call('permissions.respond', { key: req.key, outcome: { outcome: 'cancelled' } }),
    /^Error: permission no encontrado$/,
  );
});

test('an agent that dies mid-turn: prompt fails, offline, permission kept, next prompt revives', async (t) => {
  const a = await sessionNode(t);
  const { sessionId } = await a.call('sessions.new', { cwd: a.dir });
  await a.call('sessions.subscribe', { sessionId });
  let mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'permiso' });
  const req = await a.event('permission_request', () => true, mark);

  const children = JSON.parse(fs.readFileSync(path.join(a.dataDir, 'children.json'), 'utf8'));
  assert.equal(children.length, 1, 'the session process is tracked');
  process.kill(children[0].pid, 'SIGKILL');
  const err = await a.event('session_error', () => true, mark);
  assert.deepEqual(err, { node: 'local', sessionId, error: 'acp process exited' });
  const states = a
    .since(mark)
    .filter((m) => m.event === 'session_state')
    .map((m) => m.data.state);
  assert.equal(states[states.length - 1], 'offline');
  assert.equal((await a.call('sessions.get', { sessionId })).live, false);
  assert.deepEqual(
    (await a.call('permissions.list')).pending.map((p) => p.key),
    [req.key],
    'the permission stays',
  );

  mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'say "otra vez"' });
  assert.equal((await a.turnEnd(sessionId, mark)).state, 'idle');
  assert.equal(
    kinds(a.since(mark)).find((k) => k === 'reload'),
    'reload',
    'the session was loaded again',
  );
  assert.match(agentText(a.updates(sessionId, mark)), /otra vez/);

  mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'crash' });
  assert.equal(
    (await a.event('session_error', () => true, mark)).error,
    'acp process exited',
    'an agent that exits by itself alike',
  );
});

test('buffer keeps the newest bufferMax updates for the backlog', async (t) => {
  const a = await sessionNode(t, { config: { bufferMax: 3 } });
  const { sessionId } = await a.call('sessions.new', { cwd: a.dir });
  await a.call('sessions.subscribe', { sessionId });
  const mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'chunks 5' });
  await a.turnEnd(sessionId, mark);
  const sent = a.updates(sessionId, mark);
  assert.ok(sent.length >= 6, 'the turn sent its echo and five chunks');
  const sub = a.messages.length;
  await a.call('sessions.subscribe', { sessionId });
  assert.deepEqual((await a.event('backlog', () => true, sub)).events, sent.slice(-3));
});

test('idle reaper: only a live idle session quiet for longer than the limit is stopped', () => {
  const minute = 60000;
  const killed = [];
  const cases = [
    // id, state, last activity (minutes before now), live, reaped
    ['quiet', 'idle', 31, true, true],
    ['recent', 'idle', 29, true, false],
    ['running', 'running', 31, true, false],
    ['waiting', 'waiting_permission', 31, true, false],
    ['gone', 'idle', 31, false, false],
  ];
  const sessions = new Map(
    cases.map(([id, state, ago, alive]) => [
      id,
      {
        id,
        state,
        lastActivity: 100 * minute - ago * minute,
        conn: { alive, kill: () => killed.push(id) },
      },
    ]),
  );
  reapIdle({ idleReaperMinutes: 30, now: () => 100 * minute, sessions });
  assert.deepEqual(
    killed,
    cases.filter((c) => c[4]).map((c) => c[0]),
  );
});

test('idle reaper: a session whose agent never sent an update is reaped too', async (t) => {
  const silent = {
    id: 'local',
    transport: 'local',
    cmd: [process.execPath, path.join(__dirname, 'fixtures', 'asking-agent.cjs')],
  };
  const node = inProcessNode(t, { config: { targets: [silent] } });
  const a = client(node, 'a');
  const { key } = await a.call('sessions.new', { cwd: os.tmpdir() });
  const entry = node.sessions.get(key);
  assert.deepEqual(entry.buffer, [], 'not one update');
  const start = Date.now();
  node.now = () => start + 31 * 60000;
  reapIdle(node);
  await waitUntil(() => !reg.isLive(entry), 'the silent session to be reaped');
});

test('idle reaper stops a quiet live session after the configured time', async (t) => {
  const a = await sessionNode(t, { config: { idleReaperMinutes: 0.002 }, env: { QVN_REAPER_MS: '50' } });
  const { sessionId } = await a.call('sessions.new', { cwd: a.dir });
  const mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'sleep 60000' });
  await a.event('session_state', (d) => d.state === 'running', mark);
  await a.call('sessions.cancel', { sessionId });
  await a.event('session_state', (d) => d.state === 'offline', mark);
  assert.equal((await a.call('sessions.get', { sessionId })).live, false, 'once idle and quiet it is');
});

test('mode and config bring the session live and keep what the agent answers', async (t) => {
  const first = await sessionNode(t);
  const { sessionId } = await first.call('sessions.new', { cwd: first.dir });
  await first.call('sessions.unload', { sessionId });
  const st = await first.call('sessions.get', { sessionId });
  assert.deepEqual([st.state, st.live], ['offline', false], 'unload leaves the session offline');

  await first.call('sessions.subscribe', { sessionId });
  await first.event('session_state', (d) => d.state === 'idle', first.messages.length - 1);
  await first.call('sessions.unload', { sessionId });
  const mark = first.messages.length;
  const res = await first.call('sessions.mode', { sessionId, modeId: 'plan' });
  assert.equal(res.modes.currentModeId, 'plan', 'the agent result comes back whole');
  const seen = kinds(first.since(mark));
  assert.ok(seen.indexOf('reload') >= 0 && seen.indexOf('reload') < seen.lastIndexOf('session_state'), 'loaded first');
  assert.equal((await first.call('sessions.get', { sessionId })).modes.currentModeId, 'plan');

  const cfg = await first.call('sessions.config', { sessionId, configId: 'model', value: 'sim-preciso' });
  assert.equal(cfg.configOptions[0].currentValue, 'sim-preciso');
  assert.equal((await first.call('sessions.get', { sessionId })).configOptions[0].currentValue, 'sim-preciso');
  await assert.rejects(
    first.call('sessions.config', { sessionId, configId: 'model', value: 'nope' }),
    /invalid value for model/,
    'the agent error passes',
  );
});

test('cancel ends a running turn', async (t) => {
  const a = await sessionNode(t);
  const { sessionId } = await a.call('sessions.new', { cwd: a.dir });
  await a.call('sessions.subscribe', { sessionId });
  const mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'sleep 60000 say tarde' });
  await a.event('session_state', (d) => d.state === 'running', mark);
  assert.deepEqual(await a.call('sessions.cancel', { sessionId }), { ok: true });
  await a.turnEnd(sessionId, mark);
  assert.doesNotMatch(agentText(a.updates(sessionId, mark)), /tarde/);
  assert.deepEqual(
    await a.call('sessions.cancel', { sessionId: 'nunca-visto' }),
    { ok: true },
    'no process: nothing sent',
  );
});

test('delete stops the process, removes the session everywhere and keeps its metadata', async (t) => {
  const a = await sessionNode(t);
  const { sessionId, key } = await a.call('sessions.new', { cwd: a.dir });
  const other = await a.call('sessions.new', { cwd: a.dir });
  await a.call('sessions.unload', { sessionId: other.sessionId });
  await a.call('meta.set', { sessionId, pin: true });
  for (const id of [sessionId, other.sessionId]) {
    const mark = a.messages.length;
    assert.deepEqual(await a.call('sessions.delete', { sessionId: id }), { ok: true });
    assert.ok(a.since(mark).some((m) => m.event === 'sessions_changed'));
  }
  assert.equal(fs.existsSync(path.join(a.simDir, `${sessionId}.json`)), false, 'the agent deleted it');
  assert.deepEqual((await a.call('sessions.list')).sessions, []);
  assert.deepEqual((await a.call('meta.get', { sessionId: key })).meta, { pin: true });
  await assert.rejects(
    a.call('sessions.delete', { sessionId }),
    /session not found/,
    'the agent error passes, nothing removed',
  );
});

test('method errors reach the client as their message texts', async (t) => {
  const a = await sessionNode(t);
  const cases = [
    ['sessions.new', { node: 'zzz' }, /nodo desconocido: zzz$/],
    ['sessions.history', { sessionId: 'zzz~abc' }, /nodo desconocido: zzz$/],
    ['sessions.mode', { sessionId: 'abc', node: 'zzz', modeId: 'plan' }, /nodo desconocido: zzz$/],
    ['sessions.delete', { sessionId: 'zzz~abc' }, /nodo desconocido: zzz$/],
    ['sessions.history', { sessionId: '../etc/passwd' }, /transcript no disponible$/],
    ['sessions.history', { sessionId: 'a b' }, /transcript no disponible$/],
    ['sessions.mode', { sessionId: 'no-such-session', modeId: 'plan' }, /session not found/],
    ['permissions.respond', { requestId: 99, outcome: { outcome: 'cancelled' } }, /permission no encontrado$/],
    ['permissions.respond', { requestId: 99 }, /outcome invalido/],
    ['rules.set', {}, /text invalido/],
    ['rules.applyGlobal', { text: 5 }, /text invalido/],
  ];
  for (const [method, params, re] of cases) {
    await assert.rejects(a.call(method, params), re, `${method} ${JSON.stringify(params)}`);
  }
  const mark = a.messages.length;
  assert.deepEqual(await a.call('sessions.subscribe', { sessionId: 'zzz~abc' }), {
    ok: true,
    key: 'zzz~abc',
    node: 'zzz',
    sessionId: 'abc',
  });
  const err = await a.event('session_error', () => true, mark);
  assert.equal(
    err.error,
    'no se pudo cargar la sesión: nodo desconocido: zzz',
    'subscribe never fails; the load reports',
  );
  await a.call('sessions.prompt', { sessionId: 'zzz~abc' });
  assert.equal(
    (
      await a.event(
        'session_error',
        () => true,
        a.messages.indexOf(a.since(mark).find((m) => m.event === 'session_error')) + 1,
      )
    ).error,
    'nodo desconocido: zzz',
  );
});

test('agent requests the node agent does not offer are answered "method not found", on sessions and on control connections', async (t) => {
  const asking = {
    id: 'local',
    transport: 'local',
    cmd: [process.execPath, path.join(__dirname, 'fixtures', 'asking-agent.cjs')],
  };
  const a = await sessionNode(t, { targets: [asking] });
  const { sessionId } = await a.call('sessions.new', { cwd: a.dir });
  await a.call('sessions.subscribe', { sessionId });
  const mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'hola' });
  await a.turnEnd(sessionId, mark);
  assert.equal(
    agentText(a.updates(sessionId, mark)),
    'fs/read_text_file=-32601 _vendor/extension=-32601',
    'the turn got its answers and ended',
  );
  const { sessions } = await a.call('sessions.list');
  assert.equal(
    sessions[0].title,
    'fs/read_text_file=-32601 _vendor/extension=-32601',
    'the control connection answers too',
  );
});
