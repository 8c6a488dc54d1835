'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { installPreload } = require('../../web/preload.js');

// Installs the script on a window double and returns a function that feeds host events and
// returns the notifications raised so far.
function preloadOn(win = {}) {
  const handlers = {};
  const raised = [];
  win.__QVN_HOST__ = win.__QVN_HOST__ || {
    invoke: (cmd, args) => {
      raised.push([cmd, args.title, args.body]);
      return Promise.resolve(null);
    },
  };
  win.__QVN_HOST__.listen = win.__QVN_HOST__.listen || ((ev, h) => ((handlers[ev] = h), Promise.resolve(() => {})));
  installPreload(win);
  const feed = (event, payload) => handlers[event] && handlers[event]({ event, payload });
  const line = (obj, nodeId = 'n1') =>
    feed('node-msg', { nodeId, line: typeof obj === 'string' ? obj : JSON.stringify(obj) });
  return { feed, line, raised, handlers };
}

const perm = (data) => ({ event: 'permission_request', data });

test('permission requests', () => {
  const long = 'x'.repeat(100);
  const cases = [
    [{ sessionId: 'abcdefghijkl' }, 'La sesión abcdefgh pide aprobación'],
    [
      { sessionId: 'local~abcdefghijkl', params: { toolCall: { title: 'Edit file', kind: 'edit' } } },
      'La sesión abcdefgh pide aprobación · Edit file',
    ],
    [
      { sessionId: 's1', params: { toolCall: { title: '', kind: 'execute' } } },
      'La sesión s1 pide aprobación · execute',
    ],
    [{ sessionId: 's1', params: { toolCall: {} } }, 'La sesión s1 pide aprobación'],
    [{ sessionId: 's1', params: { toolCall: { title: long } } }, 'La sesión s1 pide aprobación · ' + 'x'.repeat(80)],
    [{ params: {} }, 'La sesión desconocida pide aprobación'],
  ];
  for (const [data, body] of cases) {
    const p = preloadOn();
    p.line(perm(data));
    assert.deepEqual(p.raised, [['notify', 'Permiso requerido', body]], JSON.stringify(data));
  }
});

test('what is not an announcement raises nothing', () => {
  const p = preloadOn();
  p.line({ id: 1, result: { event: 'permission_request' } });
  p.line({ id: 2, error: 'x', event: 'permission_request', data: { sessionId: 's' } });
  p.line('not json');
  p.line('null');
  p.line('');
  p.line({ data: { sessionId: 's' } });
  p.line({ event: 'session_update', data: { sessionId: 's' } });
  p.feed('node-msg', null);
  p.feed('node-dead', {});
  assert.deepEqual(p.raised, []);
  // An id without result or error is not a response.
  p.line({ id: 3, event: 'permission_request', data: { sessionId: 'zz' } });
  assert.equal(p.raised.length, 1);
});

test('turn completed on running → idle only', () => {
  const sequences = [
    [['running', 'idle'], 1],
    [['idle', 'running', 'waiting_permission', 'running', 'idle'], 1],
    [['idle', 'idle'], 0],
    [['idle'], 0],
    [['running', 'waiting_permission', 'idle'], 0],
  ];
  for (const [states, want] of sequences) {
    const p = preloadOn();
    for (const state of states)
      p.line({
        event: 'session_state',
        data: { node: 'local', sessionId: 'sess12345678', key: 'local~sess12345678', state },
      });
    assert.equal(p.raised.length, want, states.join(','));
    if (want) assert.deepEqual(p.raised[0], ['notify', 'Turno completado', 'Sesión sess1234 quedó idle']);
  }
});

test('session keys: flat form takes the bridge node id; same node value shares an entry', () => {
  const p = preloadOn();
  p.line({ type: 'session_state', sessionId: 's1', state: 'running' }, 'n1');
  p.line({ type: 'session_state', sessionId: 's1', state: 'idle' }, 'n2');
  assert.equal(p.raised.length, 0, 'different bridge nodes are different sessions');
  p.line({ type: 'session_state', sessionId: 's1', state: 'idle' }, 'n1');
  assert.equal(p.raised.length, 1);

  const q = preloadOn();
  q.line({ event: 'session_state', data: { node: 'local', sessionId: 's1', state: 'running' } }, 'n1');
  q.line({ event: 'session_state', data: { node: 'local', sessionId: 's1', state: 'idle' } }, 'n2');
  assert.equal(q.raised.length, 1, 'the same node value and session id share one entry');
});

test('node-dead, the internal invoke fallback and a window without a bridge', () => {
  const p = preloadOn();
  p.feed('node-dead', { nodeId: 'n3' });
  assert.deepEqual(p.raised, [['notify', 'Nodo desconectado', 'El nodo n3 terminó']]);

  const raised = [];
  const handlers = {};
  const win = {
    __QVN_HOST__: { listen: (ev, h) => (handlers[ev] = h) },
    __QVN_HOST_INTERNAL__: { invoke: (cmd, a) => raised.push(a.title) },
  };
  installPreload(win);
  handlers['node-dead']({ payload: { nodeId: 'x' } });
  assert.deepEqual(raised, ['Nodo desconectado']);

  const throwing = {
    __QVN_HOST__: {
      listen: (ev, h) => (handlers[ev] = h),
      invoke: () => {
        throw new Error('bridge gone');
      },
    },
  };
  installPreload(throwing);
  assert.doesNotThrow(() => handlers['node-dead']({ payload: { nodeId: 'x' } }));

  assert.equal(installPreload({}), false, 'no bridge: no listener');
});

test('a refused notification is dropped quietly and logged once', async () => {
  const warned = [];
  const win = {
    console: { warn: (...a) => warned.push(a.join(' ')) },
    __QVN_HOST__: { invoke: () => Promise.reject(new Error('sin servicio de notificaciones')) },
  };
  const unhandled = [];
  const onUnhandled = (e) => unhandled.push(e);
  process.on('unhandledRejection', onUnhandled);
  try {
    const p = preloadOn(win);
    p.feed('node-dead', { nodeId: 'a' });
    p.feed('node-dead', { nodeId: 'b' });
    await new Promise((r) => setImmediate(r));
    win.__QVN_HOST__.invoke = () => {
      throw new Error('puente roto');
    };
    p.feed('node-dead', { nodeId: 'c' });
    await new Promise((r) => setImmediate(r));
    await new Promise((r) => setImmediate(r));
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
  assert.deepEqual(unhandled, []);
  assert.equal(warned.length, 1);
  assert.match(warned[0], /sin servicio de notificaciones/);
});

test('event names written with JSON escapes are still recognised', () => {
  const p = preloadOn();
  // Both names spelt with escapes, so no plain occurrence of either is in the lines.
  p.line('{"event":"permission\\u005frequest","data":{"sessionId":"esc12345678"}}');
  p.line('{"type":"session\\u005fstate","sessionId":"esc1","state":"running"}');
  p.line('{"type":"session\\u005fstate","sessionId":"esc1","state":"idle"}');
  assert.deepEqual(p.raised, [
    ['notify', 'Permiso requerido', 'La sesión esc12345 pide aprobación'],
    ['notify', 'Turno completado', 'Sesión esc1 quedó idle'],
  ]);
});

// The commands and arguments sent to the host, for the permission notifications.
function commandsOn() {
  const handlers = {};
  const sent = [];
  installPreload({
    __QVN_HOST__: {
      listen: (ev, h) => (handlers[ev] = h),
      invoke: (cmd, args) => (sent.push([cmd, args]), Promise.resolve(null)),
    },
  });
  const line = (obj, nodeId = 'pc') =>
    handlers['node-msg']({ payload: { nodeId, line: typeof obj === 'string' ? obj : JSON.stringify(obj) } });
  return { line, sent };
}

const OPTIONS = [
  { optionId: 'allow', name: 'Permitir', kind: 'allow_once' },
  { optionId: 'allow_always', name: 'Permitir siempre', kind: 'allow_always' },
  { optionId: 'reject', kind: 'reject_once' },
  { optionId: 'reject_always', name: 'Rechazar siempre', kind: 'reject_always' },
];

test('a permission notification carries the options as buttons under the request reference', () => {
  const open = { id: 'default', label: 'Abrir' };
  const cases = [
    [
      'four options: the first three in order, a name or else the id',
      { node: 'local', sessionId: 'abc', requestId: 7, params: { options: OPTIONS } },
      'pc',
      {
        tag: 'pc~abc~7',
        actions: [
          open,
          { id: 'opt:allow', label: 'Permitir' },
          { id: 'opt:allow_always', label: 'Permitir siempre' },
          { id: 'opt:reject', label: 'reject' },
        ],
      },
    ],
    [
      'a session key and options without ids',
      { sessionId: 'local~abc', requestId: 'r1', params: { options: [{ name: 'x' }, null, OPTIONS[0]] } },
      'pc',
      { tag: 'pc~abc~r1', actions: [open, { id: 'opt:allow', label: 'Permitir' }] },
    ],
    [
      'a request id that is a full reference already',
      { sessionId: 'abc', requestId: 'other~abc~3', params: {} },
      'pc',
      { tag: 'other~abc~3', actions: [open] },
    ],
    ['no request id: plain', { sessionId: 'abc', params: { options: OPTIONS } }, 'pc', {}],
    ['no bridge node: plain', { sessionId: 'abc', requestId: 1, params: { options: OPTIONS } }, null, {}],
  ];
  for (const [name, data, nodeId, want] of cases) {
    const p = commandsOn();
    p.line({ event: 'permission_request', data }, nodeId);
    assert.equal(p.sent.length, 1, name);
    const [cmd, args] = p.sent[0];
    assert.equal(cmd, 'notify', name);
    assert.equal(args.title, 'Permiso requerido', name);
    assert.deepEqual({ tag: args.tag, actions: args.actions }, { tag: want.tag, actions: want.actions }, name);
  }
});

test('a resolved permission withdraws its notification by the same reference', () => {
  const p = commandsOn();
  p.line({ event: 'permission_request', data: { sessionId: 'abc', requestId: 2, params: { options: OPTIONS } } });
  // Resolved by this page or by another client: the node tells every channel.
  p.line({ event: 'permission_resolved', data: { node: 'local', sessionId: 'abc', key: 'local~abc~2', requestId: 2 } });
  p.line('{"event":"permission\\u005fresolved","data":{"sessionId":"local~abc","requestId":3}}', 'srv');
  p.line({ type: 'permission_resolved', sessionId: 'abc' });
  assert.deepEqual(
    p.sent.map(([cmd, args]) => [cmd, cmd === 'notify' ? args.tag : args]),
    [
      ['notify', 'pc~abc~2'],
      ['notify_close', { tag: 'pc~abc~2' }],
      ['notify_close', { tag: 'srv~abc~3' }],
    ],
  );
});
