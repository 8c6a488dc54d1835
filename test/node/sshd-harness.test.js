'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, execFileSync } = require('node:child_process');
const { startSshd } = require('../harness/sshd.js');

const HARNESS = path.join(__dirname, '..', 'harness', 'sshd.js');
const skip =
  process.getuid() !== 0 ? 'needs root for sshd on port 22' : !fs.existsSync('/usr/sbin/sshd') ? 'no sshd' : false;

// The options a product-style invocation uses: no port, no config file, no known_hosts option.
function ssh(env, key, dest, command) {
  const args = ['-T', '-i', key, '-o', 'BatchMode=yes', '-o', 'ConnectTimeout=10', '-o', 'LogLevel=ERROR', dest];
  if (command) args.push(command);
  return new Promise((resolve) => {
    const p = spawn('ssh', args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (err += d));
    p.on('close', (code) => resolve({ code, out, err }));
  });
}

test('loopback sshd: keys, forced commands and a PATH without node', { skip }, async (t) => {
  const s = await startSshd({
    keys: [
      { name: 'plain' },
      { name: 'forced', command: 'printf "orig=[%s]" "$SSH_ORIGINAL_COMMAND"' },
      { name: 'nonode', nodeOnPath: false },
      { name: 'refused', authorized: false },
    ],
  });
  t.after(() => s.stop());
  assert.match(s.host, /^127\.\d+\.\d+\.\d+$/);
  assert.notEqual(s.host.split('.')[1], '0', 'stays off 127.0.0.0/24');
  const dest = `${s.user}@${s.host}`;
  const dropin = `/etc/ssh/ssh_config.d/qvn-test-${s.host}.conf`;
  assert.ok(fs.existsSync(dropin), 'client drop-in present while running');

  const cases = [
    {
      key: 'plain',
      command: 'echo "$USER"; command -v node || echo NO_NODE',
      code: 0,
      out: new RegExp(`^${s.user}\\n/.*node\\n$`),
    },
    { key: 'forced', command: 'transcript abc-1', code: 0, out: /^orig=\[transcript abc-1\]$/ },
    { key: 'forced', command: undefined, code: 0, out: /^orig=\[\]$/ },
    { key: 'nonode', command: 'command -v node || echo NO_NODE; command -v sh', code: 0, out: /^NO_NODE\n.*\/sh\n$/ },
    { key: 'refused', command: 'echo hi', code: 255, out: /^$/, err: /Permission denied/ },
  ];
  for (const c of cases) {
    const r = await ssh(s.env, s.keyPath(c.key), dest, c.command);
    assert.equal(r.code, c.code, `${c.key} ${c.command}: exit code (stderr: ${r.err})`);
    assert.match(r.out, c.out, `${c.key} ${c.command}: output`);
    if (c.err) assert.match(r.err, c.err, `${c.key}: error text`);
  }

  // The same host key must be accepted by a plain `ssh -F` with the generated config too.
  const viaConfig = await new Promise((resolve) => {
    const p = spawn(
      'ssh',
      ['-F', s.sshConfig, '-i', s.keyPath('plain'), '-o', 'BatchMode=yes', dest, 'echo via-config'],
      { env: s.env },
    );
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('close', (code) => resolve({ code, out }));
  });
  assert.deepEqual(viaConfig, { code: 0, out: 'via-config\n' });

  const { pid, dir } = s;
  await s.stop();
  assert.throws(() => process.kill(pid, 0), /ESRCH/, 'sshd stopped');
  assert.ok(!fs.existsSync(dropin), 'drop-in removed');
  assert.ok(!fs.existsSync(dir), 'temp dir removed');
});

test(
  'an ordinary account logs in too, with and without node on its PATH',
  { skip: skip || (!fs.existsSync('/usr/sbin/useradd') && 'no useradd') },
  async (t) => {
    const name = `qvnh${process.pid}`;
    const home = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'qvn-home-'));
    fs.chmodSync(home, 0o755);
    execFileSync('useradd', ['-M', '-d', home, '-s', '/bin/sh', '-p', '*', name]);
    t.after(() => {
      execFileSync('userdel', [name]);
      fs.rmSync(home, { recursive: true, force: true });
    });
    const s = await startSshd({ keys: [{ name: 'plain' }, { name: 'nonode', nodeOnPath: false }] });
    t.after(() => s.stop());
    const plain = await ssh(s.env, s.keyPath('plain'), `${name}@${s.host}`, 'id -un; command -v node || echo NO_NODE');
    assert.equal(plain.code, 0, plain.err);
    assert.match(plain.out, new RegExp(`^${name}\\n/.*node\\n$`));
    const hidden = await ssh(
      s.env,
      s.keyPath('nonode'),
      `${name}@${s.host}`,
      'id -un; command -v node || echo NO_NODE',
    );
    assert.equal(hidden.code, 0, hidden.err);
    assert.equal(hidden.out, `${name}\nNO_NODE\n`, 'programs other than node still run');
  },
);

test('CLI form prints the server as JSON and cleans up when stdin closes', { skip }, async () => {
  const p = spawn(
    process.execPath,
    [HARNESS, 'start', '--key', 'a', '--key', 'b:echo forced-b', '--refused-key', 'c'],
    {
      stdio: ['pipe', 'pipe', 'inherit'],
    },
  );
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: p.stdout }).once('line', resolve);
    p.once('exit', (code) => reject(new Error(`harness exited ${code}`)));
  });
  const info = JSON.parse(line);
  assert.deepEqual(Object.keys(info.keyPath).sort(), ['a', 'b', 'c']);
  const dest = `${info.user}@${info.host}`;
  const env = { ...process.env };
  delete env.SSH_AUTH_SOCK;
  assert.equal((await ssh(env, info.keyPath.a, dest, 'echo hello')).out, 'hello\n');
  assert.equal((await ssh(env, info.keyPath.b, dest, 'anything')).out, 'forced-b\n');
  assert.equal((await ssh(env, info.keyPath.c, dest, 'echo hello')).code, 255);

  const exited = new Promise((resolve) => p.once('exit', resolve));
  p.stdin.end();
  assert.equal(await exited, 0);
  assert.throws(() => process.kill(info.pid, 0), /ESRCH/, 'sshd stopped');
  assert.ok(!fs.existsSync(info.dir), 'temp dir removed');
  assert.ok(!fs.existsSync(`/etc/ssh/ssh_config.d/qvn-test-${info.host}.conf`), 'drop-in removed');
});
