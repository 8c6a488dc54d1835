// References of the page and the hints that route bare ones: filled by what passes through,
// pruned when sessions, permissions and nodes go away.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createHints, splitPermRef, splitSessionRef, compositeId, bareId } from '../../web/transport/refs.js';
import { createQvn } from '../../web/transport/qvn.js';
import { fakeWindow, registry, collect, tick } from './helpers/fake-window.js';

test('splitting references, with hints as a map or a lookup', () => {
  const hints = createHints();
  hints.noteSession('n2', 's9');
  hints.notePerm('n3', 's1', '42');
  assert.deepEqual(splitSessionRef('s9', hints.sessionNode, 'first'), { node: 'n2', sid: 's9' });
  assert.deepEqual(splitPermRef('42', hints.permNode, 'first'), { node: 'n3', sid: null, requestId: '42' });
  assert.deepEqual(splitPermRef('a~s1~7', hints.permNode, 'first'), { node: 'a', sid: 's1', requestId: '7' });
  assert.equal(compositeId('pc', 'local~abc'), 'pc~abc', 'a node agent session key keeps only its bare id');
  assert.equal(bareId('x~y~z'), 'z');
});

test('hint store: each kind of going away forgets only what it names', () => {
  const cases = [
    ['forgetPerm', (h) => h.forgetPerm('a', 's1', '1'), { s1: 'a', s2: 'a', s3: 'b' }, { 2: 'a', 3: 'b' }],
    [
      'forgetPerm of another session',
      (h) => h.forgetPerm('a', 's2', '1'),
      { s1: 'a', s2: 'a', s3: 'b' },
      { 1: 'a', 2: 'a', 3: 'b' },
    ],
    ['forgetSession', (h) => h.forgetSession('a', 's1'), { s2: 'a', s3: 'b' }, { 2: 'a', 3: 'b' }],
    [
      'forgetSession under another node',
      (h) => h.forgetSession('b', 's1'),
      { s1: 'a', s2: 'a', s3: 'b' },
      { 1: 'a', 2: 'a', 3: 'b' },
    ],
    ['keepSessions', (h) => h.keepSessions('a', new Set(['s2'])), { s2: 'a', s3: 'b' }, { 2: 'a', 3: 'b' }],
    ['keepPerms', (h) => h.keepPerms('a', new Set(['2'])), { s1: 'a', s2: 'a', s3: 'b' }, { 2: 'a', 3: 'b' }],
    ['forgetNode', (h) => h.forgetNode('a'), { s3: 'b' }, { 3: 'b' }],
  ];
  for (const [what, act, sessions, perms] of cases) {
    const h = createHints();
    for (const [sid, n] of [
      ['s1', 'a'],
      ['s2', 'a'],
      ['s3', 'b'],
    ])
      h.noteSession(n, sid);
    for (const [rid, n, sid] of [
      ['1', 'a', 's1'],
      ['2', 'a', 's2'],
      ['3', 'b', 's3'],
    ])
      h.notePerm(n, sid, rid);
    act(h);
    const gotSessions = Object.fromEntries(['s1', 's2', 's3'].map((s) => [s, h.sessionNode(s)]).filter(([, n]) => n));
    const gotPerms = Object.fromEntries(['1', '2', '3'].map((r) => [r, h.permNode(r)]).filter(([, n]) => n));
    assert.deepEqual([gotSessions, gotPerms], [sessions, perms], what);
  }
});

test('the layer prunes its hints: list refreshes, deletion, answered permissions and dead nodes', async () => {
  let listed = [];
  let pending = [];
  const agent = (req) => {
    if (req.method === 'sessions.list') return { sessions: listed.map((id) => ({ id })) };
    if (req.method === 'permissions.list') return { pending };
    if (req.method === 'sessions.delete') return { ok: true };
    throw new Error('metodo desconocido: ' + req.method);
  };
  const fw = fakeWindow({ nodes: { a: agent, b: agent }, storage: registry({ id: 'a' }, { id: 'b' }) });
  const store = createHints();
  const qvn = createQvn(fw.win, { hints: store });
  await qvn.ready;
  const hints = () => store.size();
  const routeOf = async (path) => {
    fw.sent.length = 0;
    await qvn.api(path, { method: 'POST', body: { outcome: {} } }).catch(() => {});
    return fw.sent[0].nodeId;
  };

  // Many sessions come and go on node b: the maps follow the lists instead of growing.
  for (let round = 0; round < 50; round++) {
    listed = [`r${round}x`, `r${round}y`];
    await qvn.api('/sessions');
  }
  assert.deepEqual(hints(), { sessions: 2, perms: 0 }, 'only what the latest lists hold');
  assert.equal(await routeOf('/sessions/r49x/cancel'), 'b', 'a listed bare id goes to the last node that listed it');
  listed = [];
  await qvn.api('/sessions');
  assert.equal(await routeOf('/sessions/r49x/cancel'), 'a', 'a session gone from the list no longer routes anywhere');

  const { got } = collect(qvn);
  const event = (nodeId, ev, data) => fw.emit('node-msg', { nodeId, line: JSON.stringify({ event: ev, data }) });
  event('b', 'permission_request', { sessionId: 'p1', requestId: 5, params: {} });
  assert.equal(await routeOf('/permissions/5'), 'b');
  event('b', 'permission_resolved', { sessionId: 'p1', requestId: 5 });
  assert.equal(got.at(-1).requestId, 'b~p1~5', 'the answered permission still gets its reference');
  assert.equal(await routeOf('/permissions/5'), 'a', 'an answered permission is forgotten');

  pending = [{ sessionId: 'p2', requestId: 6 }];
  await qvn.api('/permissions');
  pending = [];
  assert.equal(await routeOf('/permissions/6'), 'b');
  await qvn.api('/permissions');
  assert.equal(await routeOf('/permissions/6'), 'a', 'a permission gone from the pending lists is forgotten');

  event('b', 'session_state', { sessionId: 'd1', state: 'idle' });
  await qvn.api('/sessions/d1', { method: 'DELETE' });
  assert.equal(await routeOf('/sessions/d1/cancel'), 'a', 'a deleted session is forgotten');

  event('b', 'session_state', { sessionId: 'k1', state: 'idle' });
  event('b', 'permission_request', { sessionId: 'k1', requestId: 7, params: {} });
  assert.deepEqual(hints(), { sessions: 3, perms: 1 }, 'p1, p2 and k1 are known; one permission waits');
  fw.emit('node-dead', { nodeId: 'b' });
  await tick();
  assert.deepEqual(hints(), { sessions: 0, perms: 0 }, 'a dead node leaves no hints');
});
