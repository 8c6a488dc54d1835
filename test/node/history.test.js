'use strict';
// History: transcripts of local targets, the buffer fallback, and transcripts of ssh targets fetched
// over a real OpenSSH server on loopback whose forced command is the scripted agent.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sessionNode, agentText } = require('./support/session-kit');
const { SIM_AGENT } = require('./support/node-agent');
const { startSshd } = require('../harness/sshd');
const { defaultTranscriptDir } = require('../../daemon/nodes/transcripts');

test('default transcript directory per platform', () => {
  const cases = [
    ['linux', {}, '/home/u', '/home/u/.local/share/devin/cli/transcripts'],
    [
      'win32',
      { APPDATA: 'C:\\Users\\u\\AppData\\Roaming' },
      'C:\\Users\\u',
      'C:\\Users\\u\\AppData\\Roaming\\devin\\cli\\transcripts',
    ],
    ['win32', {}, 'C:\\Users\\u', 'C:\\Users\\u\\AppData\\Roaming\\devin\\cli\\transcripts'],
  ];
  for (const [platform, env, home, want] of cases)
    assert.equal(defaultTranscriptDir(platform, env, home), want, `${platform} ${JSON.stringify(env)}`);
});

test('local transcript steps become history events', async (t) => {
  const a = await sessionNode(t);
  const { sessionId } = await a.call('sessions.new', { cwd: a.dir });
  const mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'say hola tool' });
  await a.turnEnd(sessionId, mark);
  const hist = await a.call('sessions.history', { sessionId });
  assert.deepEqual(
    Object.keys(hist).sort(),
    ['events', 'node', 'sessionId'],
    'a transcript answer has no loading flag',
  );
  assert.deepEqual(
    hist.events.map((e) => [e.kind, e.text]),
    [
      ['user', 'say hola tool'],
      ['agent', 'hola'],
      ['tool', 'edit'],
      ['tool', 'bash'],
    ],
  );
  assert.ok(
    hist.events.every((e) => typeof e.ts === 'string'),
    'timestamps pass through',
  );

  // Hand-written transcripts: odd steps, and one that is not JSON.
  const ts = '2026-01-02T03:04:05Z';
  fs.writeFileSync(
    path.join(a.simDir, 'hecho-a-mano.json'),
    JSON.stringify({
      steps: [
        { source: 'user', message: 'pregunta', timestamp: ts },
        { source: 'agent', message: '', timestamp: ts },
        { source: 'tool', name: 'bash', timestamp: ts },
        { source: 'tool', timestamp: ts },
        { source: 'user', message: { not: 'text' } },
        { source: 'system', message: 'x' },
        null,
      ],
    }),
  );
  assert.deepEqual((await a.call('sessions.history', { sessionId: 'hecho-a-mano' })).events, [
    { kind: 'user', text: 'pregunta', ts },
    { kind: 'tool', text: 'bash', ts },
    { kind: 'tool', text: 'tool', ts },
    { kind: 'user', text: '' },
  ]);
  fs.writeFileSync(path.join(a.simDir, 'roto.json'), '{"steps": [');
  await assert.rejects(a.call('sessions.history', { sessionId: 'roto' }), /JSON/, 'the parser message');
});

test('without a transcript file the buffer answers, and an offline session starts loading', async (t) => {
  const a = await sessionNode(t, { transcriptDir: '/nonexistent/qvn-no-transcripts' });
  const { sessionId } = await a.call('sessions.new', { cwd: a.dir });
  await a.call('sessions.subscribe', { sessionId });
  let mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'say uno' });
  await a.turnEnd(sessionId, mark);
  const liveHist = await a.call('sessions.history', { sessionId });
  assert.equal(liveHist.loading, false);
  assert.match(agentText(liveHist.events), /uno/, 'events are the buffered update objects');

  await a.call('sessions.unload', { sessionId });
  mark = a.messages.length;
  const offHist = await a.call('sessions.history', { sessionId });
  assert.equal(offHist.loading, true);
  await a.event('reload', (d) => d.sessionId === sessionId, mark);
  await a.event('session_state', (d) => d.state === 'idle', mark);
  assert.equal((await a.call('sessions.get', { sessionId })).live, true, 'history brought the session live');
});

test('ssh target: sessions run remotely and history comes through "transcript <id>"', async (t) => {
  const simDir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'qvn-remote-sim-'));
  t.after(() => fs.rmSync(simDir, { recursive: true, force: true }));
  const sshd = await startSshd({
    keys: [
      { name: 'agent', command: `SIM_AGENT_DIR='${simDir}' '${process.execPath}' '${SIM_AGENT}'` },
      { name: 'refused', authorized: false },
    ],
  });
  t.after(() => sshd.stop());
  const remote = { transport: 'ssh', user: sshd.user, host: sshd.host, key: sshd.keyPath('agent') };
  const a = await sessionNode(t, {
    targets: [
      { id: 'remote', ...remote },
      { id: 'mudo', ...remote, readKey: sshd.keyPath('refused') },
    ],
    env: { SSH_AUTH_SOCK: '' },
  });

  const { sessionId, key } = await a.call('sessions.new', { node: 'remote', cwd: simDir });
  assert.equal(key, `remote~${sessionId}`);
  await a.call('sessions.subscribe', { sessionId: key });
  const mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId: key, text: 'say "desde lejos"' });
  assert.equal((await a.turnEnd(sessionId, mark)).state, 'idle');
  assert.match(agentText(a.updates(sessionId, mark)), /desde lejos/);

  const listed = (await a.call('sessions.list')).sessions.map((s) => s.key);
  assert.ok(listed.includes(key), 'the catalog came over the ssh control connection');

  const hist = await a.call('sessions.history', { sessionId: key });
  assert.deepEqual(
    hist.events.map((e) => [e.kind, e.text]),
    [
      ['user', 'say "desde lejos"'],
      ['agent', 'desde lejos'],
    ],
  );
  await assert.rejects(
    a.call('sessions.history', { sessionId: `mudo~${sessionId}` }),
    /transcript no disponible/,
    'refused key',
  );
  await assert.rejects(
    a.call('sessions.history', { sessionId: 'remote~x;touch /tmp/qvn-pwned' }),
    /transcript no disponible/,
  );
  await assert.rejects(
    a.call('sessions.history', { sessionId: 'remote~no-such' }),
    /transcript no disponible/,
    'remote failure',
  );
});
