// The host's script bridge as the page sees it: every failure an Error with one message text.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createHostBridge } from '../../web/transport/host-bridge.js';

test('invoke: results pass, every kind of failure becomes an Error with its text', async () => {
  const host = {
    info: { platform: 'linux' },
    invoke(command, args) {
      if (command === 'ok') return { echoed: args };
      if (command === 'throws') throw 'nodo no conectado';
      if (command === 'rejects') return Promise.reject({ message: 'sin permiso' });
      return Promise.reject({ code: 3 });
    },
    listen: () => Promise.resolve(() => {}),
  };
  const bridge = createHostBridge({ __QVN_HOST__: host });
  assert.equal(bridge.embedded, true);
  assert.deepEqual(bridge.info, { platform: 'linux' });
  assert.deepEqual(await bridge.invoke('ok'), { echoed: {} }, 'a missing argument object is sent as {}');
  for (const [command, message] of [
    ['throws', 'nodo no conectado'],
    ['rejects', 'sin permiso'],
    ['other', '{"code":3}'],
  ]) {
    const err = await bridge.invoke(command).then(
      () => null,
      (e) => e,
    );
    assert.ok(err instanceof Error, command);
    assert.equal(err.message, message, command);
  }
});

test('without the bridge, or with a broken one: no invocation, listening does nothing', async () => {
  const cases = [
    ['no bridge', {}],
    [
      'no invoke',
      {
        __QVN_HOST__: {
          listen: () => {
            throw new Error('x');
          },
        },
      },
    ],
    ['info not an object', { __QVN_HOST__: { info: 'x' } }],
  ];
  for (const [what, win] of cases) {
    const bridge = createHostBridge(win);
    assert.equal(bridge.embedded, false, what);
    assert.deepEqual(bridge.info, {}, what);
    await assert.rejects(bridge.invoke('notify', {}), { message: 'invoke no disponible' }, what);
    assert.equal(typeof (await bridge.listen('node-msg', () => {})), 'function', what);
  }
});
