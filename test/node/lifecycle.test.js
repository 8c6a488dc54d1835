'use strict';
// The node agent as a real process: start-up, the ready line, stop triggers, the stale sweep.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startAgent, simTarget, waitUntil, isAlive: alive, childPids, ROOT } = require('./support/node-agent');
const { startSshd } = require('../harness/sshd');

test('starts, logs its ready line, answers hello and nodes.list, ends with status 0 when stdin closes', async (t) => {
  const agent = await startAgent(t, {
    config: {
      node: { id: 'n1' },
      targets: [simTarget('a'), { id: 'b', host: 'h.example', user: 'u', key: '/nonexistent/key' }],
    },
  });
  await agent.ready;
  assert.match(agent.stderr(), /^\[qvn-node\] nodo 'n1' listo \(2 target\(s\): a:local, b:ssh\)$/m);
  const hello = await agent.request('hello', undefined, 0);
  assert.equal(hello.id, 0);
  assert.deepEqual(hello.result.node, { id: 'n1', transport: 'multi' });
  assert.equal(hello.result.version, '0.2.0');
  assert.deepEqual(hello.result.targets, [
    { id: 'a', transport: 'local', host: null, cmd: simTarget('a').cmd },
    { id: 'b', transport: 'ssh', host: 'h.example' },
  ]);
  assert.equal(hello.result.capabilities.methods.length, 24);
  assert.deepEqual(hello.result.capabilities.methods.slice(0, 4), [
    'rules.get',
    'rules.set',
    'rules.applyGlobal',
    'hello',
  ]);
  assert.deepEqual(hello.result.capabilities.methods.slice(-4), [
    'nodes.list',
    'node.shutdown',
    'node.doctor',
    'transcripts.search',
  ]);
  assert.equal(hello.result.capabilities.events.length, 9);
  const nodes = await agent.request('nodes.list', null);
  assert.deepEqual(
    nodes.result.nodes.map((n) => [n.id, n.control, n.sessions]),
    [
      ['a', false, 0],
      ['b', false, 0],
    ],
  );
  agent.proc.stdin.end();
  assert.deepEqual(await agent.exited, { code: 0, signal: null });
  assert.ok(!agent.messages.some((m) => m.unparsable), 'standard output holds protocol lines only');
});

test('stop triggers: SIGTERM, node.shutdown and a broken standard output', async (t) => {
  const viaSignal = await startAgent(t);
  await viaSignal.ready;
  viaSignal.proc.kill('SIGTERM');
  assert.deepEqual(await viaSignal.exited, { code: 0, signal: null }, 'SIGTERM');

  const viaMethod = await startAgent(t);
  await viaMethod.ready;
  const res = await viaMethod.request('node.shutdown');
  assert.deepEqual(res.result, { ok: true }, 'answered before it stops');
  assert.deepEqual(await viaMethod.exited, { code: 0, signal: null }, 'node.shutdown');

  const viaStdout = await startAgent(t);
  await viaStdout.ready;
  viaStdout.proc.stdout.destroy();
  viaStdout.send('{"id":1,"method":"hello"}');
  assert.deepEqual(await viaStdout.exited, { code: 1, signal: null }, 'reader of standard output gone');
});

test('configuration problems: invalid named file warns and uses defaults; no targets still starts', async (t) => {
  const broken = await startAgent(t, { configText: '{nope' });
  await broken.ready;
  assert.match(
    broken.stderr(),
    new RegExp(`\\[qvn-node\\] config ${broken.configPath} invalida: .* \\(uso defaults\\)`),
  );
  assert.match(broken.stderr(), /listo \(1 target\(s\): local:local\)/);

  const empty = await startAgent(t, { config: { targets: [] } });
  await empty.ready;
  assert.match(empty.stderr(), /listo \(0 target\(s\): \)/);
  assert.equal((await empty.request('hello')).result.node.transport, 'multi');
});

test('a data directory that cannot be created stops the start with status 1 and the reason', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-data-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  fs.writeFileSync(path.join(home, 'file'), 'x');
  const p = spawn(process.execPath, [path.join(ROOT, 'node', 'main.js')], {
    env: {
      ...process.env,
      QVN_NODE_CONFIG: path.join(home, 'none.json'),
      QVN_NODE_DATA: path.join(home, 'file', 'data'),
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let err = '';
  p.stderr.on('data', (c) => {
    err += c;
  });
  const code = await new Promise((r) => p.on('exit', r));
  assert.equal(code, 1);
  assert.match(err, /ENOTDIR/);
  assert.doesNotMatch(err, /listo/);
});

test('orphans of an earlier run are killed at start, unrelated processes are not', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-sweep-'));
  const spawnSleep = () => {
    const p = spawn('sleep', ['60'], { stdio: 'ignore' });
    t.after(() => {
      try {
        p.kill('SIGKILL');
      } catch {
        /* gone */
      }
    });
    return p;
  };
  const orphan = spawnSleep();
  const stranger = spawnSleep();
  fs.mkdirSync(path.join(home, 'data'));
  fs.writeFileSync(
    path.join(home, 'data', 'children.json'),
    JSON.stringify([
      { pid: orphan.pid, exe: 'sleep' },
      { pid: stranger.pid, exe: 'devin' },
    ]),
  );
  const agent = await startAgent(t, { dir: home });
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  await agent.ready;
  const lines = agent.stderr().split('\n');
  const sweepAt = lines.findIndex((l) => l === `[qvn-node] [cleanup] huerfano matado pid ${orphan.pid} sleep`);
  assert.ok(sweepAt >= 0, agent.stderr());
  assert.ok(sweepAt < lines.findIndex((l) => / listo /.test(l)), 'sweep before the ready line');
  await new Promise((r) => (orphan.exitCode !== null || orphan.signalCode !== null ? r() : orphan.once('exit', r)));
  assert.equal(orphan.signalCode, 'SIGTERM');
  assert.ok(alive(stranger.pid), 'unrelated process untouched');
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(home, 'data', 'children.json'), 'utf8')), []);
});

test('the bundled script runs with plain node and answers hello', async (t) => {
  const bundle = path.join(ROOT, 'dist', 'qvn-node.cjs');
  assert.ok(fs.existsSync(bundle), 'dist/qvn-node.cjs exists (npm run build)');
  assert.equal(fs.readFileSync(bundle, 'utf8').split('\n')[0], '#!/usr/bin/env node');
  const agent = await startAgent(t, { entry: bundle, config: { node: { id: 'b1' }, targets: [simTarget('local')] } });
  await agent.ready;
  const hello = await agent.request('hello');
  assert.deepEqual(hello.result.node, { id: 'b1', transport: 'local' });
});

const trackedPids = (dataDir) =>
  JSON.parse(fs.readFileSync(path.join(dataDir, 'children.json'), 'utf8')).map((r) => r.pid);

test('closing stdin or SIGTERM stops every agent process the node agent started', async (t) => {
  const triggers = [
    ['end of stdin', (agent) => agent.proc.stdin.end()],
    ['SIGTERM', (agent) => agent.proc.kill('SIGTERM')],
  ];
  for (const [name, stop] of triggers) {
    const agent = await startAgent(t, { config: { targets: [simTarget('local')] } });
    await agent.ready;
    const created = await agent.request('sessions.new', { cwd: agent.home });
    assert.ok(created.result && created.result.sessionId, `${name}: ${JSON.stringify(created)}`);
    const pids = trackedPids(agent.dataDir);
    assert.equal(pids.length, 1, `${name}: the session process is recorded`);
    assert.ok(alive(pids[0]));
    stop(agent);
    assert.deepEqual(await agent.exited, { code: 0, signal: null }, name);
    await waitUntil(() => !alive(pids[0]), `${name}: agent process gone`, 5000);
    assert.deepEqual(trackedPids(agent.dataDir), [], `${name}: tracker file emptied`);
  }
});

test('shutdown stops agent processes still loading, creating or connecting, ssh ones too', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-midload-'));
  const pidFile = path.join(home, 'pids');
  // An agent that never answers and outlives the end of its input, as one stuck in a slow load
  // would: only a signal from the node agent ends its ssh connection. It leaves its pid behind so
  // that the test can end it.
  const stuck = `echo $$ >> '${pidFile}'; exec sleep 30`;
  const sshd = await startSshd({ keys: [{ name: 'agent', command: stuck }] });
  t.after(async () => {
    const pids = fs.existsSync(pidFile) ? fs.readFileSync(pidFile, 'utf8').split('\n').filter(Boolean).map(Number) : [];
    for (const pid of pids)
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        /* gone */
      }
    await sshd.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  const targets = [
    { id: 'remote', transport: 'ssh', user: sshd.user, host: sshd.host, key: sshd.keyPath('agent') },
    { id: 'local', transport: 'local', cmd: ['sh', '-c', stuck] },
  ];
  const agent = await startAgent(t, { config: { targets }, env: { SSH_AUTH_SOCK: '' } });
  await agent.ready;
  // Per target: a session loading for a subscriber, one being created and the control connection
  // that a catalog starts; none of them ever gets its answer.
  for (const { id } of targets) {
    assert.equal(
      (await agent.request('sessions.subscribe', { sessionId: `${id}~s1` })).result.ok,
      true,
      `${id}: load started`,
    );
    agent.request('sessions.new', { node: id, cwd: home }).catch(() => {});
  }
  agent.request('sessions.list').catch(() => {});
  await waitUntil(
    () => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').split('\n').filter(Boolean).length === 6,
    'six stuck agents',
  );
  const kids = childPids(agent.proc.pid);
  const comm = (pid) => fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  assert.deepEqual(kids.map(comm).filter((c) => c === 'ssh').length, 3, 'three ssh connections');
  agent.proc.kill('SIGTERM');
  assert.deepEqual(await agent.exited, { code: 0, signal: null });
  await waitUntil(() => kids.every((pid) => !alive(pid)), 'every agent process the node agent started to end', 5000);
});

test('a node agent killed hard leaves its agent processes recorded; the next start kills them', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-orphan-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  // An agent that outlives the end of its input, as a stuck agent would; after the scripted agent
  // ends, the same process becomes `sleep`, so only its recorded start time still says it is ours.
  const lingering = {
    id: 'local',
    transport: 'local',
    cmd: ['sh', '-c', `"${process.execPath}" "${path.join(ROOT, 'tools', 'sim-agent.cjs')}"; exec sleep 60`],
  };
  const first = await startAgent(t, { dir: home, config: { targets: [lingering] } });
  await first.ready;
  assert.ok((await first.request('sessions.new', { cwd: home })).result, 'session created');
  const [orphan] = trackedPids(first.dataDir);
  first.proc.kill('SIGKILL');
  await first.exited;
  t.after(() => {
    try {
      process.kill(orphan, 'SIGKILL');
    } catch {
      /* gone */
    }
  });
  assert.deepEqual(trackedPids(first.dataDir), [orphan], 'record survives the hard kill');
  await waitUntil(
    () => fs.readFileSync(`/proc/${orphan}/comm`, 'utf8').trim() === 'sleep',
    'orphan turned into sleep',
    10000,
  );
  assert.ok(alive(orphan), 'orphan still running');

  const second = await startAgent(t, { dir: home, config: { targets: [lingering] } });
  await second.ready;
  assert.match(second.stderr(), new RegExp(`\\[cleanup\\] huerfano matado pid ${orphan} sleep`));
  await waitUntil(() => !alive(orphan), 'orphan killed', 10000);
});

test('a second node agent on the same data directory refuses to start and touches nothing of the first', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-lock-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const first = await startAgent(t, { dir: home, config: { targets: [simTarget('local')] } });
  await first.ready;
  assert.ok((await first.request('sessions.new', { cwd: home })).result, 'session created');
  const [agentPid] = trackedPids(first.dataDir);

  const second = await startAgent(t, { dir: home, config: { targets: [simTarget('local')] } });
  await assert.rejects(second.ready, /ended before it was ready/);
  assert.deepEqual(await second.exited, { code: 1, signal: null });
  assert.match(
    second.stderr(),
    new RegExp(`no arranco: otro nodo \\(pid ${first.proc.pid}\\) ya usa el directorio de datos ${first.dataDir}`),
  );
  assert.doesNotMatch(second.stderr(), /huerfano/);
  assert.ok(alive(agentPid), "the first node agent's agent process still runs");
  assert.deepEqual(trackedPids(first.dataDir), [agentPid], 'and is still recorded');

  // Once the first one is gone (even killed hard) the directory is free again.
  first.proc.kill('SIGKILL');
  await first.exited;
  const third = await startAgent(t, { dir: home, config: { targets: [simTarget('local')] } });
  await third.ready;
  assert.doesNotMatch(third.stderr(), /ya usa el directorio/);
});

test('ssh agent processes are recorded and swept like local ones; an ssh process of the user with the same key is left alone', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-sshsweep-'));
  const pidFile = path.join(home, 'pids');
  const stuck = `echo $$ >> '${pidFile}'; exec sleep 30`;
  const sshd = await startSshd({ keys: [{ name: 'agent', command: stuck }] });
  t.after(async () => {
    const pids = fs.existsSync(pidFile) ? fs.readFileSync(pidFile, 'utf8').split('\n').filter(Boolean).map(Number) : [];
    for (const pid of pids)
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        /* gone */
      }
    await sshd.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  const key = sshd.keyPath('agent');
  // Stands in for the user's own terminal session: its command line reads "ssh ... <key>".
  const users = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)', 'ssh', '-i', key, 'u@h'], {
    stdio: 'ignore',
  });
  t.after(() => {
    try {
      users.kill('SIGKILL');
    } catch {
      /* gone */
    }
  });
  const targets = [{ id: 'remote', transport: 'ssh', user: sshd.user, host: sshd.host, key }];

  const first = await startAgent(t, { dir: home, config: { targets }, env: { SSH_AUTH_SOCK: '' } });
  await first.ready;
  assert.equal((await first.request('sessions.subscribe', { sessionId: 'remote~s1' })).result.ok, true);
  const records = () => JSON.parse(fs.readFileSync(path.join(first.dataDir, 'children.json'), 'utf8'));
  const [record] = await waitUntil(() => (records().length === 1 ? records() : null), 'the ssh process recorded');
  assert.equal(record.exe, 'ssh');
  assert.equal(typeof record.start, 'string', 'with its start time');
  first.proc.kill('SIGKILL');
  await first.exited;
  assert.ok(alive(record.pid), 'the ssh process outlives the hard kill');

  const second = await startAgent(t, { dir: home, config: { targets }, env: { SSH_AUTH_SOCK: '' } });
  await second.ready;
  assert.match(second.stderr(), new RegExp(`huerfano matado pid ${record.pid} ssh`));
  await waitUntil(() => !alive(record.pid), 'the orphaned ssh process to end', 5000);
  assert.ok(alive(users.pid), "the user's own ssh process with that key is untouched");
});

test('at start, temporaries of interrupted writes are removed and the data directory and its files become owner-only', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-tidy-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const data = path.join(home, 'data');
  fs.mkdirSync(data, { mode: 0o755 });
  fs.chmodSync(data, 0o755);
  const leftovers = ['.meta.json.4242.0a1b2c3d.tmp', '.children.json.17.ffffffff.tmp', 'node.lock.99.tmp'];
  const kept = ['notas.txt', '.meta.json.tmp', 'meta.json.invalid-1700000000000'];
  for (const name of [...leftovers, ...kept]) fs.writeFileSync(path.join(data, name), 'x');
  for (const name of ['meta.json', 'children.json'])
    fs.writeFileSync(path.join(data, name), name === 'meta.json' ? '{}' : '[]', { mode: 0o644 });
  const mode = (name) => (fs.statSync(path.join(data, name)).mode & 0o777).toString(8);

  const agent = await startAgent(t, { dir: home, config: { targets: [] } });
  await agent.ready;
  assert.deepEqual(
    leftovers.filter((n) => fs.existsSync(path.join(data, n))),
    [],
    'temporaries removed',
  );
  assert.deepEqual(
    kept.filter((n) => fs.existsSync(path.join(data, n))),
    kept,
    'other files kept',
  );
  assert.equal(mode('.'), '700', 'data directory');
  for (const name of ['meta.json', 'children.json', 'node.lock']) assert.equal(mode(name), '600', name);
  await agent.request('meta.set', { sessionId: 's1', note: 'privada' });
  assert.equal(mode('meta.json'), '600', 'meta.json as rewritten');

  const fresh = path.join(home, 'fresh');
  const other = await startAgent(t, { config: { targets: [] }, env: { QVN_NODE_DATA: fresh } });
  await other.ready;
  assert.equal((fs.statSync(fresh).mode & 0o777).toString(8), '700', 'a new data directory');
});
