import test from 'node:test';
import assert from 'node:assert/strict';
import { createQvn } from '../../web/transport/qvn.js';
import { isMissingMethod } from '../../web/transport/node-rpc.js';
import { splitSessionRef, splitPermRef } from '../../web/transport/refs.js';
import { fakeWindow, registry, collect, tick } from './helpers/fake-window.js';

// A node agent double that knows only the names the real node agent uses.
function agent(overrides = {}) {
  const methods = Object.assign(
    {
      'sessions.list': () => ({ sessions: [{ node: 'local', id: 's1', key: 'local~s1', title: 't', state: 'idle' }] }),
      'sessions.new': (p) => ({ node: 'local', sessionId: 'new1', key: 'local~new1', cwd: p.cwd }),
      'permissions.list': () => ({
        pending: [{ key: 'local~s1~7', node: 'local', sessionId: 's1', requestId: 7, params: {} }],
      }),
      'permissions.respond': () => ({ ok: true }),
      'meta.get': () => ({ meta: { 'local~s1': { pin: true } } }),
      'rules.applyGlobal': () => ({ ok: true }),
    },
    overrides,
  );
  return (req) => {
    const fn = methods[req.method];
    if (!fn) throw new Error('metodo desconocido: ' + req.method);
    return fn(req.params, req);
  };
}

async function twoNodes(opts = {}) {
  const a = agent(opts.a);
  const b = agent(opts.b);
  const fw = fakeWindow({ nodes: { a, b }, storage: registry({ id: 'a' }, { id: 'b' }) });
  const qvn = createQvn(fw.win);
  await qvn.ready;
  return { fw, qvn };
}

test('missing-method detection', () => {
  const cases = [
    ['metodo desconocido: sessions.create', true],
    ['Method not found', true],
    ['method_not_found', true],
    ['Unknown method foo', true],
    ['method unknown', true],
    ['NotImplemented', true],
    ['no implementado', true],
    ['operation unsupported', true],
    ['permission no encontrado', false],
    ['session not found', false],
    ['timeout esperando x (a)', false],
    ['xmetodo desconocido: y', false],
  ];
  for (const [text, want] of cases) assert.equal(isMissingMethod(text), want, text);
});

test('synonyms: create lands on sessions.new and meta on meta.get; other failures are not retried', async () => {
  const { fw, qvn } = await twoNodes({
    a: {
      'permissions.respond': () => {
        throw new Error('permission no encontrado');
      },
    },
  });
  const created = await qvn.api('/sessions', { method: 'POST', body: { node: 'a', cwd: '/w' } });
  assert.deepEqual(created, { node: 'local', sessionId: 'a~new1', key: 'a~new1', cwd: '/w' });
  assert.deepEqual(
    fw.sent.filter((s) => s.nodeId === 'a').map((s) => s.req.method),
    ['sessions.create', 'session.new', 'sessions.new'],
    'tries the synonyms in table order',
  );

  await assert.rejects(qvn.api('/permissions/a~s1~7', { method: 'POST', body: { outcome: {} } }), {
    message: 'permission no encontrado',
  });
  assert.equal(fw.sent.filter((s) => s.req.method.startsWith('permission')).length, 1, 'a real error ends the call');

  const ids = fw.sent.filter((s) => s.nodeId === 'a').map((s) => s.req.id);
  const prefix = String(ids[0]).replace(/1$/, '');
  assert.deepEqual(
    ids,
    ids.map((_, i) => prefix + (i + 1)),
    'request ids count from 1 per node behind one prefix',
  );
});

test('a reply to a request of an earlier page load is not taken for a request of this one', async () => {
  // The node connection outlives the page: what it answers late reaches the reloaded page.
  const held = [];
  const node = (req) => new Promise((resolve) => held.push({ req, resolve }));
  const heldFor = (sid) => held.find((h) => h.req.params.sessionId === sid);
  const loads = [];
  for (const sid of ['antes', 'despues']) {
    const fw = fakeWindow({ nodes: { a: node }, storage: registry({ id: 'a' }) });
    const qvn = createQvn(fw.win);
    await qvn.ready;
    const answer = qvn.api('/sessions/a~' + sid);
    answer.catch(() => {}); // the first load is gone before its answer comes
    await tick();
    loads.push({ fw, answer, req: heldFor(sid).req });
  }
  const [before, after] = loads;
  assert.notEqual(before.req.id, after.req.id, 'each load numbers its requests apart');
  after.fw.emit('node-msg', { nodeId: 'a', line: JSON.stringify({ id: before.req.id, result: { id: 'antes' } }) });
  heldFor('despues').resolve({ id: 'despues' });
  assert.deepEqual(await after.answer, { id: 'despues' });
  heldFor('antes').resolve({ id: 'antes' });
  await before.answer;
});

test('two nodes with the same internal target keep their own registry ids', async () => {
  const { fw, qvn } = await twoNodes();
  const { got } = collect(qvn);

  const { sessions } = await qvn.api('/sessions');
  assert.deepEqual(
    sessions.map((s) => [s.id, s.key, s.node, s._sid]),
    [
      ['a~s1', 'a~s1', 'a', 's1'],
      ['b~s1', 'b~s1', 'b', 's1'],
    ],
  );

  const { pending } = await qvn.api('/permissions');
  assert.deepEqual(
    pending.map((p) => [p.node, p.sessionId, p.key, p.requestId]),
    [
      ['a', 'a~s1', 'a~s1~7', 'a~s1~7'],
      ['b', 'b~s1', 'b~s1~7', 'b~s1~7'],
    ],
  );

  assert.deepEqual(await qvn.api('/meta'), { meta: { 'a~s1': { pin: true }, 'b~s1': { pin: true } } });

  await qvn.api('/permissions/b~s1~7', { method: 'POST', body: { outcome: { outcome: 'selected', optionId: 'ok' } } });
  const respond = fw.sent.find((s) => s.req.method === 'permissions.respond');
  assert.equal(respond.nodeId, 'b', 'the answer goes to the second node');
  assert.deepEqual(respond.req.params, {
    requestId: '7',
    sessionId: 's1',
    outcome: { outcome: 'selected', optionId: 'ok' },
  });

  // Events in the three accepted forms, from node b.
  const lines = [
    {
      event: 'permission_request',
      data: { node: 'local', sessionId: 's2', key: 'local~s2~9', requestId: 9, params: { x: 1 } },
    },
    { type: 'session_state', sessionId: 's2', state: 'idle' },
    { method: 'session_error', params: { error: 'x' } },
    {
      event: 'backlog',
      data: {
        node: 'local',
        sessionId: 's2',
        events: [],
        pendingPerms: [{ key: 'local~s2~9', requestId: 9, params: {} }],
      },
    },
    { event: 'sessions_changed', data: {} },
  ];
  for (const l of lines) fw.emit('node-msg', { nodeId: 'b', line: JSON.stringify(l) });
  fw.emit('node-msg', { nodeId: 'b', line: 'npm WARN something' });
  fw.emit('node-msg', { nodeId: 'b', line: '[1,2]' });
  assert.deepEqual(got, [
    {
      type: 'permission_request',
      node: 'b',
      sessionId: 'b~s2',
      key: 'local~s2~9',
      requestId: 'b~s2~9',
      params: { x: 1 },
    },
    { type: 'session_state', node: 'b', sessionId: 'b~s2', state: 'idle' },
    { type: 'session_error', node: 'b', error: 'x' },
    {
      type: 'backlog',
      node: 'b',
      sessionId: 'b~s2',
      events: [],
      pendingPerms: [{ key: 'local~s2~9', requestId: 'b~s2~9', params: {} }],
    },
    { type: 'sessions_changed', node: 'b' },
  ]);

  // Hints learnt from node b route bare references there.
  await qvn.api('/permissions/9', { method: 'POST', body: { outcome: {} } });
  assert.equal(fw.sent.filter((s) => s.req.method === 'permissions.respond').pop().nodeId, 'b');
  await qvn.api('/sessions/s2/cancel', { method: 'POST' }).catch(() => {});
  const cancel = fw.sent.find((s) => s.req.method === 'sessions.cancel');
  assert.deepEqual(
    [cancel.nodeId, cancel.req.method, cancel.req.params],
    ['b', 'sessions.cancel', { sessionId: 's2' }],
  );
});

test('reference splitting', () => {
  const hints = { s9: 'n2', 42: 'n3' };
  assert.deepEqual(splitSessionRef('a~s1', hints, 'first'), { node: 'a', sid: 's1' });
  assert.deepEqual(splitSessionRef('s9', hints, 'first'), { node: 'n2', sid: 's9' });
  assert.deepEqual(splitSessionRef('never-seen', hints, 'first'), { node: 'first', sid: 'never-seen' });
  assert.deepEqual(splitPermRef('a~s1~req~with~tildes', hints, 'first'), {
    node: 'a',
    sid: 's1',
    requestId: 'req~with~tildes',
  });
  assert.deepEqual(splitPermRef('42', hints, 'first'), { node: 'n3', sid: null, requestId: '42' });
  assert.deepEqual(splitPermRef('s1~5', hints, 'first'), { node: 'first', sid: null, requestId: 's1~5' });
});

test('paths: unknown endpoints, bare references and local rules storage', async () => {
  const boom = () => {
    throw new Error('EACCES');
  };
  const { fw, qvn } = await twoNodes({
    b: { 'rules.applyGlobal': boom, 'sessions.list': boom, 'permissions.list': boom, 'meta.get': boom },
  });
  assert.deepEqual(
    (await qvn.api('/sessions')).sessions.map((s) => s.id),
    ['a~s1'],
    'a failing node contributes nothing',
  );
  assert.equal(qvn._state('b').lastErr, 'EACCES');
  assert.deepEqual(
    (await qvn.api('/permissions')).pending.map((p) => p.node),
    ['a'],
  );
  assert.deepEqual(Object.keys((await qvn.api('/meta')).meta), ['a~s1']);
  for (const [method, path] of [
    ['GET', '/sessions/x/foo'],
    ['DELETE', '/sessions/x/prompt'],
    ['GET', '/sessions/a b'],
    ['PATCH', '/meta'],
  ]) {
    await assert.rejects(qvn.api(path, { method }), { message: 'sin endpoint para ' + method + ' ' + path });
  }

  fw.sent.length = 0;
  await qvn.api('/sessions/unseen/unload', { method: 'POST' }).catch(() => {});
  assert.equal(fw.sent[0].nodeId, 'a', 'a bare reference never seen goes to the first connected node');

  fw.sent.length = 0;
  assert.deepEqual(await qvn.api('/rules/global', { method: 'PUT', body: { text: 'be nice' } }), { ok: true });
  assert.equal(fw.sent.length, 0, 'storing the global rules touches no node');
  assert.equal(fw.win.localStorage.getItem('qvn_rules_global'), 'be nice');
  assert.deepEqual(await qvn.api('/rules/global'), { text: 'be nice' });

  const pushed = await qvn.api('/rules/global', { method: 'PUT', body: { text: 'g', push: true } });
  assert.deepEqual(pushed, {
    ok: true,
    pushed: [
      { node: 'a', ok: true },
      { node: 'b', ok: false, error: 'EACCES' },
    ],
  });
  assert.deepEqual(await qvn.api('/rules/push', { method: 'POST', body: { node: 'a' } }), {
    pushed: [{ node: 'a', ok: true }],
  });
  assert.deepEqual(
    fw.sent.filter((s) => s.req.method === 'rules.applyGlobal').map((s) => s.req.params.text),
    ['g', 'g', 'g'],
  );
});

test('node ends: own disconnect is quiet, an outside death fails waiting requests', async () => {
  const never = () => new Promise(() => {});
  const fw = fakeWindow({
    nodes: { a: agent({ 'sessions.get': never }), b: agent({ 'sessions.get': never }) },
    storage: registry({ id: 'a' }, { id: 'b' }),
  });
  const qvn = createQvn(fw.win);
  await qvn.ready;
  const { got } = collect(qvn);

  const waitingB = qvn.api('/sessions/b~s1');
  await tick();
  fw.emit('node-dead', { nodeId: 'b' });
  await assert.rejects(waitingB, { message: 'el proceso del nodo terminó' });
  assert.equal(qvn._state('b').status, 'dead');
  assert.deepEqual(got, [{ type: 'sessions_changed' }]);

  const waitingA = qvn.api('/sessions/a~s1');
  await tick();
  await qvn.nodes.disconnect('a');
  await assert.rejects(waitingA, { message: 'desconectado' });
  got.length = 0;
  fw.emit('node-dead', { nodeId: 'a' });
  assert.equal(qvn._state('a').status, 'off', 'the expected end changes nothing');
  assert.deepEqual(got, []);
  assert.deepEqual((await qvn.api('/sessions')).sessions, [], 'no connected node, no sessions');
});

test('request timeout and failed node_send', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const fw = fakeWindow({ nodes: { a: () => undefined }, storage: registry({ id: 'a' }) });
  fw.win.setTimeout = setTimeout; // the mocked one
  const qvn = createQvn(fw.win);
  await qvn.ready;
  const p = qvn.api('/sessions/a~s1/cancel', { method: 'POST' });
  await tick();
  t.mock.timers.tick(30000);
  await assert.rejects(p, { message: 'timeout esperando sessions.cancel (a)' });
  assert.equal(qvn._state('a').reqs.size, 0);

  await assert.rejects(qvn.api('/sessions/zz~s1'), { message: "nodo 'zz' no conectado" });
  assert.equal(qvn._state('zz').reqs.size, 0, 'the waiting record is removed');
});

test('embedded socket: opens after creation, backlog in the answer, failures as session_error', async () => {
  const subscribe = (p) => {
    if (p.sessionId === 's1') throw new Error('boom');
    return { ok: true, events: [{ sessionUpdate: 'x' }], pendingPerms: [{ requestId: 3, params: {} }] };
  };
  const fw = fakeWindow({ nodes: { a: agent({ 'sessions.subscribe': subscribe }) }, storage: registry({ id: 'a' }) });
  const qvn = createQvn(fw.win);
  await qvn.ready;
  const sock = qvn.createSocket('');
  let opened = 0;
  sock.onopen = () => opened++;
  const got = [];
  sock.onmessage = (e) => got.push(JSON.parse(e.data));
  await tick();
  assert.equal(opened, 1, 'a handler assigned right after createSocket is called');
  sock.send('not json');
  sock.send(JSON.stringify({ type: 'subscribe', sessionId: 'a~s1' }));
  await tick();
  await tick();
  assert.deepEqual(got, [{ type: 'session_error', node: 'a', sessionId: 'a~s1', error: 'boom' }]);
  sock.send(JSON.stringify({ type: 'subscribe', sessionId: 'a~s5' }));
  await tick();
  await tick();
  assert.deepEqual(got[1], {
    type: 'backlog',
    node: 'a',
    sessionId: 'a~s5',
    events: [{ sessionUpdate: 'x' }],
    pendingPerms: [{ requestId: 'a~s5~3', params: {} }],
  });
  sock.close();
  assert.equal(sock.readyState, 3);
  fw.emit('node-msg', { nodeId: 'a', line: '{"event":"sessions_changed","data":{}}' });
  assert.equal(got.length, 2, 'a closed socket gets nothing');
});

test('registry: ids, defaults, factory list and secrets kept out of storage', async () => {
  const realNow = Date.now;
  const fw = fakeWindow({ embedded: true });
  const qvn = createQvn(fw.win);
  await qvn.ready;
  const factory = qvn.nodes.list();
  assert.deepEqual(factory[0], {
    id: 'local',
    name: 'esta PC',
    kind: 'local',
    auto: true,
    cmd: 'node "/opt/quorvane/qvn-node.cjs"',
    status: 'ok',
    lastErr: '',
  });
  assert.equal(fw.calls[0].command, 'node_connect', 'the local node connects at load');
  assert.equal(
    fw.win.localStorage.getItem('qvn_nodes'),
    null,
    'the factory list is not stored until something changes',
  );

  try {
    Date.now = () => 1234567;
    const t36 = (1234567).toString(36);
    const cases = [
      [{ name: 'Máquina 2', ssh: 'u@h' }, 'm-quina-2'],
      [{ name: 'Casa', ssh: 'u@h' }, 'casa'],
      [{ name: 'Casa', ssh: 'u@h' }, 'casa-' + t36],
      [{ name: 'Casa', ssh: 'u@h' }, 'casa-' + (1234568).toString(36)],
      [{ ssh: 'root@10.0.0.1', kind: 'ssh' }, 'root-10-0-0-1'],
      [{ name: '¡¡¡' }, 'n' + t36],
      [{}, 'nodo'],
    ];
    for (const [partial, id] of cases) assert.equal(qvn.nodes.add(partial).id, id, JSON.stringify(partial));
  } finally {
    Date.now = realNow;
  }
  assert.throws(() => qvn.nodes.add({ name: 'x', kind: 'ssh' }), { message: 'falta el destino ssh (user@host)' });
  const ssh = qvn.nodes.add({ name: 'srv', kind: 'ssh', ssh: 'u@h', keyData: 'SECRET KEY' });
  assert.equal(ssh.cmd, 'qvn-node');
  assert.equal(qvn.nodes.list().find((n) => n.id === 'nodo').cmd, 'node node/qvn-node.js');
  assert.equal(ssh.name, 'srv');

  const stored = fw.win.localStorage.getItem('qvn_nodes');
  assert.ok(stored.includes('"srv"') && !stored.includes('SECRET'), 'key content is never stored');
  assert.ok(!JSON.stringify(qvn.nodes.list()).includes('SECRET'), 'nor listed');

  qvn.nodes.update('srv', { port: 22, name: 'S' });
  qvn.nodes.update('srv', { port: undefined });
  qvn.nodes.update('nope', { name: 'x' });
  assert.deepEqual(qvn.nodes.list().find((n) => n.id === 'srv').port, undefined);
  assert.equal(qvn.nodeLabel('srv'), 'S');
  assert.equal(qvn.nodeLabel('ghost'), 'ghost');

  qvn.nodes.remove('local');
  assert.deepEqual(fw.calls.at(-1), { command: 'node_disconnect', args: { nodeId: 'local' } });
  assert.ok(!qvn.nodes.list().some((n) => n.id === 'local'));
});

test('connect: ssh goes through the daemon, provisioning once when the first try fails', async () => {
  let connects = 0;
  const outcomes = [];
  const fw = fakeWindow({
    storage: {
      qvn_nodes: JSON.stringify([
        { id: 's', kind: 'ssh', ssh: 'u@h', key: '/k', cmd: 'qvn-node' },
        { id: 'p', kind: 'ssh', ssh: 'u@h2' },
      ]),
    },
    hostCommands: {
      node_connect: (a) => {
        connects++;
        const o = outcomes.shift();
        if (o) throw o;
        return a.nodeSpec.id;
      },
      node_provision: () => ({ port: 7901, pid: 42 }),
    },
  });
  const qvn = createQvn(fw.win);
  await qvn.ready;
  const seen = [];
  qvn.onNodesChanged(() => {
    throw new Error('listener failure');
  });
  qvn.onNodesChanged(() => seen.push(qvn._state('s').status));

  const first = qvn.nodes.connect('s');
  await qvn.nodes.connect('s'); // already connecting: nothing
  await first;
  assert.equal(connects, 1);
  assert.deepEqual(fw.calls.find((c) => c.command === 'node_connect').args, {
    nodeSpec: { id: 's', ssh: 'u@h', key: '/k', kind: 'sshfwd' },
  });
  const s = qvn.nodes.list().find((n) => n.id === 's');
  assert.equal(s.kind, 'sshfwd');
  assert.equal(s.port, 7901);
  assert.ok(JSON.parse(fw.win.localStorage.getItem('qvn_nodes')).some((n) => n.id === 's' && n.kind === 'sshfwd'));
  assert.deepEqual(seen, ['connecting', 'ok'], 'listeners run past a failing one');

  outcomes.push('no tunnel', 'ssh: connect refused');
  const lastErrs = [];
  qvn.onNodesChanged(() => lastErrs.push(qvn._state('p').lastErr));
  await assert.rejects(qvn.nodes.connect('p'), { message: 'ssh: connect refused' });
  assert.ok(lastErrs.includes('instalando daemon…'));
  assert.equal(qvn._state('p').status, 'dead');
  assert.equal(qvn._state('p').lastErr, 'ssh: connect refused');
  assert.deepEqual(fw.calls.find((c) => c.command === 'node_provision').args, {
    nodeSpec: { id: 'p', ssh: 'u@h2', port: 7901 },
  });
  assert.equal(qvn.nodes.list().find((n) => n.id === 'p').kind, 'ssh', 'a failed connection does not change the kind');
  await assert.rejects(qvn.nodes.provision('nope'), { message: 'nodo desconocido' });
});

test('without the host bridge: web mode, host commands fail and nothing connects', async () => {
  const fw = fakeWindow({ embedded: false });
  const qvn = createQvn(fw.win);
  assert.equal(qvn.embedded(), false);
  await assert.rejects(qvn.updateInstall(), { message: 'invoke no disponible' });
  await assert.rejects(qvn.nodes.connect('local'), { message: 'invoke no disponible' });
});
