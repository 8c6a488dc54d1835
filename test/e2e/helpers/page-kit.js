'use strict';
// Shared pieces of the page's end-to-end tests: Chromium with a fresh profile, node agent homes
// whose only target runs the scripted agent, and the host the page runs in.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { chromium } = require('playwright-core');
const { startHostDouble, NODE_SCRIPT } = require('./host-double.js');
const { startDesktopSession } = require('./desktop-session.js');

const ROOT = path.join(__dirname, '..', '..', '..');
const SIM_AGENT = path.join(ROOT, 'tools', 'sim-agent.cjs');
// The host built by scripts/test; QVN_HOST_BIN points elsewhere (a private build directory).
const HOST_BIN = process.env.QVN_HOST_BIN || path.join(ROOT, 'build', 'quorvane');

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** Chromium with a fresh profile; closed after the test. */
async function openBrowser(t, { viewport } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: viewport || { width: 1280, height: 800 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
    ],
  });
  t.after(async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
  });
  const page = context.pages()[0] || (await context.newPage());
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  return { context, page, problems };
}

/**
 * A node agent home: config (one target "local" running the scripted agent), data dir and the
 * scripted agent's session dir. `env` configures a node agent started with the inherited
 * environment; `cmd` is a self-contained command line that also records the node agent's pid.
 */
function nodeHome(t, name) {
  const dir = tempDir(t, 'qvn-node-' + name + '-');
  const simDir = path.join(dir, 'sim');
  fs.mkdirSync(simDir);
  const config = path.join(dir, 'config.json');
  fs.writeFileSync(
    config,
    JSON.stringify({
      node: { id: name },
      targets: [{ id: 'local', transport: 'local', cmd: [process.execPath, SIM_AGENT], transcriptDir: simDir }],
      rulesFile: path.join(dir, 'AGENTS.md'),
    }),
  );
  const env = { QVN_NODE_CONFIG: config, QVN_NODE_DATA: path.join(dir, 'data'), SIM_AGENT_DIR: simDir };
  const pidFile = path.join(dir, 'pid');
  const assigns = Object.entries(env)
    .map(([k, v]) => k + '=' + v)
    .join(' ');
  const cmd = `sh -c 'echo $$ > ${pidFile}; exec env ${assigns} ${process.execPath} ${NODE_SCRIPT}'`;
  return { dir, simDir, env, cmd, pid: () => Number(fs.readFileSync(pidFile, 'utf8').trim()) };
}

/**
 * The host the page runs in: the real host's served UI when it is built (in a private desktop
 * session whose notification daemon is watched), else the stand-in of host-double.js. Gives
 * { url, notifications, real }; stopped after the test.
 */
async function startHost(t, { env = {} } = {}) {
  if (!fs.existsSync(HOST_BIN)) {
    const host = await startHostDouble({ env });
    t.after(() => host.stop());
    return Object.assign(host, { real: false });
  }
  const desk = await startDesktopSession();
  t.after(() => desk.stop());
  const dir = tempDir(t, 'qvn-host-');
  const proc = spawn(HOST_BIN, ['--serve-ui', '127.0.0.1:0'], {
    env: Object.assign({}, process.env, desk.env, env, {
      XDG_DATA_HOME: path.join(dir, 'share'),
      XDG_CONFIG_HOME: path.join(dir, 'config'),
    }),
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let errText = '';
  proc.stderr.on('data', (c) => (errText += c));
  const exited = new Promise((r) => proc.once('exit', r));
  t.after(async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await exited;
    }
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no "quorvane ui:" line; stderr: ' + errText)), 20000);
    proc.stdout.setEncoding('utf8');
    proc.stdout.on('data', (c) => {
      out += c;
      const m = /quorvane ui: (\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    exited.then((code) => reject(new Error('host exited (' + code + '): ' + errText)));
  });
  return { url, notifications: desk.notifications, real: true };
}

/** Installs a node registry in the page's storage before any page script runs. */
async function seedRegistry(context, entries) {
  await context.addInitScript((list) => {
    if (!sessionStorage.getItem('qvn-seeded')) {
      localStorage.setItem('qvn_nodes', JSON.stringify(list));
      sessionStorage.setItem('qvn-seeded', '1');
    }
  }, entries);
}

/** Polls `check` every 50 ms until it is true; fails after `ms`. */
async function waitFor(check, what, ms = 30000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

module.exports = { openBrowser, nodeHome, startHost, seedRegistry, waitFor, tempDir, ROOT };
