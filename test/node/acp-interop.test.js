'use strict';
// Both ends of our ACP use against the official TypeScript SDK: the SDK's client side drives the
// scripted agent, and the node agent (whole, and its AcpConnection alone) drives an agent built on
// the SDK's agent side.
// The SDK parses every message with its schemas, and its parsers repair or drop what they do not
// know, so each test compares what arrived with what was sent: any difference is invalid ACP.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Readable } = require('node:stream');
const { SIM_AGENT } = require('../harness/acp-line-client.js');
const { AcpConnection } = require('../../daemon/acp');
const { startAgent: startNodeAgent, waitUntil } = require('./support/node-agent.js');

const SDK_AGENT = path.join(__dirname, '..', 'harness', 'acp-sdk-agent.mjs');
const text = (t) => [{ type: 'text', text: t }];

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'acp-interop-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Deep equality that allows the parser's added defaults: every value of `sent` must be in `got`
// unchanged, and no array may gain or lose items.
function assertKept(got, sent, where) {
  if (sent === null || typeof sent !== 'object') {
    assert.equal(got, sent, where);
    return;
  }
  assert.equal(Array.isArray(got), Array.isArray(sent), `${where}: same shape`);
  if (Array.isArray(sent)) assert.equal(got.length, sent.length, `${where}: same length`);
  for (const key of Object.keys(sent)) {
    assert.ok(got !== null && typeof got === 'object' && key in got, `${where}.${key} kept`);
    assertKept(got[key], sent[key], `${where}.${key}`);
  }
}

function lines(chunks) {
  return Buffer.concat(chunks)
    .toString('utf8')
    .split('\n')
    .filter((l) => l.trim())
    .map((l) => JSON.parse(l));
}

// Starts sim-agent and an SDK client on its stdio; records the raw lines in both directions.
async function sdkClientOnSimAgent(t, dir, handlers) {
  const acp = await import('@agentclientprotocol/sdk');
  const proc = spawn(process.execPath, [SIM_AGENT], {
    env: { ...process.env, SIM_AGENT_DIR: dir },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  t.after(() => proc.exitCode === null && proc.kill('SIGKILL'));
  const fromAgent = [];
  const toAgent = [];
  proc.stdout.on('data', (d) => fromAgent.push(d));
  const output = new WritableStream({
    write(chunk) {
      toAgent.push(Buffer.from(chunk));
      return new Promise((resolve, reject) => proc.stdin.write(chunk, (err) => (err ? reject(err) : resolve())));
    },
  });
  const delivered = [];
  const app = acp
    .client({ name: 'interop' })
    .onNotification(acp.methods.client.session.update, ({ params }) => {
      delivered.push(params);
    })
    .onRequest(acp.methods.client.session.requestPermission, (ctx) => {
      delivered.push({ permission: ctx.params });
      return handlers.permission(ctx.params);
    });
  const stream = acp.ndJsonStream(output, Readable.toWeb(proc.stdout));
  return { acp, app, stream, delivered, fromAgent: () => lines(fromAgent), toAgent: () => lines(toAgent), proc };
}

test('the SDK client side accepts everything the scripted agent sends', async (t) => {
  const dir = tempDir(t);
  const run = await sdkClientOnSimAgent(t, dir, {
    permission: (params) => ({ outcome: { outcome: 'selected', optionId: params.options[0].optionId } }),
  });
  const { acp } = run;
  const results = {};
  await run.app.connectWith(run.stream, async (ctx) => {
    results.initialize = await ctx.request(acp.methods.agent.initialize, {
      protocolVersion: acp.PROTOCOL_VERSION,
      clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
      clientInfo: { name: 'interop', version: '1' },
    });
    results.new = await ctx.request(acp.methods.agent.session.new, { cwd: '/srv/app', mcpServers: [] });
    const sessionId = results.new.sessionId;
    results.prompt = await ctx.request(acp.methods.agent.session.prompt, { sessionId, prompt: text('hola') });
    results.scripted = await ctx.request(acp.methods.agent.session.prompt, {
      sessionId,
      prompt: text('think permiso tool tools 2 plan mode plan title "Sesión nueva" chunks 3 long 300'),
    });
    results.setMode = await ctx.request(acp.methods.agent.session.setMode, { sessionId, modeId: 'auto' });
    results.setConfig = await ctx.request(acp.methods.agent.session.setConfigOption, {
      sessionId,
      configId: 'model',
      value: 'sim-preciso',
    });
    results.list = await ctx.request(acp.methods.agent.session.list, {});
    results.close = await ctx.request(acp.methods.agent.session.close, { sessionId });
    results.load = await ctx.request(acp.methods.agent.session.load, { sessionId, cwd: '/srv/app', mcpServers: [] });
    results.delete = await ctx.request(acp.methods.agent.session.delete, { sessionId });
  });

  assert.equal(results.initialize.agentCapabilities.loadSession, true);
  assert.deepEqual(Object.keys(results.initialize.agentCapabilities.sessionCapabilities).sort(), [
    'close',
    'delete',
    'list',
  ]);
  assert.equal(results.prompt.stopReason, 'end_turn');
  assert.equal(results.scripted.stopReason, 'end_turn');
  assert.equal(results.list.sessions.length, 1);
  assert.equal(results.list.sessions[0].title, 'Sesión nueva');

  // Every response, as the SDK returned it, keeps all of the raw response line, including the
  // `modes` of the set_mode answer that the node agent stores.
  const sent = new Map(
    run
      .toAgent()
      .filter((m) => m.method && m.id !== undefined)
      .map((m) => [m.id, m.method]),
  );
  const raw = run.fromAgent();
  const rawResults = new Map(raw.filter((m) => !m.method && m.id !== undefined).map((m) => [sent.get(m.id), m.result]));
  const byMethod = {
    initialize: 'initialize',
    new: 'session/new',
    prompt: 'session/prompt',
    setMode: 'session/set_mode',
    setConfig: 'session/set_config_option',
    list: 'session/list',
    close: 'session/close',
    load: 'session/load',
    delete: 'session/delete',
  };
  for (const [name, method] of Object.entries(byMethod)) {
    if (method === 'session/prompt') continue; // two prompts share the method; stopReason checked above
    assertKept(results[name], rawResults.get(method), method);
  }

  // Every notification and agent request arrived, in order, exactly as sent.
  const rawUpdates = raw.filter((m) => m.method === 'session/update').map((m) => m.params);
  const rawAsks = raw.filter((m) => m.method === 'session/request_permission').map((m) => ({ permission: m.params }));
  const expectedDelivery = raw
    .filter((m) => m.method)
    .map((m) => (m.method === 'session/update' ? m.params : { permission: m.params }));
  assertKept(run.delivered, expectedDelivery, 'delivered');
  assert.equal(rawAsks.length, 1);
  const kindsSeen = new Set(rawUpdates.map((p) => p.update.sessionUpdate));
  for (const kind of [
    'user_message_chunk',
    'agent_message_chunk',
    'agent_thought_chunk',
    'tool_call',
    'tool_call_update',
    'plan',
    'available_commands_update',
    'current_mode_update',
    'session_info_update',
  ]) {
    assert.ok(kindsSeen.has(kind), `exercised ${kind}`);
  }
  // The SDK answered the permission with the outcome the handler chose.
  const answer = run
    .toAgent()
    .find((m) => m.id === raw.find((x) => x.method === 'session/request_permission').id && m.result);
  assert.deepEqual(answer.result, { outcome: { outcome: 'selected', optionId: 'allow' } });
});

test('the SDK client side sees a cancelled turn end with stopReason cancelled', async (t) => {
  const dir = tempDir(t);
  const run = await sdkClientOnSimAgent(t, dir, { permission: () => new Promise(() => {}) });
  const { acp } = run;
  await run.app.connectWith(run.stream, async (ctx) => {
    await ctx.request(acp.methods.agent.initialize, { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
    const { sessionId } = await ctx.request(acp.methods.agent.session.new, { cwd: '/', mcpServers: [] });
    const turn = ctx.request(acp.methods.agent.session.prompt, { sessionId, prompt: text('permiso') });
    while (!run.delivered.some((d) => d.permission)) await new Promise((r) => setImmediate(r));
    await ctx.notify(acp.methods.agent.session.cancel, { sessionId });
    assert.deepEqual(await turn, { stopReason: 'cancelled' });
  });
});

// --- AcpConnection against the SDK's agent side ---------------------------------------------------

function startSdkAgent(t, dir) {
  const log = path.join(dir, 'received.jsonl');
  const conn = new AcpConnection({ id: 'local', transport: 'local', cmd: [process.execPath, SDK_AGENT] });
  process.env.SDK_AGENT_LOG = log; // inherited by the child only; removed below
  conn.start();
  delete process.env.SDK_AGENT_LOG;
  const notes = [];
  conn.on('notification', (msg) => notes.push(msg));
  const exited = new Promise((resolve) => conn.on('exit', (code) => resolve(code)));
  t.after(() => conn.kill());
  const received = () => (fs.existsSync(log) ? lines([fs.readFileSync(log)]) : []);
  return { conn, notes, exited, received };
}

test('what the node agent sends to its agent processes is ACP the SDK accepts unchanged', async (t) => {
  const dir = tempDir(t);
  const log = path.join(dir, 'received.jsonl');
  const a = await startNodeAgent(t, {
    config: { node: { id: 'n1' }, targets: [{ id: 'local', transport: 'local', cmd: [process.execPath, SDK_AGENT] }] },
    env: { SDK_AGENT_LOG: log },
  });
  await a.ready;
  const call = async (method, params) => {
    const r = await a.request(method, params);
    if (r.error) throw new Error(`${method}: ${r.error.message}`);
    return r.result;
  };
  const after = (mark, pred) => a.waitFor((m, i) => i >= mark && pred(m), 'event');
  const state = (s) => (m) => m.event === 'session_state' && m.data.state === s;

  const { key, sessionId } = await call('sessions.new', { cwd: '/srv' });
  assert.equal(sessionId, 'sdk-session-1');
  await call('sessions.subscribe', { sessionId: key });

  let mark = a.messages.length;
  await call('sessions.prompt', { sessionId: key, text: 'permiso' });
  const ask = await after(mark, (m) => m.event === 'permission_request');
  await call('permissions.respond', {
    requestId: ask.data.requestId,
    outcome: { outcome: 'selected', optionId: 'ok' },
  });
  await after(mark, state('idle'));

  mark = a.messages.length;
  const image = { type: 'image', mimeType: 'image/png', data: 'iVBORw0KGgo=' };
  await call('sessions.prompt', { sessionId: key, blocks: [{ type: 'text', text: 'sleep' }, image] });
  await after(
    mark,
    (m) => m.event === 'session_update' && m.data.update.content && /sleep/.test(m.data.update.content.text),
  );
  await call('sessions.cancel', { sessionId: key });
  await after(mark, state('idle'));

  assert.equal(
    (await call('sessions.config', { sessionId: key, configId: 'model', value: 'b' })).configOptions[0].currentValue,
    'b',
  );
  await call('sessions.mode', { sessionId: key, modeId: 'plan' });
  const item = (await call('sessions.list')).sessions.find((s) => s.id === sessionId);
  assert.deepEqual(
    [item.title, item.createdAt, item.locked, item.state],
    ['uno', '2026-01-01T00:00:00Z', false, 'idle'],
    'live here, so not locked',
  );
  await call('sessions.unload', { sessionId: key });
  mark = a.messages.length;
  await call('sessions.subscribe', { sessionId: key });
  await after(
    mark,
    (m) => m.event === 'session_update' && m.data.update.content && m.data.update.content.text === 'replayed',
  );
  await after(mark, state('idle'));
  await call('sessions.delete', { sessionId: key });
  assert.ok(!a.messages.some((m) => m.event === 'session_error'), 'no request failed');

  const init = {
    protocolVersion: 1,
    clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
    clientInfo: { name: 'qvn-node' },
  };
  const expected = {
    'session/new': [{ cwd: '/srv', mcpServers: [] }],
    'session/prompt': [
      { sessionId, prompt: text('permiso') },
      { sessionId, prompt: [{ type: 'text', text: 'sleep' }, image] },
    ],
    'permission-answer': [{ outcome: { outcome: 'selected', optionId: 'ok' } }],
    'session/cancel': [{ sessionId }],
    'session/set_config_option': [{ sessionId, configId: 'model', value: 'b' }],
    'session/set_mode': [{ sessionId, modeId: 'plan' }],
    'session/list': [{}],
    'session/close': [{ sessionId }, { sessionId }],
    'session/load': [{ sessionId, cwd: '/srv', mcpServers: [] }],
    'session/delete': [{ sessionId }],
  };
  const received = lines([fs.readFileSync(log)]);
  for (const [method, params] of Object.entries(expected)) {
    const got = received.filter((r) => r.method === method).map((r) => r.params);
    if (method === 'session/list') got.splice(1); // the periodic catalog check may ask again
    assertKept(got, params, method);
  }
  // Every agent process (control, the first session process, the one that loaded) began with initialize.
  const pids = [...new Set(received.map((r) => r.pid))];
  assert.ok(pids.length >= 3, 'control and two session processes');
  for (const pid of pids) {
    const first = received.find((r) => r.pid === pid);
    assert.equal(first.method, 'initialize', `process ${pid} starts with initialize`);
    assertKept(first.params, init, 'initialize');
  }
});

test('AcpConnection answers an SDK permission request and cancels a turn the SDK way', async (t) => {
  const dir = tempDir(t);
  const { conn, notes, received, exited } = startSdkAgent(t, dir);
  await conn.request('initialize', {
    protocolVersion: 1,
    clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
  });
  await conn.request('session/new', { cwd: '/', mcpServers: [] });

  const outcomes = [
    [{ outcome: 'selected', optionId: 'no' }, 'end_turn'],
    [{ outcome: 'cancelled' }, 'cancelled'],
  ];
  for (const [outcome, stop] of outcomes) {
    const turn = conn.request('session/prompt', { sessionId: 'sdk-session-1', prompt: text('permiso') });
    const ask = await waitUntil(
      () => notes.find((n) => n.method === 'session/request_permission' && !n.answered),
      'a permission request',
    );
    ask.answered = true;
    assert.equal(typeof ask.id, 'number', 'an agent request keeps its id');
    conn.respond(ask.id, { outcome });
    assert.deepEqual(await turn, { stopReason: stop });
    assertKept(
      received()
        .filter((r) => r.method === 'permission-answer')
        .pop().params,
      { outcome },
      'permission answer',
    );
  }

  const sleeping = conn.request('session/prompt', { sessionId: 'sdk-session-1', prompt: text('sleep') });
  await waitUntil(
    () => notes.some((n) => n.params.update && n.params.update.content.text === 'eco: sleep'),
    'the sleeping turn to begin',
  );
  conn.notify('session/cancel', { sessionId: 'sdk-session-1' });
  assert.deepEqual(await sleeping, { stopReason: 'cancelled' });
  assertKept(received().pop(), { method: 'session/cancel', params: { sessionId: 'sdk-session-1' } }, 'cancel');

  // The SDK's own errors come back as the request's failure text.
  await assert.rejects(conn.request('session/set_mode', { sessionId: 'sdk-session-1' }, 20000), /Invalid params/);
  await assert.rejects(conn.request('session/resume', { sessionId: 'x', cwd: '/' }, 20000), /Method not found/);
  conn.kill();
  await exited;
  assert.throws(() => conn.notify('session/cancel', { sessionId: 'sdk-session-1' }), /connection dead/);
});
