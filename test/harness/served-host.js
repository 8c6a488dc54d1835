'use strict';
// The real host's served UI for reliability tests, reached without a browser: the host started on a
// random loopback address with a private home, its printed URL split into origin and token, and a
// bridge socket that keeps every reply and event.
//
//   const host = spawnServedHost(t, opts);  // { child, out, exited, home }
//   const ui = await startServed(t, env);  // the same and { url, origin, token, base }
//   const sock = await bridgeSocket(ui);   // { ws, replies, events, send(obj|text) }

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const WebSocket = require('ws');

const ROOT = path.join(__dirname, '..', '..');
const BIN = process.env.QVN_HOST_BIN || path.join(ROOT, 'build', 'quorvane');
const UI_LINE = /^quorvane ui: (http:\/\/127\.\d+\.\d+\.\d+:\d+)\/([0-9a-f]{64})\/index\.html$/m;

function randomLoopback() {
  const r = (n) => Math.floor(Math.random() * n);
  return `127.${1 + r(250)}.${r(256)}.${1 + r(250)}`;
}

function waitFor(check, what, ms = 20000) {
  return new Promise((resolve, reject) => {
    const end = Date.now() + ms;
    const tick = () => {
      const v = check();
      if (v) return resolve(v);
      if (Date.now() > end) return reject(new Error('timed out waiting for ' + what));
      setTimeout(tick, 20);
    };
    tick();
  });
}

/**
 * Removes a host's private home. The nodes it started may still be writing their data while they
 * end after it, so removal is tried again for a while; a folder still busy then is left to the
 * system's temporary cleanup rather than failing the test that used it.
 */
async function removeWhenQuiet(dir, tries = 50) {
  for (let i = 0; i < tries; i++) {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
      return;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
}

/**
 * Runs the host's served UI on `address` (a random loopback address by default) with a private
 * home, behind `prefix` (a command such as prlimit) when given; stopped and cleaned after the test.
 */
function spawnServedHost(t, { address = randomLoopback() + ':0', env = {}, prefix = [], bin = BIN } = {}) {
  if (!fs.existsSync(bin)) throw new Error(`the host build is missing: ${bin}`);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-served-'));
  const argv = [...prefix, bin, '--serve-ui', address];
  const child = spawn(argv[0], argv.slice(1), {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
    await removeWhenQuiet(home);
  });
  return { child, out, exited, home };
}

async function startServed(t, env = {}) {
  const { child, out, exited, home } = spawnServedHost(t, { env });
  const m = await waitFor(() => UI_LINE.exec(out.stdout) || (child.exitCode !== null && 'gone'), 'the served UI line');
  if (m === 'gone') throw new Error('the host ended: ' + out.stderr);
  return {
    child,
    out,
    exited,
    home,
    url: m[0].slice('quorvane ui: '.length),
    origin: m[1],
    token: m[2],
    base: m[1] + '/' + m[2],
  };
}

/** Opens the bridge socket; resolves with the socket, or with the HTTP status that refused it. */
function openSocket(url, options) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, options);
    ws.on('open', () => resolve({ ws, status: 101 }));
    ws.on('unexpected-response', (req, res) => {
      resolve({ status: res.statusCode });
      req.destroy();
    });
    ws.on('error', reject);
  });
}

function bridgeSocket(ui) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(ui.base.replace('http:', 'ws:') + '/__qvn/ws', {
      origin: ui.origin,
      maxPayload: 256 * 1024 * 1024,
    });
    const replies = [];
    const events = [];
    ws.on('message', (d) => {
      let msg;
      try {
        msg = JSON.parse(String(d));
      } catch {
        return;
      }
      if (msg && Array.isArray(msg.events)) events.push(...msg.events);
      else replies.push(msg);
    });
    ws.on('open', () =>
      resolve({
        ws,
        replies,
        events,
        send: (m) => ws.send(typeof m === 'string' || Buffer.isBuffer(m) ? m : JSON.stringify(m)),
      }),
    );
    ws.on('error', reject);
  });
}

module.exports = { spawnServedHost, startServed, openSocket, bridgeSocket, randomLoopback, waitFor, BIN };
