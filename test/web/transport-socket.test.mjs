// The embedded socket stand-in: WebSocket-shaped, fed by the layer, sending subscriptions.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createSocketHub, subscriptionHandler } from '../../web/transport/socket.js';

test('delivery to open sockets only, past a failing handler; sent objects reach the handler', async () => {
  const hub = createSocketHub();
  const sent = [];
  const a = hub.open((msg) => sent.push(msg));
  const b = hub.open(() => {});
  const got = [];
  let opened = 0;
  a.onopen = () => opened++;
  a.onmessage = () => {
    throw new Error('UI bug');
  };
  b.onmessage = (e) => got.push(JSON.parse(e.data));
  await Promise.resolve();
  assert.equal(opened, 1, 'onopen runs after creation returns');
  hub.emit({ type: 'sessions_changed' });
  assert.deepEqual(got, [{ type: 'sessions_changed' }]);
  b.close();
  assert.equal(b.readyState, 3);
  hub.emit({ type: 'x' });
  assert.equal(got.length, 1, 'a closed socket gets nothing');
  assert.equal(hub.size(), 1);
  for (const text of ['nope', '[1]', 'null', '{"type":"subscribe","sessionId":"a~s"}']) a.send(text);
  assert.deepEqual(sent, [{ type: 'subscribe', sessionId: 'a~s' }], 'only JSON objects are handed on');
});

test('subscriptions become calls on the session node; a backlog answer is normalised', async () => {
  const calls = [];
  const emitted = [];
  const handle = subscriptionHandler({
    rpc: async (nodeId, method, params) => {
      calls.push([nodeId, method, params]);
      if (params.sessionId === 'bad') throw new Error('boom');
      return method === 'sessions.subscribe' ? { backlog: [1] } : { ok: true };
    },
    resolveSession: (ref) => ({ node: 'pc', sid: String(ref).split('~').pop() }),
    normEvent: (nodeId, msg) => ({ normalisedBy: nodeId, ...msg }),
    emit: (m) => emitted.push(m),
  });
  handle({ type: 'subscribe', sessionId: 'pc~s1' });
  handle({ type: 'subscribe', sessionId: 'pc~bad' });
  handle({ type: 'unsubscribe', sessionId: 'pc~s1' });
  handle({ type: 'other', sessionId: 'pc~s1' });
  handle({ type: 'subscribe' });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(calls, [
    ['pc', 'sessions.subscribe', { sessionId: 's1' }],
    ['pc', 'sessions.subscribe', { sessionId: 'bad' }],
    ['pc', 'sessions.unsubscribe', { sessionId: 's1' }],
  ]);
  assert.deepEqual(emitted, [
    { normalisedBy: 'pc', type: 'backlog', sessionId: 's1', events: [1], pendingPerms: undefined },
    { type: 'session_error', node: 'pc', sessionId: 'pc~bad', error: 'boom' },
  ]);
});
