// The page answers a permission of one session of a real node agent while another session of the
// same node waits on a request with the same id: only the session whose card was answered moves on.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createQvn } from '../../web/transport/qvn.js';
import { fakeWindow, registry } from './helpers/fake-window.js';
import { sessionNode, agentText } from '../node/support/session-kit.js';
import { LineSplitter } from '../../daemon/shared/line-splitter.js';
import { waitUntil } from '../node/support/node-agent.js';

/** The page's connection layer wired to a real node agent as registry node "pc". */
async function pageOnNode(t) {
  const agent = await sessionNode(t);
  const fw = fakeWindow({
    storage: registry({ id: 'pc' }),
    hostCommands: { node_send: (a) => agent.send(a.line) },
  });
  const lines = new LineSplitter((line) => fw.emit('node-msg', { nodeId: 'pc', line: line.toString() }));
  agent.proc.stdout.on('data', (c) => lines.push(c));
  const qvn = createQvn(fw.win);
  await qvn.ready;
  const got = [];
  const sock = qvn.createSocket('');
  sock.onmessage = (ev) => got.push(JSON.parse(ev.data));
  return { agent, qvn, got, sock };
}

test('answering the second session of a node reaches that session only', async (t) => {
  const { agent, qvn, got, sock } = await pageOnNode(t);
  const sessions = [];
  for (let i = 0; i < 2; i++) {
    const { sessionId } = await qvn.api('/sessions', { method: 'POST', body: { cwd: agent.dir } });
    sock.send(JSON.stringify({ type: 'subscribe', sessionId }));
    await waitUntil(() => got.some((m) => m.type === 'backlog' && m.sessionId === sessionId), 'backlog');
    await qvn.api(`/sessions/${sessionId}/prompt`, { method: 'POST', body: { text: 'permiso' } });
    sessions.push(sessionId);
  }
  const asked = await waitUntil(() => {
    const reqs = got.filter((m) => m.type === 'permission_request');
    return reqs.length === 2 && reqs;
  }, 'two permission requests');
  const [a, b] = sessions.map((sid) => asked.find((m) => m.sessionId === sid).requestId);
  assert.deepEqual(
    [a, b],
    sessions.map((sid) => `${sid}~1`),
    'both agents asked with request id 1',
  );

  const cancel = { method: 'POST', body: { outcome: { outcome: 'cancelled' } } };
  await assert.rejects(
    qvn.api('/permissions/1', cancel),
    { message: 'permission ambigua: 1 está pendiente en 2 sesiones; indicá sessionId o key' },
    'a bare request id that two sessions share is refused, not guessed',
  );
  assert.deepEqual(
    await qvn.api('/permissions/' + encodeURIComponent(b), {
      method: 'POST',
      body: { outcome: { outcome: 'selected', optionId: 'reject' } },
    }),
    { ok: true },
  );
  const resolved = await waitUntil(() => got.find((m) => m.type === 'permission_resolved'), 'permission_resolved');
  assert.equal(resolved.sessionId, sessions[1]);
  assert.deepEqual(
    (await qvn.api('/permissions')).pending.map((p) => p.requestId),
    [a],
    'the first session still waits',
  );
  const bare = sessions[1].split('~')[1];
  await waitUntil(() => /permiso: reject/.test(agentText(agent.updates(bare))), "the second agent's reply");
  assert.equal(agentText(agent.updates(sessions[0].split('~')[1])), '', 'the first agent was not answered');
});
