'use strict';
// The node doctor: what makes a node fail in practice, checked for every agent target, each
// failure with a hint that says how to fix it. Every check is bounded in time, so the answer comes
// even when an agent or a remote host hangs.
//
//   await runDoctor(node) -> { node, ok, ms, checks: [{ id, target, title, ok, detail, fix, ms }] }
//
// `ok` is true, false, or null for a check that could not be made (said in `detail`); `target` is
// the agent target's id, or null for checks of the node itself.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { AcpConnection } = require('../daemon/acp');
const { splitCmdline } = require('../daemon/acp/start-spec');
const { trackAgent } = require('../daemon/nodes/child-tracker');
const { DEFAULT_CMD, SSH_OPTIONS, sshDestination } = require('../daemon/nodes/targets');
const { defaultTranscriptDir } = require('../daemon/nodes/transcripts');
const { INITIALIZE_PARAMS } = require('./live-sessions');

const HANDSHAKE_MS = 15000;
const MAX_HANDSHAKE_MS = 60000;
const VERSION_MS = 5000;
const SSH_MS = 20000;
const MIN_FREE_BYTES = 100 * 1024 * 1024;
const MIN_NODE_MAJOR = 18;
const PROBE = 'qvn-doctor-probe';
// Where agents' installers usually put the command, outside the PATH a service or an ssh login
// without a terminal gets.
const USER_BIN_DIRS = ['.local/bin', 'bin', '.devin/bin', '.npm-global/bin', '.cargo/bin', '.bun/bin'];
const SYSTEM_BIN_DIRS = ['/usr/local/bin', '/opt/homebrew/bin', '/snap/bin'];

const since = (t0) => Date.now() - t0;

function check(id, target, title, t0, ok, detail, fix = '') {
  return { id, target, title, ok, detail, fix: ok === false ? fix : '', ms: since(t0) };
}

/** Program and arguments of a local target's command line. */
function commandArgv(target) {
  const cmd = target.cmd ?? DEFAULT_CMD;
  return Array.isArray(cmd) ? cmd.map(String) : splitCmdline(String(cmd));
}

function isExecutable(file, platform) {
  try {
    const st = fs.statSync(file);
    if (!st.isFile()) return false;
    if (platform !== 'win32') fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/** The file a program name runs from on `pathText`, or null; names with a directory are taken as they are. */
function findOnPath(program, pathText, { platform = process.platform, pathExt = process.env.PATHEXT } = {}) {
  const exts =
    platform === 'win32' && !/\.[^\\/]+$/.test(program)
      ? [
          '',
          ...String(pathExt || '.COM;.EXE;.BAT;.CMD')
            .split(';')
            .filter(Boolean),
        ]
      : [''];
  if (/[\\/]/.test(program)) {
    for (const ext of exts) if (isExecutable(program + ext, platform)) return program + ext;
    return null;
  }
  const sep = platform === 'win32' ? ';' : ':';
  for (const dir of String(pathText || '').split(sep)) {
    if (!dir) continue;
    for (const ext of exts) {
      const file = path.join(dir, program + ext);
      if (isExecutable(file, platform)) return file;
    }
  }
  return null;
}

/** Runs a program with no input, bounded; resolves { code, out, err, timedOut, spawnError }. */
function runBounded(file, args, ms) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], windowsHide: true });
    } catch (err) {
      return resolve({ code: -1, out: '', err: '', timedOut: false, spawnError: err.message });
    }
    let out = '';
    let err = '';
    let timedOut = false;
    const cap = (s, c) => (s.length < 65536 ? s + c.toString('utf8') : s);
    child.stdout.on('data', (c) => (out = cap(out, c)));
    child.stderr.on('data', (c) => (err = cap(err, c)));
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, ms);
    child.on('error', (e) => {
      clearTimeout(timer);
      resolve({ code: -1, out, err, timedOut, spawnError: e.message });
    });
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code: code === null ? -1 : code, out, err, timedOut, spawnError: null });
    });
  });
}

const firstLine = (s) =>
  String(s || '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .find((l) => l !== '') || '';

/** Where a program missing from the PATH may still be installed, for the hint. */
function installedElsewhere(program, platform) {
  if (/[\\/]/.test(program)) return null;
  const dirs = [...USER_BIN_DIRS.map((d) => path.join(os.homedir(), d)), ...SYSTEM_BIN_DIRS];
  for (const dir of dirs) {
    const file = path.join(dir, program);
    if (isExecutable(file, platform)) return file;
  }
  return null;
}

function commandCheck(target, env, platform) {
  const t0 = Date.now();
  const argv = commandArgv(target);
  const title = 'comando del agente';
  if (argv.length === 0)
    return {
      check: check(
        'cmd',
        target.id,
        title,
        t0,
        false,
        'comando vacío',
        'poné el comando del agente en `cmd` del target, por ejemplo "devin acp"',
      ),
      argv,
    };
  const program = argv[0];
  const found = findOnPath(program, env.PATH ?? env.Path, { platform, pathExt: env.PATHEXT });
  if (found) return { check: check('cmd', target.id, title, t0, true, `${argv.join(' ')} → ${found}`), argv, found };
  const elsewhere = installedElsewhere(program, platform);
  const fix = elsewhere
    ? `está en ${elsewhere}, fuera del PATH que ve un login no interactivo: poné esa ruta completa en \`cmd\` del target o agregá ${path.dirname(elsewhere)} al PATH del servicio`
    : /[\\/]/.test(program)
      ? `no existe o no es ejecutable: corregí la ruta en \`cmd\` del target`
      : `instalá el agente en este host o poné su ruta completa en \`cmd\` del target`;
  return { check: check('cmd', target.id, title, t0, false, `'${program}' no está en el PATH del nodo`, fix), argv };
}

/** `<program> [script] --version`: an interpreter's script arguments stay, the agent's subcommand goes. */
async function versionOf(argv, found) {
  const scripts = [];
  for (const a of argv.slice(1)) {
    if (a.startsWith('-') || !fs.existsSync(a)) break;
    scripts.push(a);
  }
  const r = await runBounded(found, [...scripts, '--version'], VERSION_MS);
  return r.code === 0 && !r.timedOut ? firstLine(r.out) || firstLine(r.err) : '';
}

/** Starts an agent process for the target and asks "initialize"; always stops it again. */
async function handshake(node, target, ms) {
  const conn = new AcpConnection(target, { log: node.log });
  conn.start();
  trackAgent(node.tracker, conn);
  const t0 = Date.now();
  try {
    const result = await conn.request('initialize', INITIALIZE_PARAMS, ms);
    return { ok: true, ms: since(t0), result };
  } catch (err) {
    return { ok: false, ms: since(t0), error: err.message };
  } finally {
    conn.kill();
  }
}

function agentInfoText(result) {
  const info = result && typeof result === 'object' ? result.agentInfo : null;
  if (!info || typeof info !== 'object') return '';
  return [info.name, info.version].filter((v) => typeof v === 'string' && v !== '').join(' ');
}

function handshakeCheck(target, hs, t0) {
  const title = 'handshake ACP';
  const c = check('acp', target.id, title, t0, hs.ok, hs.ok ? `initialize respondió en ${hs.ms} ms` : hs.error);
  c.ms = hs.ms;
  if (hs.ok) return c;
  const ssh = target.transport === 'ssh';
  if (/timeout/.test(hs.error))
    c.fix = ssh
      ? 'el host no contestó initialize: la llave debe correr un agente ACP (comando forzado en authorized_keys)'
      : 'el comando no contestó initialize: ¿es un agente ACP? (por ejemplo "devin acp")';
  else
    c.fix = ssh
      ? 'la sesión ssh terminó sin agente: revisá el comando forzado de la llave en el host'
      : 'el agente terminó antes de contestar: probá el comando a mano en una terminal y mirá su error';
  return c;
}

async function localTargetChecks(node, target, env, platform, ms) {
  const t0 = Date.now();
  const { check: cmd, argv, found } = commandCheck(target, env, platform);
  const [hs, version] = await Promise.all([
    handshake(node, target, ms),
    found ? versionOf(argv, found) : Promise.resolve(''),
  ]);
  const out = [cmd];
  const vt = Date.now();
  const v = version || agentInfoText(hs.result);
  out.push(
    found
      ? check('version', target.id, 'versión del agente', vt, v ? true : null, v || 'no informa versión')
      : check('version', target.id, 'versión del agente', vt, null, 'sin comando no hay versión'),
  );
  out[1].ms = since(t0);
  out.push(handshakeCheck(target, hs, t0));
  out.push(transcriptCheck(target));
  return out;
}

function transcriptCheck(target) {
  const t0 = Date.now();
  const dir = target.transcriptDir || defaultTranscriptDir();
  const title = 'carpeta de transcripts';
  try {
    if (!fs.statSync(dir).isDirectory()) throw new Error('no es una carpeta');
    fs.accessSync(dir, fs.constants.R_OK);
    const n = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).length;
    return check('transcripts', target.id, title, t0, true, `${dir} (${n} transcript(s))`);
  } catch (err) {
    const missing = err.code === 'ENOENT';
    return check(
      'transcripts',
      target.id,
      title,
      t0,
      false,
      missing ? `${dir} no existe` : `${dir}: ${err.message}`,
      missing
        ? 'se crea con la primera sesión del agente; si el agente los guarda en otro lado, poné `transcriptDir` en el target'
        : 'dale permiso de lectura al usuario del nodo o poné `transcriptDir` en el target',
    );
  }
}

const SSH_HINTS = [
  [/identity file .* not accessible/i, 'la llave no existe en este host: revisá la ruta de `key` del target'],
  [
    /permission denied|publickey/i,
    'el host rechazó la llave: revisá la ruta de `key` y que su .pub esté en ~/.ssh/authorized_keys del host',
  ],
  [/could not resolve|name or service not known/i, 'no se encuentra el host: revisá `host` del target'],
  [/connection refused/i, 'no hay sshd escuchando en el host: arrancalo o revisá el puerto'],
  [/timed out|no route|unreachable/i, 'el host no responde: revisá la red, el firewall o la VPN'],
  [
    /host key verification|remote host identification/i,
    'la llave del host cambió o no se conoce: revisá ~/.ssh/known_hosts',
  ],
];

function sshHint(text) {
  for (const [re, hint] of SSH_HINTS) if (re.test(text)) return hint;
  return 'probá el mismo ssh a mano con -o BatchMode=yes y mirá su error';
}

async function sshTargetChecks(node, target, ms) {
  const t0 = Date.now();
  let dest;
  try {
    dest = sshDestination(target);
  } catch (err) {
    return [
      check('ssh', target.id, 'conexión ssh (batch)', t0, false, err.message, 'poné `user` y `host` en el target'),
    ];
  }
  const args = ['-T', '-i', String(target.key ?? ''), ...SSH_OPTIONS, dest, `echo ${PROBE}; command -v node`];
  const [r, hs] = await Promise.all([runBounded('ssh', args, SSH_MS), handshake(node, target, ms)]);
  const connMs = since(t0);
  const out = [];
  if (r.spawnError) {
    out.push(
      check(
        'ssh',
        target.id,
        'conexión ssh (batch)',
        t0,
        false,
        `no pude correr ssh: ${r.spawnError}`,
        'instalá el cliente OpenSSH en este host',
      ),
    );
  } else if (r.timedOut) {
    out.push(
      check(
        'ssh',
        target.id,
        'conexión ssh (batch)',
        t0,
        false,
        `${dest}: sin respuesta en ${SSH_MS / 1000} s`,
        'el host no responde: revisá la red, el firewall o la VPN',
      ),
    );
  } else if (r.code === 255) {
    const lines = String(r.err)
      .split(/\r?\n/)
      .map((l) => l.trim())
      .filter(Boolean);
    const why = lines.slice(-2).join(' · ') || 'ssh terminó con 255';
    out.push(check('ssh', target.id, 'conexión ssh (batch)', t0, false, `${dest}: ${why}`, sshHint(r.err)));
  } else {
    out.push(check('ssh', target.id, 'conexión ssh (batch)', t0, true, `${dest} en ${connMs} ms`));
  }
  out[0].ms = connMs;
  const connected = out[0].ok === true;
  const nt = Date.now();
  if (!connected) {
    out.push(check('node-remote', target.id, 'node en el PATH remoto', nt, null, 'sin conexión no se puede mirar'));
  } else if (!r.out.includes(PROBE)) {
    out.push(
      check(
        'node-remote',
        target.id,
        'node en el PATH remoto',
        nt,
        null,
        'la llave fuerza un comando en el host: el PATH no se puede mirar con ella',
      ),
    );
  } else {
    const where = firstLine(r.out.slice(r.out.indexOf(PROBE) + PROBE.length));
    out.push(
      where
        ? check('node-remote', target.id, 'node en el PATH remoto', nt, true, where)
        : check(
            'node-remote',
            target.id,
            'node en el PATH remoto',
            nt,
            false,
            'node no está en el PATH de un login ssh sin terminal',
            'instalá Node.js en el host o agregá su carpeta al PATH en ~/.profile (o antes de la salida temprana de ~/.bashrc)',
          ),
    );
  }
  out.push(handshakeCheck(target, hs, t0));
  return out;
}

/** The folder a file would be written in: itself when it exists, else its nearest existing parent. */
function writableFolder(dir) {
  let d = path.resolve(dir);
  for (;;) {
    if (fs.existsSync(d)) break;
    const up = path.dirname(d);
    if (up === d) break;
    d = up;
  }
  fs.accessSync(d, fs.constants.W_OK);
  return d;
}

function rulesCheck(node) {
  const t0 = Date.now();
  const dir = path.dirname(node.rulesFile || '');
  try {
    const at = writableFolder(dir);
    return check(
      'rules',
      null,
      'carpeta de las reglas',
      t0,
      true,
      at === dir ? `${dir} escribible` : `${dir} se crea en ${at}`,
    );
  } catch (err) {
    return check(
      'rules',
      null,
      'carpeta de las reglas',
      t0,
      false,
      `${dir}: ${err.message}`,
      'dale permiso de escritura al usuario del nodo o poné otro `rulesFile` en config.json',
    );
  }
}

function fmtBytes(n) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return `${n.toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}

function dataCheck(node) {
  const t0 = Date.now();
  const dir = node.dataDir;
  try {
    fs.accessSync(dir, fs.constants.W_OK);
  } catch (err) {
    return check(
      'data',
      null,
      'carpeta de datos',
      t0,
      false,
      `${dir}: ${err.message}`,
      'dale permiso de escritura al usuario del nodo o usá otra carpeta con QVN_NODE_DATA',
    );
  }
  let free = null;
  try {
    const st = fs.statfsSync(dir);
    free = st.bavail * st.bsize;
  } catch {
    // no statfs here: writable is what can be told
  }
  if (free === null) return check('data', null, 'carpeta de datos', t0, true, `${dir} escribible`);
  const ok = free >= MIN_FREE_BYTES;
  return check(
    'data',
    null,
    'carpeta de datos',
    t0,
    ok,
    `${dir} escribible, ${fmtBytes(free)} libres`,
    `quedan menos de ${fmtBytes(MIN_FREE_BYTES)}: liberá espacio en ese disco o usá otra carpeta con QVN_NODE_DATA`,
  );
}

function nodeVersionCheck(version = process.version) {
  const t0 = Date.now();
  const major = Number(/^v?(\d+)/.exec(version)?.[1]);
  const ok = major >= MIN_NODE_MAJOR;
  return check(
    'nodejs',
    null,
    'Node.js',
    t0,
    ok,
    version,
    `este nodo necesita Node.js ${MIN_NODE_MAJOR} o más nuevo: actualizalo`,
  );
}

/** Runs every check; targets in parallel. `env` and `platform` are for tests. */
async function runDoctor(node, params = {}, { env = process.env, platform = process.platform } = {}) {
  const t0 = Date.now();
  // A client on a slow link may allow the agents longer to answer, within a bound.
  const asked = Number(params && params.handshakeMs);
  const ms = Number.isFinite(asked) && asked >= 1000 ? Math.min(asked, MAX_HANDSHAKE_MS) : HANDSHAKE_MS;
  const perTarget = await Promise.all(
    node.targets.map((target) =>
      (target.transport === 'ssh'
        ? sshTargetChecks(node, target, ms)
        : localTargetChecks(node, target, env, platform, ms)
      ).catch((err) => [
        check('target', target.id, 'target', t0, false, err.message, 'revisá la configuración del target'),
      ]),
    ),
  );
  const checks = [...perTarget.flat(), rulesCheck(node), dataCheck(node), nodeVersionCheck()];
  if (node.targets.length === 0)
    checks.unshift(
      check('targets', null, 'targets', t0, false, 'el nodo no tiene targets', 'agregá `targets` en config.json'),
    );
  return { node: node.nodeId, ok: checks.every((c) => c.ok !== false), ms: since(t0), checks };
}

module.exports = { runDoctor, findOnPath, nodeVersionCheck, sshHint, HANDSHAKE_MS };
