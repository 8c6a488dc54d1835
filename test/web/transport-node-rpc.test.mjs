// Node RPC of the page: synonyms learnt per node, response matching and the failure texts.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createNodeRpc, isMissingMethod } from '../../web/transport/node-rpc.js';

/** A node RPC whose node_send lands in `answer(request)`: a result, an error response ({error}),
 *  a thrown send failure, or undefined for silence. Responses come back through takeResponse. */
function wired(answer) {
  const sent = [];
  const nodeRpc = createNodeRpc({
    timers: { setTimeout, clearTimeout },
    invoke: async (command, { nodeId, line }) => {
      const req = JSON.parse(line);
      sent.push({ nodeId, method: req.method, id: req.id });
      const reply = answer(req, nodeId);
      if (reply === undefined) return null;
      setImmediate(() => nodeRpc.takeResponse(nodeId, Object.assign({ id: req.id }, reply)));
      return null;
    },
  });
  return { nodeRpc, sent };
}

const knows =
  (...names) =>
  (req) =>
    names.includes(req.method)
      ? { result: { ok: req.method } }
      : { error: { message: 'metodo desconocido: ' + req.method } };

test('a node answers one synonym: later calls go straight to it, per node and per asked name', async () => {
  const { nodeRpc, sent } = wired((req, nodeId) =>
    nodeId === 'old' ? knows('session.new')(req) : knows('sessions.new', 'meta.get')(req),
  );
  for (let i = 0; i < 3; i++) assert.deepEqual(await nodeRpc.rpc('pc', 'sessions.create', {}), { ok: 'sessions.new' });
  assert.deepEqual(
    sent.map((s) => s.method),
    ['sessions.create', 'session.new', 'sessions.new', 'sessions.new', 'sessions.new'],
    'after the first create each costs one round trip',
  );
  assert.deepEqual(await nodeRpc.rpc('old', 'sessions.create', {}), { ok: 'session.new' });
  assert.equal(sent.filter((s) => s.nodeId === 'old').length, 2, 'another node learns its own name');
  sent.length = 0;
  await nodeRpc.rpc('pc', 'meta.list', {});
  await nodeRpc.rpc('pc', 'meta.list', {});
  assert.deepEqual(
    sent.map((s) => s.method),
    ['meta.list', 'meta.get', 'meta.get'],
  );
});

test('a learnt name that goes missing falls back to the table order; only node answers teach', async (t) => {
  let names = ['sessions.new'];
  const { nodeRpc, sent } = wired((req) => {
    if (req.method === 'sessions.get') return { error: 'session not found' };
    if (req.method === 'sessions.cancel') return undefined;
    return knows(...names)(req);
  });
  await nodeRpc.rpc('pc', 'sessions.create', {});
  names = ['session.new']; // the node agent was replaced by another version
  sent.length = 0;
  assert.deepEqual(await nodeRpc.rpc('pc', 'sessions.create', {}), { ok: 'session.new' });
  assert.deepEqual(
    sent.map((s) => s.method),
    ['sessions.new', 'sessions.create', 'session.new'],
  );
  assert.equal(nodeRpc.get('pc').methods.get('sessions.create'), 'session.new');

  await assert.rejects(nodeRpc.rpc('pc', 'sessions.get', {}), { message: 'session not found' });
  assert.equal(
    nodeRpc.get('pc').methods.get('sessions.get'),
    'sessions.get',
    'a real error from the node proves the method exists',
  );

  t.mock.timers.enable({ apis: ['setTimeout'] });
  const waiting = nodeRpc.rpc('pc', 'sessions.cancel', {}, 30000);
  await new Promise((r) => setImmediate(r));
  t.mock.timers.tick(30000);
  await assert.rejects(waiting, { message: 'timeout esperando sessions.cancel (pc)' });
  assert.equal(nodeRpc.get('pc').methods.has('sessions.cancel'), false, 'a timeout teaches nothing');
  assert.equal(nodeRpc.get('pc').reqs.size, 0);
});

test('responses: error forms, unknown ids, failed sends and failing the waiting callers', async () => {
  const errors = [
    [{ error: 'texto' }, 'texto'],
    [{ error: { message: 'con mensaje' } }, 'con mensaje'],
    [{ error: { code: 7 } }, '{"code":7}'],
  ];
  for (const [reply, message] of errors) {
    const { nodeRpc } = wired(() => reply);
    await assert.rejects(nodeRpc.call('pc', 'x', {}), { message }, JSON.stringify(reply));
  }
  const { nodeRpc } = wired(() => ({ result: null, error: null }));
  assert.equal(await nodeRpc.call('pc', 'x'), null, 'a null error is no error');
  assert.equal(nodeRpc.takeResponse('pc', { id: 99, result: 1 }), true, 'a response nobody waits for is consumed');
  assert.equal(nodeRpc.takeResponse('pc', { id: null, result: 1 }), false, 'a null id is no response');
  assert.equal(
    nodeRpc.takeResponse('pc', { id: 3, event: 'x' }),
    false,
    'neither is an object without result or error',
  );

  const refusing = createNodeRpc({
    timers: { setTimeout, clearTimeout },
    invoke: () => Promise.reject(new Error("nodo 'pc' no conectado")),
  });
  await assert.rejects(refusing.rpc('pc', 'sessions.list', {}), { message: "nodo 'pc' no conectado" });
  assert.equal(refusing.get('pc').reqs.size, 0);

  const silent = wired(() => undefined).nodeRpc;
  const a = silent.call('pc', 'x');
  const b = silent.call('pc', 'y');
  silent.failWaiting('pc', 'desconectado');
  await assert.rejects(a, { message: 'desconectado' });
  await assert.rejects(b, { message: 'desconectado' });
});

test('missing-method detection', () => {
  const cases = [
    ['metodo desconocido: sessions.create', true],
    ['Method not found', true],
    ['unsupported', true],
    ['permission no encontrado', false],
    ['permission ambigua: 1 está pendiente en 2 sesiones; indicá sessionId o key', false],
  ];
  for (const [text, want] of cases) assert.equal(isMissingMethod(text), want, text);
});
