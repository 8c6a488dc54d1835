'use strict';
// Starts a real node agent process for a test and talks Node RPC to it over its standard streams.
//
//   const agent = await startAgent(t, { config | configText, args, env, entry, dir });  // stopped after the test
//   await agent.ready;                         // the "listo" line was logged
//   const res = await agent.request('hello');  // the response object {id, result|error}
//   await agent.waitFor((msg) => msg.event === 'sessions_changed');
//   agent.stderr(); agent.messages; agent.exited -> Promise<{ code, signal }>
//   childPids(agent.proc.pid)                  // its running child processes
//
// `entry` defaults to node/main.js (the sources; tests do not depend on a build). Every wait is
// bounded. The data directory and config file live in a private temporary directory.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { LineSplitter } = require('../../../daemon/shared/line-splitter');

const ROOT = path.join(__dirname, '..', '..', '..');
const MAIN = path.join(ROOT, 'node', 'main.js');
const SIM_AGENT = path.join(ROOT, 'tools', 'sim-agent.cjs');
const WAIT_MS = 20000;

function waitUntil(check, what, ms = WAIT_MS) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      let v;
      try {
        v = check();
      } catch (err) {
        return reject(err);
      }
      if (v) return resolve(v);
      if (Date.now() - started > ms) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 10);
    };
    tick();
  });
}

/** Whether a process runs (a zombie waiting for its parent counts as ended). */
function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] !== 'Z';
  } catch {
    return false;
  }
}

/** Pids of the processes whose parent is `pid`, read from /proc. */
function childPids(pid) {
  const kids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      // The program name (field 2) is in parentheses and may itself hold blanks and parentheses.
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) kids.push(Number(name));
    } catch {
      // ended meanwhile
    }
  }
  return kids;
}

/** A random address of 127.0.0.0/8, so that parallel tests never compete for one port. */
function randomLoopback() {
  const n = (span, from) => from + Math.floor(Math.random() * span);
  return `127.${n(250, 1)}.${n(250, 0)}.${n(250, 1)}`;
}

/** A local target that runs the scripted agent (its sessions live in the agent's SIM_AGENT_DIR). */
function simTarget(id, extra = {}) {
  return { id, transport: 'local', cmd: [process.execPath, SIM_AGENT], ...extra };
}

async function startAgent(t, { config = {}, configText, args = [], env = {}, entry = MAIN, dir } = {}) {
  const home = dir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-agent-'));
  const dataDir = path.join(home, 'data');
  const configPath = path.join(home, 'config.json');
  fs.writeFileSync(configPath, configText ?? JSON.stringify(config));
  const proc = spawn(process.execPath, [entry, ...args], {
    env: {
      ...process.env,
      QVN_NODE_CONFIG: configPath,
      QVN_NODE_DATA: dataDir,
      SIM_AGENT_DIR: path.join(home, 'sim'),
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let err = '';
  const messages = [];
  const waiters = new Map();
  let nextId = 1;
  const out = new LineSplitter((line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      messages.push({ unparsable: line });
      return;
    }
    messages.push(msg);
    if (msg && msg.id != null && waiters.has(msg.id)) {
      waiters.get(msg.id)(msg);
      waiters.delete(msg.id);
    }
  });
  proc.stdout.on('data', (c) => out.push(c));
  proc.stderr.on('data', (c) => {
    err += c.toString('utf8');
  });
  proc.stdin.on('error', () => {});
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  // Once its output is closed no answer can come: fail what still waits instead of holding the test
  // file open until each request's own timer.
  proc.on('close', () => {
    for (const settle of waiters.values()) settle(null);
    waiters.clear();
  });
  t.after(async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      // Its agent processes outlive it by a moment: at the end of their input they save their
      // sessions into the directory. Removing it before they are gone races with those writes.
      const kids = childPids(proc.pid);
      proc.kill('SIGKILL');
      await exited;
      await waitUntil(() => kids.every((pid) => !isAlive(pid)), 'agent processes to end', 5000).catch(() => {});
    }
    if (!dir) fs.rmSync(home, { recursive: true, force: true });
  });
  const agent = {
    proc,
    home,
    dataDir,
    configPath,
    messages,
    exited,
    stderr: () => err,
    ready: waitUntil(() => /\[qvn-node\] nodo '.*' listo/.test(err) || proc.exitCode !== null, 'listo line').then(
      () => {
        if (!/listo/.test(err)) throw new Error(`node agent ended before it was ready:\n${err}`);
      },
    ),
    send(line) {
      proc.stdin.write(line.endsWith('\n') ? line : line + '\n');
    },
    request(method, params, id = `r${nextId++}`) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiters.delete(id);
          reject(new Error(`timed out waiting for the response to ${method}`));
        }, WAIT_MS);
        waiters.set(id, (msg) => {
          clearTimeout(timer);
          if (msg) resolve(msg);
          else reject(new Error(`node agent ended before its response to ${method}`));
        });
        agent.send(JSON.stringify(params === undefined ? { id, method } : { id, method, params }));
      });
    },
    waitFor(pred, what = 'message') {
      return waitUntil(() => messages.find(pred), what);
    },
    waitStderr(re) {
      return waitUntil(() => re.test(err), `stderr ${re}`);
    },
  };
  return agent;
}

module.exports = { startAgent, simTarget, waitUntil, isAlive, childPids, randomLoopback, ROOT, MAIN, SIM_AGENT };
