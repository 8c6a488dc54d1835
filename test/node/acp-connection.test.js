'use strict';
// AcpConnection against the real scripted agent process.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { AcpConnection } = require('../../daemon/acp');

const SIM = path.join(__dirname, '..', '..', 'tools', 'sim-agent.cjs');
const INIT = {
  protocolVersion: 1,
  clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
  clientInfo: { name: 'qvn-node', version: '0.2.0' },
};

function recordingLog() {
  const lines = [];
  const write = (...parts) => lines.push(parts.join(' '));
  return { lines, log: write, info: write, warn: write, error: write };
}

/** A started connection to a fresh sim-agent, with its session created; stopped after the test. */
async function simSession(t, options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-acp-'));
  process.env.SIM_AGENT_DIR = dir;
  const log = recordingLog();
  const conn = new AcpConnection({ cmd: [process.execPath, SIM] }, { log, ...options });
  const notes = [];
  conn.on('notification', (m) => notes.push(m));
  const exited = new Promise((resolve) => conn.on('exit', (code) => resolve(code)));
  conn.start();
  t.after(async () => {
    conn.kill();
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
  });
  await conn.request('initialize', INIT);
  const { sessionId } = await conn.request('session/new', { cwd: dir, mcpServers: [] }, 300000);
  const prompt = (text, timeout) =>
    conn.request('session/prompt', { sessionId, prompt: [{ type: 'text', text }] }, timeout);
  return { conn, notes, exited, log, sessionId, prompt };
}

function until(pred, what, ms = 10000) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      const v = pred();
      if (v) return resolve(v);
      if (Date.now() - started > ms) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 10);
    };
    tick();
  });
}

test('requests are matched by id when answers come out of order; updates arrive as notifications', async (t) => {
  const s = await simSession(t);
  assert.equal(s.conn.exeName, path.basename(process.execPath));
  assert.ok(s.conn.pid > 0 && s.conn.alive);
  const slow = s.prompt('sleep 300 say lento');
  const fast = s.conn.request('session/set_mode', { sessionId: s.sessionId, modeId: 'plan' });
  const order = [];
  await Promise.all([
    slow.then(() => order.push('prompt')),
    fast.then((r) => {
      order.push('mode');
      assert.equal(r.modes.currentModeId, 'plan');
    }),
  ]);
  assert.deepEqual(order, ['mode', 'prompt']);
  const texts = s.notes.filter((m) => m.method === 'session/update').map((m) => m.params.update);
  assert.ok(
    texts.some((u) => u.sessionUpdate === 'agent_message_chunk' && u.content.text.includes('lento')),
    'streamed text delivered',
  );
});

test('an agent error answer rejects with its message', async (t) => {
  const s = await simSession(t);
  await assert.rejects(s.prompt('fail'), { message: 'fallo simulado' });
  await assert.rejects(s.conn.request('session/set_mode', { sessionId: 'nope', modeId: 'x' }), /session not loaded/);
});

test('timeout: the caller fails with "<method> timeout", the late answer is ignored, the connection goes on', async (t) => {
  const s = await simSession(t);
  await assert.rejects(s.prompt('sleep 400 say tarde', 50), { message: 'session/prompt timeout' });
  assert.equal(s.conn.pending.size, 0, 'timed-out id forgotten');
  // The late answer follows this update on the agent's output, before anything asked later.
  await until(
    () => s.notes.some((m) => m.method === 'session/update' && /tarde/.test(m.params.update.content?.text ?? '')),
    'the late turn to end',
  );
  const r = await s.conn.request('session/set_mode', { sessionId: s.sessionId, modeId: 'auto' });
  assert.equal(r.modes.currentModeId, 'auto', 'later request still answered');
});

test('an agent request (id, no result/error) is a notification and can be answered', async (t) => {
  const s = await simSession(t);
  const turn = s.prompt('permiso');
  const req = await until(() => s.notes.find((m) => m.method === 'session/request_permission'), 'permission request');
  assert.ok('id' in req, 'the request keeps its id');
  s.conn.respond(req.id, { outcome: { outcome: 'selected', optionId: 'allow' } });
  const result = await turn;
  assert.equal(result.stopReason, 'end_turn');
  const texts = s.notes.filter(
    (m) => m.method === 'session/update' && m.params.update.sessionUpdate === 'agent_message_chunk',
  );
  assert.ok(texts.some((m) => m.params.update.content.text.includes('permiso: allow')));
});

test('agent exit fails every pending request with "acp process exited", then sending is refused', async (t) => {
  const s = await simSession(t);
  const a = s.prompt('sleep 5000');
  const b = s.prompt('crash');
  await assert.rejects(b, { message: 'acp process exited' });
  await assert.rejects(a, { message: 'acp process exited' });
  assert.equal(await s.exited, 1);
  assert.equal(s.conn.alive, false);
  assert.equal(s.conn.pending.size, 0);
  await assert.rejects(s.conn.request('initialize', INIT), { message: 'connection dead' });
  assert.throws(() => s.conn.notify('session/cancel', { sessionId: s.sessionId }), { message: 'connection dead' });
});

test('standard error: only chunks with ERROR or WARN are logged, cut to 300 characters', async (t) => {
  const s = await simSession(t);
  await s.prompt('stderr "solo ruido"');
  await s.prompt(`stderr "WARN ${'x'.repeat(400)}"`);
  await until(() => s.log.lines.some((l) => l.startsWith('[acp] WARN')), 'warning logged');
  assert.equal(s.log.lines.length, 1, s.log.lines.join('\n'));
  assert.equal(s.log.lines[0], '[acp] ' + ('WARN ' + 'x'.repeat(400)).slice(0, 300));
});

test('an agent line over the cap is dropped and logged; the lines after it, and the turn, go on', async (t) => {
  const s = await simSession(t, { maxLine: 4096 });
  const result = await s.prompt('say antes long 10000 say despues');
  assert.equal(result.stopReason, 'end_turn', 'the turn ended');
  const texts = s.notes
    .filter((m) => m.method === 'session/update' && m.params.update.sessionUpdate === 'agent_message_chunk')
    .map((m) => m.params.update.content.text);
  assert.ok(texts.includes('antes') && texts.includes('despues'), JSON.stringify(texts));
  assert.ok(
    texts.every((text) => text.length < 4096),
    'the long message was dropped',
  );
  assert.ok(
    s.log.lines.some((l) => /^\[acp\] linea de la salida del agente de mas de 4096 bytes descartada$/.test(l)),
    s.log.lines.join('\n'),
  );
});

test('a program that cannot start: exit -1, logged, pending request failed', async () => {
  const log = recordingLog();
  const conn = new AcpConnection({ cmd: '/nonexistent/agent acp' }, { log });
  const exited = new Promise((resolve) => conn.on('exit', resolve));
  conn.start();
  const req = conn.request('initialize', INIT).then(
    () => 'answered',
    (e) => e.message,
  );
  assert.equal(await exited, -1);
  assert.ok(['acp process exited', 'connection dead'].includes(await req));
  assert.equal(conn.alive, false);
  assert.ok(
    log.lines.some((l) => l.startsWith('[acp] spawn error')),
    log.lines.join('\n'),
  );
});
