'use strict';
// Shared pieces of the page's end-to-end tests: Chromium with a fresh profile, node agent homes
// whose only target runs the scripted agent, and the host the page runs in.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startHostDouble, NODE_SCRIPT } = require('./host-double.js');

const ROOT = path.join(__dirname, '..', '..', '..');
const SIM_AGENT = path.join(ROOT, 'tools', 'sim-agent.cjs');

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
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'],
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
  fs.writeFileSync(config, JSON.stringify({
    node: { id: name },
    targets: [{ id: 'local', transport: 'local', cmd: [process.execPath, SIM_AGENT], transcriptDir: simDir }],
    rulesFile: path.join(dir, 'AGENTS.md'),
  }));
  const env = { QVN_NODE_CONFIG: config, QVN_NODE_DATA: path.join(dir, 'data'), SIM_AGENT_DIR: simDir };
  const pidFile = path.join(dir, 'pid');
  const assigns = Object.entries(env).map(([k, v]) => k + '=' + v).join(' ');
  const cmd = `sh -c 'echo $$ > ${pidFile}; exec env ${assigns} ${process.execPath} ${NODE_SCRIPT}'`;
  return { dir, simDir, env, cmd, pid: () => Number(fs.readFileSync(pidFile, 'utf8').trim()) };
}

/** The host the page runs in, serving the page with the host bridge; stopped after the test. */
async function startHost(t, { env } = {}) {
  const host = await startHostDouble({ env });
  t.after(() => host.stop());
  return host;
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
