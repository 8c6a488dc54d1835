'use strict';
// Several clients on one node agent: the agent runs in this process so that extra channels (as TCP or
// relay clients would make them) can be attached; the agent processes are real scripted agents.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const { createChannel, handleLine } = require('../../node/protocol');
const { inProcessNode, client } = require('./support/in-process-node');
const { waitUntil } = require('./support/node-agent');

test('every subscriber gets every update once and in order; others only broadcasts', async (t) => {
  const node = inProcessNode(t);
  // A client that subscribes in the middle of the turn, right after the 50th update reached a.
  let late = null;
  let counting = false;
  let seen = 0;
  const a = client(node, 'a', (msg) => {
    if (counting && msg.event === 'session_update' && ++seen === 50) {
      // As a real client would: from a later turn of the event loop, not inside this write.
      setImmediate(() => {
        late = client(node, 'late');
        late.call('sessions.subscribe', { sessionId: msg.data.sessionId });
      });
    }
  });
  const b = client(node, 'b');
  const bystander = client(node, 'c');
  const { sessionId } = await a.call('sessions.new', { cwd: os.tmpdir() });
  const entry = node.sessions.get(`local~${sessionId}`);
  await waitUntil(() => entry.buffer.length === 1, 'the command list the agent sends after creation');
  await a.call('sessions.subscribe', { sessionId });
  await b.call('sessions.subscribe', { sessionId });
  const startA = a.updates(sessionId).length;
  const startB = b.updates(sessionId).length;

  // A client whose peer goes away mid-stream: writes start failing, then its connection closes.
  let dropped = 0;
  const gone = createChannel('gone', () => {
    dropped += 1;
    if (dropped > 20) {
      node.channels.delete('gone');
      throw new Error('EPIPE');
    }
  });
  node.channels.set('gone', gone);
  await handleLine(node, gone, JSON.stringify({ id: 1, method: 'sessions.subscribe', params: { sessionId } }));

  counting = true;
  await a.call('sessions.prompt', { sessionId, text: 'chunks 300' });
  await a.turnsEnded(1);

  const turn = a.updates(sessionId).slice(startA);
  assert.equal(turn.length, 301, 'the echo and 300 chunks');
  assert.deepEqual(b.updates(sessionId).slice(startB), turn, 'b saw exactly what a saw');
  assert.deepEqual(entry.buffer.slice(-301), turn, 'in the order buffered');
  assert.deepEqual(bystander.updates(sessionId), [], 'no updates without a subscription');
  assert.deepEqual(
    bystander.events('session_state').map((m) => m.data.state),
    ['running', 'idle'],
    'but every state change',
  );
  assert.ok(!node.channels.has('gone'), 'the closed client is gone');

  const backlog = late.events('backlog')[0].data.events;
  assert.ok(backlog.length > 50 && late.updates(sessionId).length > 0, 'late really joined mid-stream');
  const joined = [...backlog, ...late.updates(sessionId)];
  assert.deepEqual(joined, entry.buffer, 'a mid-stream subscriber: backlog plus live updates, no gap, no repeat');

  await b.call('sessions.unsubscribe', { sessionId: `local~${sessionId}` });
  const before = b.updates(sessionId).length;
  await a.call('sessions.prompt', { sessionId, text: 'chunks 3' });
  await a.turnsEnded(2);
  assert.equal(b.updates(sessionId).length, before, 'unsubscribed: no more updates');
  assert.equal(a.updates(sessionId).length - startA, 305);
});
