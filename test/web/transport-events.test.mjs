// Node events in every accepted form become socket messages with the registry's ids.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createNormalizer, eventParts } from '../../web/transport/events.js';
import { createHints } from '../../web/transport/refs.js';

test('event forms: canonical, frame and notification; without a type nothing', () => {
  const cases = [
    [
      { event: 'sessions_changed', data: {} },
      { type: 'sessions_changed', fields: {} },
    ],
    [
      { type: 'session_state', sessionId: 's1', state: 'idle' },
      { type: 'session_state', fields: { sessionId: 's1', state: 'idle' } },
    ],
    [
      { method: 'session_error', params: { error: 'x' } },
      { type: 'session_error', fields: { error: 'x' } },
    ],
    [
      { event: 'a', type: 'b', data: { z: 1 } },
      { type: 'a', fields: { z: 1 } },
    ],
    [
      { event: '', type: 'b', data: 5 },
      { type: 'b', fields: { data: 5 } },
    ],
    [{ data: { x: 1 } }, null],
    [{ method: 'm', params: 'p' }, null],
  ];
  for (const [msg, want] of cases) assert.deepEqual(eventParts(msg), want, JSON.stringify(msg));
});

test('normalising: the target the node agent names is replaced by the registry node', () => {
  const { normEvent, normSession, normPerm } = createNormalizer(createHints());
  const req = {
    event: 'permission_request',
    data: { node: 'local', sessionId: 's2', key: 'local~s2~9', requestId: 9, params: {} },
  };
  assert.deepEqual(normEvent('pc', req), {
    type: 'permission_request',
    node: 'pc',
    sessionId: 'pc~s2',
    key: 'local~s2~9',
    requestId: 'pc~s2~9',
    params: {},
  });
  assert.deepEqual(
    normEvent('pc', { event: 'session_update', data: { node: 'box', sid: 'local~s3', update: {} } }),
    { type: 'session_update', node: 'pc', sid: 'local~s3', sessionId: 'pc~s3', update: {} },
    'a session key keeps its bare id',
  );
  assert.deepEqual(
    normEvent('pc', { event: 'permission_request', data: { requestId: 9 } }),
    { type: 'permission_request', node: 'pc', requestId: 9 },
    'without a session no reference can be built',
  );
  assert.deepEqual(normSession('pc', { node: 'local', sessionId: 'local~s4', title: 't' }), {
    node: 'pc',
    sessionId: 'local~s4',
    title: 't',
    key: 'pc~s4',
    id: 'pc~s4',
    _sid: 's4',
  });
  assert.equal(normSession('pc', 'x'), null);
  assert.equal(normSession('pc', { title: 'no id' }), null);
  assert.deepEqual(
    normPerm('pc', { node: 'local', sessionId: 's5', requestId: 'r~1' }),
    { node: 'pc', sessionId: 'pc~s5', requestId: 'r~1', key: 'r~1' },
    'a reference already built stays',
  );
});
