'use strict';
// The cap on live sessions per target, against a real node agent whose target runs the scripted
// agent with maxLive 2: the idle session used least recently makes room, busy ones never do.
const test = require('node:test');
const assert = require('node:assert/strict');
const { sessionNode, simTarget } = require('./support/session-kit');
const { maxLiveOf } = require('../../node/live-cap');

test('maxLive of a target: a positive integer, else 8', () => {
  const cases = [
    [{}, 8],
    [{ maxLive: 3 }, 3],
    [{ maxLive: 0 }, 8],
    [{ maxLive: -1 }, 8],
    [{ maxLive: 2.5 }, 8],
    [{ maxLive: '4' }, 8],
  ];
  for (const [target, want] of cases) assert.equal(maxLiveOf(target), want, JSON.stringify(target));
});

test('a third live session unloads the least recently used idle one; all busy refuses in Spanish', async (t) => {
  const a = await sessionNode(t, { targets: [simTarget('local', { maxLive: 2 })] });
  const liveCount = async () => (await a.call('nodes.list')).nodes[0].sessions;
  const state = (sid, st, from = 0) => a.event('session_state', (d) => d.sessionId === sid && d.state === st, from);

  const s1 = (await a.call('sessions.new', { cwd: a.dir })).sessionId;
  const s2 = (await a.call('sessions.new', { cwd: a.dir })).sessionId;
  // s1 is used after s2 was created: s2 is now the idle one used least recently.
  let mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId: s1, text: 'say hola' });
  await a.turnEnd(s1, mark);

  mark = a.messages.length;
  const s3 = (await a.call('sessions.new', { cwd: a.dir })).sessionId;
  await state(s2, 'offline', mark);
  assert.equal(await liveCount(), 2, 'still two agent processes after the third came live');
  assert.equal((await a.call('sessions.get', { sessionId: s1 })).live, true, 's1, used more recently, stays live');

  // Both live sessions busy: nothing may go.
  mark = a.messages.length;
  const busyFrom = mark;
  await a.call('sessions.prompt', { sessionId: s1, text: 'sleep 60000' });
  await a.call('sessions.prompt', { sessionId: s3, text: 'sleep 60000' });
  await state(s1, 'running', mark);
  await state(s3, 'running', mark);
  const refused = await a.request('sessions.new', { cwd: a.dir });
  assert.match(refused.error && refused.error.message, /^ya hay 2 sesiones vivas en 'local' y todas están trabajando/);

  // Bringing an offline session live is refused too, and the subscriber hears why.
  mark = a.messages.length;
  await a.call('sessions.subscribe', { sessionId: s2 });
  const err = await a.event('session_error', (d) => d.sessionId === s2, mark);
  assert.match(err.error, /^no se pudo cargar la sesión: ya hay 2 sesiones vivas/);
  assert.equal(await liveCount(), 2);

  // Once s1 is idle again it is the one that makes room for s2.
  await a.call('sessions.cancel', { sessionId: s1 });
  await a.turnEnd(s1, busyFrom);
  mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId: s2, text: 'say de vuelta' });
  await a.turnEnd(s2, mark);
  await state(s1, 'offline', mark);
  assert.equal((await a.call('sessions.get', { sessionId: s3 })).live, true, 'the busy s3 was left alone');
  assert.equal(await liveCount(), 2);
});
