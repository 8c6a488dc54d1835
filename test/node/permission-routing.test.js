'use strict';
// Permission answers reach the session they were meant for. Every agent process numbers its own
// requests from 1, so two sessions of one node agent commonly both wait on a request "1".
const test = require('node:test');
const assert = require('node:assert/strict');
const { sessionNode, agentText } = require('./support/session-kit');

/** A new subscribed session whose agent now waits on a permission; its permission_request data. */
async function waitingSession(a) {
  const { sessionId } = await a.call('sessions.new', { cwd: a.dir });
  await a.call('sessions.subscribe', { sessionId });
  const mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'permiso' });
  const req = await a.event('permission_request', (d) => d.sessionId === sessionId, mark);
  return { sessionId, req };
}

const allow = (optionId) => ({ outcome: 'selected', optionId });

test('two sessions both waiting on request 1: answers go by session, a bare ambiguous id is refused', async (t) => {
  const a = await sessionNode(t);
  const A = await waitingSession(a);
  const B = await waitingSession(a);
  assert.equal(String(A.req.requestId), String(B.req.requestId), 'both agents numbered their request alike');
  const rid = A.req.requestId;

  await assert.rejects(
    a.call('permissions.respond', { requestId: rid, outcome: allow('allow') }),
    /^Error: permission ambigua: 1 está pendiente en 2 sesiones; indicá sessionId o key$/,
    'a bare id pending in two sessions answers neither',
  );
  assert.equal((await a.call('permissions.list')).pending.length, 2, 'both still pending after the refusal');

  let mark = a.messages.length;
  assert.deepEqual(
    await a.call('permissions.respond', { requestId: String(rid), sessionId: B.sessionId, outcome: allow('reject') }),
    { ok: true },
  );
  const resolved = await a.event('permission_resolved', () => true, mark);
  assert.deepEqual(
    resolved,
    { node: 'local', sessionId: B.sessionId, key: B.req.key, requestId: rid },
    'B was resolved',
  );
  await a.turnEnd(B.sessionId, mark);
  assert.match(agentText(a.updates(B.sessionId, mark)), /permiso: reject/, "B's agent got the answer");
  assert.deepEqual(a.updates(A.sessionId, mark), [], "A's agent got nothing");
  assert.deepEqual(
    (await a.call('permissions.list')).pending.map((p) => p.key),
    [A.req.key],
    'A still waits',
  );

  // Forms peers already send, each answering only what it names.
  const refusals = [
    [{ requestId: rid, sessionId: B.sessionId }, 'the session has no such request any more'],
    [{ requestId: rid, sessionId: A.sessionId, node: 'otro' }, 'the target hint narrows too'],
    [{ key: B.req.key }, "B's permission key"],
  ];
  for (const [params, why] of refusals) {
    await assert.rejects(
      a.call('permissions.respond', { ...params, outcome: allow('allow') }),
      /^Error: permission no encontrado$/,
      why,
    );
  }
  mark = a.messages.length;
  assert.deepEqual(
    await a.call('permissions.respond', { requestId: rid, outcome: allow('allow') }),
    { ok: true },
    'now the bare id names one',
  );
  assert.equal((await a.event('permission_resolved', () => true, mark)).sessionId, A.sessionId);
  await a.turnEnd(A.sessionId, mark);
  assert.match(agentText(a.updates(A.sessionId, mark)), /permiso: allow/);
});

test('a session key or a permission key names one session although the bare request id is pending in both', async (t) => {
  const a = await sessionNode(t);
  const A = await waitingSession(a);
  const B = await waitingSession(a);
  const cases = [
    [{ requestId: B.req.requestId, sessionId: `local~${B.sessionId}` }, B],
    [{ key: A.req.key }, A],
  ];
  for (const [params, want] of cases) {
    const mark = a.messages.length;
    assert.deepEqual(await a.call('permissions.respond', { ...params, outcome: allow('allow') }), { ok: true });
    const resolved = await a.event('permission_resolved', () => true, mark);
    assert.equal(resolved.sessionId, want.sessionId, JSON.stringify(params));
  }
  assert.deepEqual((await a.call('permissions.list')).pending, []);
});
