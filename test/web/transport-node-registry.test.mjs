// The node registry beyond the basics of transport.test.mjs: storage that fails, removal while
// connecting, and a reconnection that learns the node's method names again.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createQvn } from '../../web/transport/qvn.js';
import { createStorage } from '../../web/transport/storage.js';
import { fakeWindow, registry } from './helpers/fake-window.js';

test('storage that refuses every access: the registry lives on in memory', async () => {
  const broken = {
    getItem() {
      throw new Error('SecurityError');
    },
    setItem() {
      throw new Error('QuotaExceeded');
    },
    removeItem() {
      throw new Error('x');
    },
  };
  const storage = createStorage({ localStorage: broken });
  assert.equal(storage.read('k'), null);
  storage.write('k', 'v');
  storage.write('k', null);
  assert.equal(createStorage({}).read('k'), null, 'no storage at all');

  const fw = fakeWindow({ embedded: false });
  fw.win.localStorage = broken;
  const qvn = createQvn(fw.win);
  assert.deepEqual(
    qvn.nodes.list().map((n) => n.id),
    ['local', 'servidor'],
    'the factory list',
  );
  qvn.nodes.add({ name: 'otra' });
  assert.deepEqual(
    qvn.nodes.list().map((n) => n.id),
    ['local', 'servidor', 'otra'],
  );
});

test('removing a node while it connects: the late success changes nothing', async () => {
  let finish;
  const fw = fakeWindow({
    storage: registry({ id: 'a', auto: false }),
    hostCommands: { node_connect: () => new Promise((r) => (finish = r)) },
  });
  const qvn = createQvn(fw.win);
  await qvn.ready;
  const connecting = qvn.nodes.connect('a');
  await new Promise((r) => setImmediate(r));
  qvn.nodes.remove('a');
  assert.deepEqual(fw.calls.at(-1), { command: 'node_disconnect', args: { nodeId: 'a' } });
  finish('a');
  await connecting;
  assert.deepEqual(qvn.nodes.list(), []);
  assert.equal(qvn._state('a').status, 'off', 'a fresh record: the removed one is gone');
});

test('a reconnected node learns its method names again', async () => {
  let names = ['sessions.new'];
  const answer = (req) => {
    if (!names.includes(req.method)) throw new Error('metodo desconocido: ' + req.method);
    return { sessionId: 'x' };
  };
  const fw = fakeWindow({ nodes: { a: answer }, storage: registry({ id: 'a' }) });
  const qvn = createQvn(fw.win);
  await qvn.ready;
  await qvn.api('/sessions', { method: 'POST', body: {} });
  await qvn.nodes.disconnect('a');
  names = ['session.new'];
  await qvn.nodes.connect('a');
  fw.sent.length = 0;
  await qvn.api('/sessions', { method: 'POST', body: {} });
  assert.deepEqual(
    fw.sent.map((s) => s.req.method),
    ['sessions.create', 'session.new'],
    'the table order again, not the old name first',
  );
});
