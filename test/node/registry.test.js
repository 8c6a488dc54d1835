'use strict';
// The session registry keeps only what something holds: a process, a load, a listing, a pending
// permission or a subscriber. Requests that merely name sessions leave nothing behind.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { inProcessNode, client } = require('./support/in-process-node');
const { waitUntil } = require('./support/node-agent');
const { SessionRegistry, newEntry, sessionRef, closeChannel, getEntry } = require('../../node/registry');
const { subscribe } = require('../../node/live-sessions');
const { createChannel } = require('../../node/protocol');

test('requests naming unknown sessions or targets create no registry entries', async (t) => {
  const node = inProcessNode(t);
  const a = client(node, 'a');
  const quiet = async (method, params) => a.call(method, params).catch((err) => err.message);
  for (let i = 0; i < 200; i += 1) {
    await quiet('sessions.get', { sessionId: `zzz~s${i}` });
    await quiet('sessions.get', { sessionId: `s${i}` });
    await quiet('sessions.cancel', { sessionId: `local~s${i}` });
    await quiet('sessions.unload', { sessionId: `s${i}`, node: 'zzz' });
    await quiet('sessions.unsubscribe', { sessionId: `local~s${i}` });
    await quiet('meta.get', { sessionId: `s${i}` });
    await quiet('sessions.history', { sessionId: `zzz~s${i}` });
    await quiet('sessions.mode', { sessionId: `zzz~s${i}`, modeId: 'plan' });
    await quiet('sessions.subscribe', { sessionId: `zzz~s${i}` });
    await quiet('sessions.prompt', { sessionId: `zzz~s${i}`, text: 'hola' });
  }
  await waitUntil(
    () => a.events('session_error').length === 400,
    'subscribe and prompt on an unknown target still report',
  );
  assert.equal(node.sessions.size, 0, 'nothing kept for sessions that nothing holds');
});

test('an entry lives while subscribed or loading and is forgotten after', async (t) => {
  const node = inProcessNode(t);
  const a = client(node, 'a');
  const b = client(node, 'b');
  // A session the agent does not know: the load fails, the subscribers hear why.
  await a.call('sessions.subscribe', { sessionId: 'local~nunca' });
  await b.call('sessions.subscribe', { sessionId: 'local~nunca' });
  await waitUntil(() => a.events('session_error').length === 1, 'the failed load reported');
  assert.ok(node.sessions.has('local~nunca'), 'kept while subscribed');
  await a.call('sessions.unsubscribe', { sessionId: 'local~nunca' });
  assert.ok(node.sessions.has('local~nunca'), 'b still follows it');
  closeChannel(node, 'b'); // as a closed connection does
  assert.ok(!node.sessions.has('local~nunca'), 'forgotten once nothing follows it');

  // A session the agent knows stays, also offline, until the agent's catalog no longer has it.
  const { sessionId, key } = await a.call('sessions.new', { cwd: os.tmpdir() });
  await a.call('sessions.unload', { sessionId });
  assert.ok(node.sessions.has(key), 'offline but known to its agent');
  fs.rmSync(path.join(path.dirname(node.dataDir), 'sim', `${sessionId}.json`));
  await a.call('sessions.list');
  assert.ok(!node.sessions.has(key), 'forgotten once its agent no longer lists it');
});

test('bare session ids resolve through the index: live entry first, then the first one, then the default target', () => {
  const sessions = new SessionRegistry();
  const node = { sessions, defaultTarget: 'a' };
  const add = (target, id, alive = false) => {
    const e = newEntry(target, id);
    e.conn = alive ? { alive: true } : null;
    sessions.add(e);
    return e;
  };
  add('a', 'x');
  add('b', 'x', true);
  add('c', 'y');
  add('b', 'y');
  const cases = [
    ['x', undefined, 'b~x'],
    ['x', 'a', 'a~x'],
    ['y', undefined, 'c~y'],
    ['z', undefined, 'a~z'],
    ['b~y', 'c', 'b~y'],
  ];
  for (const [ref, hint, key] of cases) assert.equal(sessionRef(node, ref, hint).key, key, `${ref} with hint ${hint}`);
  sessions.delete('c~y');
  assert.equal(sessionRef(node, 'y').key, 'b~y', 'the index follows deletions');
  assert.deepEqual(
    sessions.withId('y').map((e) => e.key),
    ['b~y'],
  );
  sessions.delete('b~y');
  assert.deepEqual(sessions.withId('y'), []);
});

test('a backlog skips an update too deep to write instead of failing whole', () => {
  const node = {
    targets: [{ id: 'local' }],
    defaultTarget: 'local',
    sessions: new SessionRegistry(),
    channels: new Map(),
    now: () => 0,
  };
  const entry = getEntry(node, 'local', 's1');
  entry.conn = { alive: true };
  const deep = JSON.parse('['.repeat(20000) + ']'.repeat(20000));
  entry.buffer.push({ n: 1 }, { n: 2, deep }, { n: 3 });
  const lines = [];
  const channel = createChannel('c', (line) => lines.push(JSON.parse(line)));
  node.channels.set('c', channel);
  subscribe(node, channel, 'local~s1');
  const backlog = lines.find((m) => m.event === 'backlog');
  assert.ok(backlog, 'a backlog was written');
  assert.deepEqual(backlog.data.events, [{ n: 1 }, { n: 3 }]);
  assert.equal(lines.filter((m) => m.event === 'backlog').length, 1, 'once');
});
