'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { startAgent, LineClient, SIM_AGENT } = require('../harness/acp-line-client.js');
const { startSshd } = require('../harness/sshd.js');

const NS = 'cognition.ai';
const text = (t) => [{ type: 'text', text: t }];
const kinds = (updates) => updates.map((u) => u.sessionUpdate);

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sim-agent-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function agentWithSession(t, dir) {
  const c = startAgent({ SIM_AGENT_DIR: dir });
  t.after(() => c.kill());
  await c.call('initialize', { protocolVersion: 1, clientCapabilities: {} });
  const created = await c.call('session/new', { cwd: '/work/demo', mcpServers: [] });
  return { c, id: created.sessionId, created };
}

test('a session lives on across processes: list, load replay, transcript, delete', async (t) => {
  const dir = tempDir(t);
  const { c, id, created } = await agentWithSession(t, dir);
  assert.match(id, /^[A-Za-z0-9_-]+$/, 'session id is a safe file name');
  assert.equal(created.modes.currentModeId, 'default');
  assert.ok(created.modes.availableModes.some((m) => m.id === 'plan'));
  assert.equal(created.configOptions[0].id, 'model');

  const image = { type: 'image', mimeType: 'image/png', data: 'iVBORw0KGgo=' };
  const first = await c.call('session/prompt', { sessionId: id, prompt: [...text('hola mundo'), image] });
  assert.deepEqual(first, { stopReason: 'end_turn' });
  const live = c.updates(id);
  assert.match(
    live
      .filter((u) => u.sessionUpdate === 'agent_message_chunk')
      .map((u) => u.content.text)
      .join(''),
    /^Recibí tu mensaje con 1 imagen\(es\): \*\*hola mundo\*\*/,
  );
  for (const kind of [
    'user_message_chunk',
    'agent_thought_chunk',
    'agent_message_chunk',
    'tool_call',
    'tool_call_update',
    'plan',
  ]) {
    assert.ok(kinds(live).includes(kind), `default turn has ${kind}`);
  }
  assert.ok(
    live.every((u) => !Number.isNaN(Date.parse(u._meta[`${NS}/timestamp`]))),
    'every update is timestamped',
  );
  const diff = live.find((u) => u.sessionUpdate === 'tool_call_update' && u.content).content[0];
  assert.equal(diff.type, 'diff');
  assert.equal(diff.path, '/work/demo/notas.md');
  assert.notEqual(diff.oldText, diff.newText);

  const setMode = await c.call('session/set_mode', { sessionId: id, modeId: 'plan' });
  assert.equal(setMode.modes.currentModeId, 'plan');
  const setModel = await c.call('session/set_config_option', {
    sessionId: id,
    configId: 'model',
    value: 'sim-preciso',
  });
  assert.equal(setModel.configOptions[0].currentValue, 'sim-preciso');
  await c.call('session/prompt', { sessionId: id, prompt: text('title "Arreglar login" lock tool') });
  const sent = c.updates(id).filter((u) => u.sessionUpdate !== 'available_commands_update');
  assert.equal((await c.close()).code, 0);

  const other = startAgent({ SIM_AGENT_DIR: dir });
  t.after(() => other.kill());
  await other.call('initialize', { protocolVersion: 1 });
  const { sessions } = await other.call('session/list', {});
  assert.equal(sessions.length, 1);
  assert.equal(sessions[0].sessionId, id);
  assert.equal(sessions[0].cwd, '/work/demo');
  assert.equal(sessions[0].title, 'Arreglar login');
  assert.equal(sessions[0]._meta[`${NS}/isLocked`], true);
  assert.equal(
    sessions[0]._meta[`${NS}/createdAt`],
    JSON.parse(fs.readFileSync(path.join(dir, `${id}.json`))).createdAt,
  );
  assert.ok(sessions[0].updatedAt >= sessions[0]._meta[`${NS}/createdAt`]);
  assert.deepEqual((await other.call('session/list', { cwd: '/elsewhere' })).sessions, []);

  const loaded = await other.call('session/load', { sessionId: id, cwd: '/work/demo', mcpServers: [] });
  assert.equal(loaded.modes.currentModeId, 'plan');
  assert.equal(loaded.configOptions[0].currentValue, 'sim-preciso');
  const replay = other.updates(id).filter((u) => u.sessionUpdate !== 'available_commands_update');
  assert.deepEqual(replay, sent, 'load replays the conversation as it was streamed');
  assert.equal(replay.filter((u) => u.sessionUpdate === 'user_message_chunk').length, 2);
  assert.ok(
    replay.filter((u) => u.sessionUpdate === 'user_message_chunk').every((u) => u._meta[`${NS}/messageSubIndex`] === 0),
  );

  // The transcript the node agent reads, also through the remote "transcript <id>" command.
  const transcript = JSON.parse(fs.readFileSync(path.join(dir, `${id}.json`), 'utf8'));
  assert.deepEqual(
    transcript.steps.map((s) => s.source),
    ['user', 'agent', 'tool', 'agent', 'user', 'tool', 'tool'],
  );
  assert.equal(transcript.steps[0].message, 'hola mundo');
  assert.equal(transcript.steps[5].name, 'edit');
  assert.equal(transcript.steps[6].name, 'bash');
  const env = { ...process.env, SIM_AGENT_DIR: dir };
  assert.deepEqual(JSON.parse(execFileSync(process.execPath, [SIM_AGENT, 'transcript', id], { env })), transcript);
  const viaSsh = execFileSync(process.execPath, [SIM_AGENT], {
    env: { ...env, SSH_ORIGINAL_COMMAND: `transcript ${id}` },
  });
  assert.deepEqual(JSON.parse(viaSsh), transcript);
  for (const bad of ['../etc/passwd', 'a b', '']) {
    assert.throws(
      () => execFileSync(process.execPath, [SIM_AGENT, 'transcript', bad], { env, stdio: 'pipe' }),
      /invalid session id/,
    );
  }

  await other.call('session/close', { sessionId: id });
  assert.deepEqual(await other.call('session/delete', { sessionId: id }), {});
  assert.deepEqual((await other.call('session/list', {})).sessions, []);
  assert.equal((await other.request('session/load', { sessionId: id, cwd: '/', mcpServers: [] })).error.code, -32002);
});

test('permission outcomes decide the rest of the turn', async (t) => {
  const dir = tempDir(t);
  const { c, id } = await agentWithSession(t, dir);
  const cases = [
    {
      outcome: { outcome: 'selected', optionId: 'allow' },
      stop: 'end_turn',
      status: 'completed',
      says: 'permiso: allow',
    },
    {
      outcome: { outcome: 'selected', optionId: 'reject' },
      stop: 'end_turn',
      status: 'failed',
      says: 'permiso: reject',
    },
    { outcome: { outcome: 'cancelled' }, stop: 'cancelled', status: undefined, says: undefined },
  ];
  for (const k of cases) {
    const before = c.updates(id).length;
    let asked = null;
    c.onRequest = (msg) => {
      asked = msg;
      return { outcome: k.outcome };
    };
    const r = await c.call('session/prompt', { sessionId: id, prompt: text('permiso') });
    assert.equal(r.stopReason, k.stop, `${JSON.stringify(k.outcome)}: stop reason`);
    assert.equal(asked.method, 'session/request_permission');
    assert.equal(asked.params.sessionId, id);
    assert.deepEqual(
      asked.params.options.map((o) => o.kind),
      ['allow_once', 'allow_always', 'reject_once'],
    );
    const turn = c.updates(id).slice(before);
    const toolUpdate = turn.find(
      (u) => u.sessionUpdate === 'tool_call_update' && u.toolCallId === asked.params.toolCall.toolCallId,
    );
    assert.equal(toolUpdate && toolUpdate.status, k.status, `${JSON.stringify(k.outcome)}: tool status`);
    const said = turn
      .filter((u) => u.sessionUpdate === 'agent_message_chunk')
      .map((u) => u.content.text)
      .join('');
    assert.equal(said || undefined, k.says, `${JSON.stringify(k.outcome)}: agent text`);
  }
});

test('session/cancel ends a sleeping turn and one waiting for a permission', async (t) => {
  const dir = tempDir(t);
  const { c, id } = await agentWithSession(t, dir);
  const sleeping = c.call('session/prompt', { sessionId: id, prompt: text('sleep 60000 chunks 3') });
  await c.waitFor((m) => m.params && m.params.update && m.params.update.sessionUpdate === 'user_message_chunk');
  c.notify('session/cancel', { sessionId: id });
  assert.deepEqual(await sleeping, { stopReason: 'cancelled' });
  assert.ok(!c.updates(id).some((u) => u.sessionUpdate === 'agent_message_chunk'), 'nothing streamed after cancel');

  c.onRequest = () => undefined; // leave the permission unanswered
  const waiting = c.call('session/prompt', { sessionId: id, prompt: text('permiso chunks 1') });
  const ask = await c.waitFor((m) => m.method === 'session/request_permission');
  c.notify('session/cancel', { sessionId: id });
  assert.deepEqual(await waiting, { stopReason: 'cancelled' });
  // A late answer to the abandoned request is ignored and the agent keeps serving.
  c.write({ jsonrpc: '2.0', id: ask.id, result: { outcome: { outcome: 'selected', optionId: 'allow' } } });
  assert.deepEqual(await c.call('session/prompt', { sessionId: id, prompt: text('chunks 2') }), {
    stopReason: 'end_turn',
  });
  assert.equal(
    c
      .updates(id)
      .filter((u) => u.sessionUpdate === 'agent_message_chunk')
      .map((u) => u.content.text)
      .join(''),
    'chunk 1 chunk 2 ',
  );
});

test('crash exits mid-turn leaving the session on disk; fail answers with an error', async (t) => {
  const dir = tempDir(t);
  const { c, id } = await agentWithSession(t, dir);
  const failed = await c.request('session/prompt', { sessionId: id, prompt: text('chunks 1 fail chunks 5') });
  assert.deepEqual(failed.error, { code: -32603, message: 'fallo simulado' });
  assert.equal(c.updates(id).filter((u) => u.sessionUpdate === 'agent_message_chunk').length, 1, 'stops at fail');

  let answered = false;
  c.request('session/prompt', { sessionId: id, prompt: text('stderr "WARN ruido" chunks 2 crash chunks 9') }).then(
    () => (answered = true),
  );
  const exit = await c.exited;
  assert.deepEqual(exit, { code: 1, signal: null });
  assert.equal(answered, false, 'the prompt is never answered');
  assert.match(c.stderr, /WARN ruido\n/);
  const saved = JSON.parse(fs.readFileSync(path.join(dir, `${id}.json`), 'utf8'));
  assert.deepEqual(
    saved.steps.filter((s) => s.source === 'user').map((s) => s.message),
    ['chunks 1 fail chunks 5', 'stderr "WARN ruido" chunks 2 crash chunks 9'],
  );
});

test('bad input gets JSON-RPC errors and the agent keeps serving', async (t) => {
  const dir = tempDir(t);
  const { c, id } = await agentWithSession(t, dir);
  const cases = [
    ['session/unknown', {}, -32601],
    ['session/new', { mcpServers: [] }, -32602],
    ['session/new', { cwd: '/', mcpServers: 'none' }, -32602],
    ['session/load', { sessionId: '../../etc/passwd', cwd: '/', mcpServers: [] }, -32602],
    ['session/load', { sessionId: 'no-such-session', cwd: '/', mcpServers: [] }, -32002],
    ['session/prompt', { sessionId: 'no-such-session', prompt: text('x') }, -32002],
    ['session/prompt', { sessionId: id, prompt: 'not a list' }, -32602],
    ['session/set_mode', { sessionId: id, modeId: 'nope' }, -32602],
    ['session/set_config_option', { sessionId: id, configId: 'model', value: 'gpt-0' }, -32602],
    ['session/delete', { sessionId: 'no-such-session' }, -32002],
    ['session/list', [], -32602],
  ];
  for (const [method, params, code] of cases) {
    const r = await c.request(method, params);
    assert.equal(r.error && r.error.code, code, `${method} ${JSON.stringify(params)}`);
    assert.equal(typeof r.error.message, 'string');
  }
  c.write('{"jsonrpc":"2.0","id":99,"method":\n');
  const parseError = await c.waitFor((m) => m.error && m.error.code === -32700);
  assert.equal(parseError.id, null);
  c.write('[1,2]\n');
  await c.waitFor((m) => m.error && m.error.code === -32600);
  assert.deepEqual(await c.call('session/prompt', { sessionId: id, prompt: text('chunks 1') }), {
    stopReason: 'end_turn',
  });
});

test('script words stream what they name', async (t) => {
  const dir = tempDir(t);
  const { c, id } = await agentWithSession(t, dir);
  const cases = [
    {
      prompt: 'chunks 4',
      check: (u) =>
        assert.deepEqual(
          u.filter((x) => x.sessionUpdate === 'agent_message_chunk').map((x) => x.content.text),
          ['chunk 1 ', 'chunk 2 ', 'chunk 3 ', 'chunk 4 '],
        ),
    },
    {
      prompt: 'long 1000',
      check: (u) =>
        assert.equal(
          u
            .filter((x) => x.sessionUpdate === 'agent_message_chunk')
            .map((x) => x.content.text)
            .join('').length,
          1000,
        ),
    },
    {
      prompt: 'tools 6',
      check: (u) => assert.equal(u.filter((x) => x.sessionUpdate === 'tool_call' && x.rawInput.command).length, 6),
    },
    {
      prompt: 'think',
      check: (u) => assert.deepEqual([...new Set(kinds(u))], ['user_message_chunk', 'agent_thought_chunk']),
    },
    {
      prompt: 'mode auto',
      check: (u) =>
        assert.deepEqual(
          u.filter((x) => x.sessionUpdate === 'current_mode_update').map((x) => x.currentModeId),
          ['auto'],
        ),
    },
    {
      prompt: 'plan',
      check: (u) => {
        const plans = u.filter((x) => x.sessionUpdate === 'plan');
        assert.equal(plans.length, 2);
        assert.ok(plans[1].entries.every((e) => e.status === 'completed'));
      },
    },
    {
      prompt: 'tool',
      check: (u) => {
        const cmd = u.find((x) => x.sessionUpdate === 'tool_call' && x.kind === 'execute');
        assert.equal(cmd.rawInput.command, 'npm test');
        const done = u.filter((x) => x.toolCallId === cmd.toolCallId && x.status === 'completed')[0];
        assert.match(done.rawOutput, /passing/);
        assert.ok(u.some((x) => x.sessionUpdate === 'tool_call_update' && x.content && x.content[0].type === 'diff'));
      },
    },
    {
      prompt: 'say "dos palabras" unknownword',
      check: (u) =>
        assert.equal(
          u
            .filter((x) => x.sessionUpdate === 'agent_message_chunk')
            .map((x) => x.content.text)
            .join(''),
          'dos palabras',
        ),
    },
  ];
  for (const k of cases) {
    const before = c.updates(id).length;
    const r = await c.call('session/prompt', { sessionId: id, prompt: text(k.prompt) });
    assert.equal(r.stopReason, 'end_turn', k.prompt);
    // The command list announced after session/new may land in the first slice.
    const turn = c
      .updates(id)
      .slice(before)
      .filter((u) => u.sessionUpdate !== 'available_commands_update');
    assert.deepEqual(turn[0].content, { type: 'text', text: k.prompt }, `${k.prompt}: user text echoed first`);
    k.check(turn);
  }
});

const noSshd =
  process.getuid() !== 0 ? 'needs root for sshd on port 22' : !fs.existsSync('/usr/sbin/sshd') ? 'no sshd' : false;

test('over ssh, one forced-command key serves ACP and answers "transcript <id>"', { skip: noSshd }, async (t) => {
  const dir = tempDir(t);
  const s = await startSshd({
    keys: [{ name: 'agent', command: `"${process.execPath}" "${SIM_AGENT}" --dir "${dir}"` }],
  });
  t.after(() => s.stop());
  const sshArgs = [
    '-T',
    '-i',
    s.keyPath('agent'),
    '-o',
    'BatchMode=yes',
    '-o',
    'LogLevel=ERROR',
    `${s.user}@${s.host}`,
  ];

  const c = new LineClient(spawn('ssh', sshArgs, { env: s.env, stdio: ['pipe', 'pipe', 'pipe'] }));
  t.after(() => c.kill());
  await c.call('initialize', { protocolVersion: 1 });
  const { sessionId } = await c.call('session/new', { cwd: '/srv', mcpServers: [] });
  assert.deepEqual(await c.call('session/prompt', { sessionId, prompt: text('chunks 2') }), { stopReason: 'end_turn' });
  assert.equal((await c.close()).code, 0);

  const fetched = spawnSync('ssh', [...sshArgs, `transcript ${sessionId}`], { env: s.env, encoding: 'utf8' });
  assert.equal(fetched.status, 0, fetched.stderr);
  assert.deepEqual(
    JSON.parse(fetched.stdout),
    JSON.parse(fs.readFileSync(path.join(dir, `${sessionId}.json`), 'utf8')),
  );
  for (const command of ['transcript ../../etc/passwd', 'cat /etc/passwd']) {
    const refused = spawnSync('ssh', [...sshArgs, command], { env: s.env, encoding: 'utf8' });
    assert.notEqual(refused.status, 0, `${command}: refused`);
    assert.equal(refused.stdout, '', `${command}: prints nothing`);
  }
});
