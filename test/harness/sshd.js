'use strict';
// A throw-away OpenSSH server on a random loopback address, port 22, for tests of everything that
// runs `ssh`. The product's ssh command lines take no port and no extra options, so the server sits
// on port 22 of its own 127.x.y.z address and a drop-in under /etc/ssh/ssh_config.d/ points the
// client at a private known_hosts for that address only. Needs root (port 22, logins as root).
//
//   const { startSshd } = require('../harness/sshd.js');
//   const s = await startSshd({ keys: [{ name: 'agent', command: 'node /abs/tools/sim-agent.cjs' }] });
//   // s.host, s.user, s.keyPath('agent'), s.env (for spawning ssh), s.sshConfig (for ssh -F)
//   await s.stop();
//
// Key options: `command` becomes a forced command (it sees SSH_ORIGINAL_COMMAND); `authorized: false`
// makes a key the server refuses; `nodeOnPath: false` (per key, or for all keys on startSshd) gives
// the session a PATH with every usual program except Node.js.
//
// CLI, for tests in other languages:
//   node test/harness/sshd.js start [DIR] [--no-node-on-path] [--key NAME[:COMMAND]]... [--refused-key NAME]...
// prints one JSON line {host, user, port, dir, sshConfig, knownHosts, log, pid, keyPath: {NAME: path}}
// (the server's files go to a fresh directory inside DIR when given, else under the temp dir)
// and keeps the server up until its standard input closes or it gets SIGTERM/SIGINT.

const fs = require('node:fs');
const fsp = require('node:fs/promises');
const os = require('node:os');
const net = require('node:net');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawn, execFile } = require('node:child_process');

const SSHD = '/usr/sbin/sshd';
const SSH_CONFIG = '/etc/ssh/ssh_config';
const DROPIN_DIR = '/etc/ssh/ssh_config.d';
const INCLUDE_LINE = 'Include /etc/ssh/ssh_config.d/*.conf';
const NAME_RE = /^[A-Za-z0-9_.-]{1,64}$/;
const HIDDEN_PROGRAMS = new Set(['node', 'nodejs', 'npm', 'npx', 'corepack']);
const PATH_DIRS = ['/usr/local/sbin', '/usr/local/bin', '/usr/sbin', '/usr/bin', '/sbin', '/bin'];
const READY_TIMEOUT_MS = 10000;
const ATTEMPTS = 5;

function run(file, args) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { timeout: 30000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${file} ${args.join(' ')}: ${stderr || err.message}`));
      else resolve(stdout);
    });
  });
}

function randomLoopback() {
  // 127.0.0.0/24 is left alone: other tests and services like 127.0.0.1.
  const b = crypto.randomInt(1, 255);
  const c = crypto.randomInt(0, 256);
  const d = crypto.randomInt(1, 255);
  return `127.${b}.${c}.${d}`;
}

// authorized_keys option values are double-quoted; a quote inside is written as \".
function quoteOption(value) {
  if (/[\r\n]/.test(value)) throw new Error('option values cannot span lines');
  return `"${value.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
}

// A directory holding links to every program on the usual PATH except Node.js and its tools, so
// `command -v node` finds nothing in a session that uses it as PATH.
async function makeNoNodeBin(dir) {
  const bin = path.join(dir, 'no-node-bin');
  await fsp.mkdir(bin, { mode: 0o755 });
  const seen = new Set();
  for (const d of PATH_DIRS) {
    let names;
    try {
      names = await fsp.readdir(d);
    } catch {
      continue;
    }
    for (const name of names) {
      if (seen.has(name) || HIDDEN_PROGRAMS.has(name)) continue;
      seen.add(name);
      await fsp.symlink(path.join(d, name), path.join(bin, name)).catch(() => {});
    }
  }
  return bin;
}

// Drop-ins of servers whose test was killed before it could stop them point at known_hosts files
// that are gone; they only clutter the client configuration.
function removeStaleDropins() {
  let names;
  try {
    names = fs.readdirSync(DROPIN_DIR);
  } catch {
    return;
  }
  for (const name of names) {
    if (!/^qvn-test-127\.\d+\.\d+\.\d+\.conf$/.test(name)) continue;
    const file = path.join(DROPIN_DIR, name);
    try {
      const m = /UserKnownHostsFile (\S+)/.exec(fs.readFileSync(file, 'utf8'));
      if (m && !fs.existsSync(m[1])) fs.rmSync(file, { force: true });
    } catch {
      // another test removed it meanwhile
    }
  }
}

function ensureSystemInclude() {
  const text = fs.readFileSync(SSH_CONFIG, 'utf8');
  if (text.split('\n').some((l) => l.trim() === INCLUDE_LINE)) return;
  // The drop-in only works when the system client configuration reads the directory first.
  fs.writeFileSync(SSH_CONFIG, `${INCLUDE_LINE}\n${text}`);
}

function clientConfig(host, knownHosts) {
  return [
    `Host ${host}`,
    `    UserKnownHostsFile ${knownHosts}`,
    '    GlobalKnownHostsFile /dev/null',
    '    StrictHostKeyChecking yes',
    '    CheckHostIP no',
    '    UpdateHostKeys no',
    '    HashKnownHosts no',
    '    IdentitiesOnly yes',
    '    IdentityAgent none',
    '    PasswordAuthentication no',
    '    KbdInteractiveAuthentication no',
    '    GSSAPIAuthentication no',
    '    ControlMaster no',
    '    ControlPath none',
    '',
  ].join('\n');
}

function serverConfig({ host, dir, hostKey, authorizedKeys, pidFile }) {
  return [
    `ListenAddress ${host}:22`,
    `HostKey ${hostKey}`,
    `PidFile ${pidFile}`,
    `AuthorizedKeysFile ${authorizedKeys}`,
    'PermitRootLogin prohibit-password',
    'PubkeyAuthentication yes',
    'PasswordAuthentication no',
    'KbdInteractiveAuthentication no',
    'UsePAM no',
    'StrictModes no',
    'PermitUserEnvironment PATH',
    'AllowTcpForwarding yes',
    'X11Forwarding no',
    'PrintMotd no',
    'PrintLastLog no',
    'UseDNS no',
    'MaxStartups 100:30:200',
    'MaxSessions 50',
    'LogLevel VERBOSE',
    `# test server in ${dir}`,
    '',
  ].join('\n');
}

function canConnect(host, port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host, port });
    const done = (ok) => {
      sock.destroy();
      resolve(ok);
    };
    sock.setTimeout(1000, () => done(false));
    sock.once('connect', () => done(true));
    sock.once('error', () => done(false));
  });
}

async function waitReady(proc, host, logFile) {
  const deadline = Date.now() + READY_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null || proc.signalCode !== null) break;
    if (await canConnect(host, 22)) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  let log = '';
  try {
    log = fs.readFileSync(logFile, 'utf8');
  } catch {
    // no log yet
  }
  return log;
}

function descendants(pid) {
  // Connection handlers are children of the listener; they are ours to stop as well.
  const out = [];
  let entries;
  try {
    entries = fs.readdirSync('/proc');
  } catch {
    return out;
  }
  for (const e of entries) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${e}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(e));
    } catch {
      // the process ended meanwhile
    }
  }
  return out;
}

/**
 * Starts sshd on port 22 of a random 127.x.y.z address with fresh keys.
 * options: { keys: [{ name, command?, authorized?, nodeOnPath? }], nodeOnPath = true, dir? }
 * Resolves to { host, user, port, dir, sshConfig, knownHosts, log, pid, env, keyPath(name), stop() }.
 */
async function startSshd(options = {}) {
  if (typeof process.getuid === 'function' && process.getuid() !== 0) {
    throw new Error('startSshd needs root: sshd listens on port 22 and logs in as root');
  }
  const keys = options.keys || [];
  for (const k of keys) {
    if (!k || !NAME_RE.test(k.name || '')) throw new Error(`bad key name: ${JSON.stringify(k && k.name)}`);
  }
  if (new Set(keys.map((k) => k.name)).size !== keys.length) throw new Error('duplicate key names');
  const user = os.userInfo().username;
  // Always a fresh directory of our own, even inside a given one: stop() removes it whole.
  const base = options.dir ? path.resolve(options.dir) : os.tmpdir();
  await fsp.mkdir(base, { recursive: true });
  const dir = await fsp.mkdtemp(path.join(base, 'qvn-sshd-'));
  // sshd reads authorized_keys as the account logging in, and that account's sessions use the
  // no-node PATH: other accounts must be able to pass through (not list) this directory.
  await fsp.chmod(dir, 0o711);
  let stopped = false;
  let proc = null;
  let dropin = null;
  // A test process that ends without stop() must not leave the server or the drop-in behind.
  const onExit = () => {
    if (proc && proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    if (dropin) fs.rmSync(dropin, { force: true });
    fs.rmSync(dir, { recursive: true, force: true });
  };
  process.once('exit', onExit);
  const stop = async () => {
    if (stopped) return;
    stopped = true;
    process.removeListener('exit', onExit);
    if (proc && proc.exitCode === null && proc.signalCode === null) {
      const children = descendants(proc.pid);
      const exited = new Promise((r) => proc.once('exit', r));
      for (const pid of [proc.pid, ...children]) {
        try {
          process.kill(pid, 'SIGTERM');
        } catch {
          // already gone
        }
      }
      const timer = setTimeout(() => {
        try {
          process.kill(proc.pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }, 3000);
      await exited;
      clearTimeout(timer);
    }
    if (dropin) fs.rmSync(dropin, { force: true });
    fs.rmSync(dir, { recursive: true, force: true });
  };

  try {
    await fsp.mkdir('/run/sshd', { recursive: true, mode: 0o755 }); // privilege separation directory
    const hostKey = path.join(dir, 'host_ed25519');
    await run('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'qvn-test-host', '-f', hostKey]);
    const hostPub = fs.readFileSync(`${hostKey}.pub`, 'utf8').trim().split(/\s+/).slice(0, 2).join(' ');

    const keyDir = path.join(dir, 'keys');
    await fsp.mkdir(keyDir, { mode: 0o700 });
    const keyPaths = {};
    const defaultNodeOnPath = options.nodeOnPath !== false;
    let noNodeBin = null;
    const lines = [];
    for (const k of keys) {
      const file = path.join(keyDir, k.name);
      await run('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', `qvn-test-${k.name}`, '-f', file]);
      keyPaths[k.name] = file;
      if (k.authorized === false) continue;
      const opts = [];
      if (k.command) opts.push(`command=${quoteOption(k.command)}`);
      if ((k.nodeOnPath ?? defaultNodeOnPath) === false) {
        noNodeBin = noNodeBin || (await makeNoNodeBin(dir));
        opts.push(`environment=${quoteOption(`PATH=${noNodeBin}`)}`);
      }
      const pub = fs.readFileSync(`${file}.pub`, 'utf8').trim();
      lines.push(opts.length ? `${opts.join(',')} ${pub}` : pub);
    }
    const authorizedKeys = path.join(dir, 'authorized_keys');
    fs.writeFileSync(authorizedKeys, lines.length ? `${lines.join('\n')}\n` : '', { mode: 0o644 });

    const log = path.join(dir, 'sshd.log');
    const pidFile = path.join(dir, 'sshd.pid');
    const conf = path.join(dir, 'sshd_config');
    const knownHosts = path.join(dir, 'known_hosts');
    const sshConfig = path.join(dir, 'ssh_config');
    ensureSystemInclude();
    removeStaleDropins();

    let host = null;
    let lastLog = '';
    for (let attempt = 0; attempt < ATTEMPTS && !host; attempt++) {
      const candidate = randomLoopback();
      fs.writeFileSync(conf, serverConfig({ host: candidate, dir, hostKey, authorizedKeys, pidFile }));
      fs.writeFileSync(knownHosts, `${candidate} ${hostPub}\n`);
      fs.writeFileSync(sshConfig, clientConfig(candidate, knownHosts));
      // Another server already answering there means the address is taken: pick another.
      if (await canConnect(candidate, 22)) continue;
      dropin = path.join(DROPIN_DIR, `qvn-test-${candidate}.conf`);
      fs.mkdirSync(DROPIN_DIR, { recursive: true });
      fs.writeFileSync(dropin, clientConfig(candidate, knownHosts));
      proc = spawn(SSHD, ['-D', '-f', conf, '-E', log], { stdio: 'ignore' });
      proc.on('error', () => {});
      const ready = await waitReady(proc, candidate, log);
      if (ready === true) {
        host = candidate;
        break;
      }
      lastLog = ready;
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      fs.rmSync(dropin, { force: true });
      dropin = null;
      proc = null;
    }
    if (!host) throw new Error(`sshd did not start: ${lastLog.trim().slice(-2000)}`);

    const env = { ...process.env };
    delete env.SSH_AUTH_SOCK; // only the keys given with -i may be offered
    const server = {
      host,
      user,
      port: 22,
      dir,
      sshConfig,
      knownHosts,
      log,
      pid: proc.pid,
      env,
      keyPaths,
      keyPath(name) {
        if (!Object.prototype.hasOwnProperty.call(keyPaths, name)) throw new Error(`unknown key: ${name}`);
        return keyPaths[name];
      },
      stop,
    };
    return server;
  } catch (e) {
    await stop();
    throw e;
  }
}

function parseCli(argv) {
  const opts = { keys: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--no-node-on-path') opts.nodeOnPath = false;
    else if (a === '--key' || a === '--refused-key') {
      const spec = argv[++i];
      if (!spec) throw new Error(`${a} needs a value`);
      const colon = spec.indexOf(':');
      const name = colon < 0 ? spec : spec.slice(0, colon);
      const key = { name };
      if (colon >= 0) key.command = spec.slice(colon + 1);
      if (a === '--refused-key') key.authorized = false;
      opts.keys.push(key);
    } else if (!a.startsWith('--') && !opts.dir) opts.dir = a;
    else throw new Error(`unknown argument: ${a}`);
  }
  return opts;
}

async function cli(argv) {
  if (argv[0] !== 'start') {
    process.stderr.write(
      'usage: node test/harness/sshd.js start [DIR] [--no-node-on-path] [--key NAME[:COMMAND]]... [--refused-key NAME]...\n',
    );
    process.exit(2);
  }
  let server;
  try {
    server = await startSshd(parseCli(argv.slice(1)));
  } catch (e) {
    process.stderr.write(`${e.message}\n`);
    process.exit(1);
  }
  const { host, user, port, dir, sshConfig, knownHosts, log, pid, keyPaths } = server;
  process.stdout.write(
    `${JSON.stringify({ host, user, port, dir, sshConfig, knownHosts, log, pid, keyPath: keyPaths })}\n`,
  );
  let ending = false;
  const end = async () => {
    if (ending) return;
    ending = true;
    await server.stop();
    process.exit(0);
  };
  process.stdin.on('end', end);
  process.stdin.on('error', end);
  process.stdin.resume();
  process.on('SIGTERM', end);
  process.on('SIGINT', end);
  process.on('SIGHUP', end);
}

if (require.main === module) cli(process.argv.slice(2));

module.exports = { startSshd };
