'use strict';
// One node agent with two agent targets, a local one and one over ssh (the loopback sshd): each
// target's sessions are listed, opened, prompted and deleted, and every event names its target in
// the wire's `node` field.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sessionNode, agentText, simTarget } = require('./support/session-kit');
const { SIM_AGENT } = require('./support/node-agent');
const { startSshd } = require('../harness/sshd');

test('a local and an ssh target: list, open, prompt and delete a session of each', async (t) => {
  const kit = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-two-'));
  t.after(() => fs.rmSync(kit, { recursive: true, force: true }));
  const remoteDir = path.join(kit, 'remote');
  fs.mkdirSync(remoteDir);
  const sshd = await startSshd({
    keys: [{ name: 'agent', command: `SIM_AGENT_DIR='${remoteDir}' '${process.execPath}' '${SIM_AGENT}'` }],
  });
  t.after(() => sshd.stop());
  const a = await sessionNode(t, {
    targets: [
      simTarget('aqui', { transcriptDir: path.join(kit, 'local') }),
      { id: 'lejos', transport: 'ssh', user: sshd.user, host: sshd.host, key: sshd.keyPath('agent') },
    ],
    env: { SSH_AUTH_SOCK: '' },
  });
  assert.deepEqual(
    (await a.call('hello')).targets.map((x) => [x.id, x.transport]),
    [
      ['aqui', 'local'],
      ['lejos', 'ssh'],
    ],
  );

  for (const target of ['aqui', 'lejos']) {
    const { sessionId, key, node } = await a.call('sessions.new', { node: target, cwd: kit });
    assert.deepEqual([node, key], [target, `${target}~${sessionId}`], `${target}: created on its target`);
    const listed = (await a.call('sessions.list')).sessions.find((s) => s.key === key);
    assert.equal(listed && listed.node, target, `${target}: listed under its target`);

    const sub = await a.call('sessions.subscribe', { sessionId: key });
    assert.equal(sub.node, target);
    const mark = a.messages.length;
    await a.call('sessions.prompt', { sessionId: key, text: `say "hola ${target}"` });
    assert.equal((await a.turnEnd(sessionId, mark)).node, target, `${target}: the turn's states name the target`);
    assert.equal(agentText(a.updates(sessionId, mark)), `hola ${target}`);
    assert.ok(
      a
        .since(mark)
        .filter((m) => m.event === 'session_update')
        .every((m) => m.data.node === target),
      `${target}: updates name the target`,
    );

    assert.deepEqual(await a.call('sessions.delete', { sessionId: key }), { ok: true });
    assert.ok(!(await a.call('sessions.list')).sessions.some((s) => s.key === key), `${target}: gone after delete`);
  }
});
