'use strict';
// The node doctor against real processes: a node agent whose targets run the scripted agent, a
// command that is not installed, one installed outside the PATH, one that dies at once, and ssh
// targets on a real OpenSSH server on loopback (forced agent command, plain shells with and
// without Node.js on the PATH, a refused key).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sessionNode, simTarget } = require('./support/session-kit');
const { SIM_AGENT, waitUntil } = require('./support/node-agent');
const { startSshd } = require('../harness/sshd');
const { nodeVersionCheck } = require('../../node/doctor');

const noSshd =
  process.getuid() !== 0 ? 'needs root for sshd on port 22' : !fs.existsSync('/usr/sbin/sshd') ? 'no sshd' : false;

/** The checks of one target (or of the node itself, null) by id. */
function byId(report, target) {
  return Object.fromEntries(report.checks.filter((c) => c.target === target).map((c) => [c.id, c]));
}

test('Node.js version check', () => {
  for (const [version, ok] of [
    ['v16.20.0', false],
    ['v18.0.0', true],
    ['v20.20.2', true],
    ['garbage', false],
  ])
    assert.equal(nodeVersionCheck(version).ok, ok, version);
});

test('node.doctor checks every local target and the node, each failure with its fix', async (t) => {
  const home = fs.mkdtempSync('/tmp/qvn-doctor-home-');
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  // Installed where a login shell would find it, not on the PATH a service gets.
  const hidden = path.join(home, '.local', 'bin', 'agente-oculto');
  fs.mkdirSync(path.dirname(hidden), { recursive: true });
  fs.writeFileSync(hidden, '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const transcripts = path.join(home, 'transcripts');
  fs.mkdirSync(transcripts);
  const a = await sessionNode(t, {
    env: { HOME: home, PATH: '/usr/local/bin:/usr/bin:/bin' },
    targets: [
      simTarget('bueno', { transcriptDir: transcripts }),
      { id: 'falta', cmd: 'qvn-agente-que-no-existe acp', transcriptDir: transcripts },
      { id: 'oculto', cmd: 'agente-oculto acp', transcriptDir: transcripts },
      { id: 'muere', cmd: 'false', transcriptDir: path.join(home, 'no-hay') },
    ],
  });
  const report = await a.call('node.doctor', {});
  assert.equal(report.node, 'n1');
  assert.equal(report.ok, false, 'one failing check fails the whole report');
  for (const c of report.checks) {
    assert.equal(typeof c.ms, 'number', `${c.target}/${c.id} has its time`);
    assert.equal(typeof c.title, 'string');
    if (c.ok === false) assert.ok(c.fix.length > 10, `${c.target}/${c.id} failing says how to fix it`);
    else assert.equal(c.fix, '', `${c.target}/${c.id} not failing has no fix`);
  }

  const good = byId(report, 'bueno');
  assert.deepEqual(
    Object.values(good).map((c) => [c.id, c.ok]),
    [
      ['cmd', true],
      ['version', true],
      ['acp', true],
      ['transcripts', true],
    ],
  );
  assert.match(good.cmd.detail, new RegExp(`→ ${process.execPath.replace(/[/.]/g, '\\$&')}$`));
  assert.equal(good.version.detail, 'sim-agent 1.0.0', 'the version from the handshake when --version says nothing');
  assert.match(good.acp.detail, /^initialize respondió en \d+ ms$/);

  const cases = [
    ['falta', 'cmd', /no está en el PATH del nodo/, /instalá el agente/],
    ['oculto', 'cmd', /'agente-oculto' no está en el PATH/, new RegExp(`está en ${hidden}, fuera del PATH`)],
    ['muere', 'acp', /acp process exited/, /terminó antes de contestar/],
    ['muere', 'transcripts', /no-hay no existe/, /transcriptDir/],
  ];
  for (const [target, id, detail, fix] of cases) {
    const c = byId(report, target)[id];
    assert.equal(c.ok, false, `${target}/${id} fails`);
    assert.match(c.detail, detail, `${target}/${id} detail`);
    assert.match(c.fix, fix, `${target}/${id} fix`);
  }
  assert.equal(byId(report, 'muere').cmd.ok, true, '"false" is on the PATH: only its handshake fails');

  const own = byId(report, null);
  assert.deepEqual(
    Object.values(own).map((c) => [c.id, c.ok]),
    [
      ['rules', true],
      ['data', true],
      ['nodejs', true],
    ],
  );
  assert.match(own.data.detail, /escribible, [\d.]+ [KMGT]?B libres$/);
  assert.equal(own.nodejs.detail, process.version);
  // Handshake processes are stopped again: only the node agent's own children remain.
  const live = await a.call('nodes.list');
  assert.equal(
    live.nodes.reduce((n, x) => n + x.sessions, 0),
    0,
    'the doctor brings no session live',
  );
});

test(
  'node.doctor over ssh: batch connection, node on the remote PATH, the ACP handshake',
  { skip: noSshd },
  async (t) => {
    const simDir = fs.mkdtempSync('/tmp/qvn-doctor-sim-');
    t.after(() => fs.rmSync(simDir, { recursive: true, force: true }));
    const sshd = await startSshd({
      keys: [
        { name: 'agente', command: `SIM_AGENT_DIR='${simDir}' '${process.execPath}' '${SIM_AGENT}'` },
        { name: 'shell' },
        { name: 'sin-node', nodeOnPath: false },
        { name: 'rechazada', authorized: false },
      ],
    });
    t.after(() => sshd.stop());
    const remote = (id, key) => ({ id, transport: 'ssh', user: sshd.user, host: sshd.host, key: sshd.keyPath(key) });
    const a = await sessionNode(t, {
      targets: [
        remote('agente', 'agente'),
        remote('shell', 'shell'),
        remote('sin-node', 'sin-node'),
        remote('rechazada', 'rechazada'),
      ],
    });
    // Plain shells never answer "initialize" and fail by the handshake's bound; ssh logins on a busy
    // machine take seconds, so the agent gets a longer bound than the default and the answer is
    // awaited longer than an ordinary request.
    a.send(JSON.stringify({ id: 'doc', method: 'node.doctor', params: { handshakeMs: 30000 } }));
    const report = (await waitUntil(() => a.messages.find((m) => m.id === 'doc'), 'node.doctor', 90000)).result;
    const row = (target) => Object.values(byId(report, target)).map((c) => [c.id, c.ok]);
    const cases = [
      [
        'agente',
        [
          ['ssh', true],
          ['node-remote', null],
          ['acp', true],
        ],
      ],
      [
        'shell',
        [
          ['ssh', true],
          ['node-remote', true],
          ['acp', false],
        ],
      ],
      [
        'sin-node',
        [
          ['ssh', true],
          ['node-remote', false],
          ['acp', false],
        ],
      ],
      [
        'rechazada',
        [
          ['ssh', false],
          ['node-remote', null],
          ['acp', false],
        ],
      ],
    ];
    for (const [target, want] of cases) assert.deepEqual(row(target), want, target);

    const agente = byId(report, 'agente');
    assert.match(agente.ssh.detail, new RegExp(`^${sshd.user}@${sshd.host.replace(/\./g, '\\.')} en \\d+ ms$`));
    assert.match(agente['node-remote'].detail, /fuerza un comando/);
    assert.match(byId(report, 'shell')['node-remote'].detail, /\/node$/, 'the remote path of node');
    assert.match(byId(report, 'sin-node')['node-remote'].fix, /instalá Node\.js en el host/);
    const refused = byId(report, 'rechazada').ssh;
    assert.match(refused.detail, /Permission denied/);
    assert.match(refused.fix, /rechazó la llave/);
    assert.match(byId(report, 'shell').acp.fix, /la llave debe correr un agente ACP/);
  },
);
