#!/usr/bin/env node
// Node RPC round trips through the served UI: a page-side WebSocket client sends N "hello" requests
// with node_send and waits for every reply as a "node-msg" event, all through `quorvane --serve-ui`.
// Compared, in the same run, with the same N requests written straight to a node agent's stdin.
//   node scripts/bench/served-ui-roundtrip.mjs [requests] [runs]      (needs build/quorvane and dist/)
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const BIN = process.env.QVN_HOST_BIN || path.join(root, 'build', 'quorvane');
const NODE_SCRIPT = path.join(root, 'dist', 'qvn-node.cjs');
const requests = Number(process.argv[2] || 2000);
const runs = Number(process.argv[3] || 3);
const LIMIT_MS = 120000;

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-bench-served-'));
const config = path.join(home, 'config.json');
fs.writeFileSync(
  config,
  JSON.stringify({
    targets: [{ id: 'local', cmd: [process.execPath, '-e', ''] }],
    rulesFile: path.join(home, 'AGENTS.md'),
  }),
);
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: path.join(home, 'data'),
  QVN_NODE_CONFIG: config,
  QVN_NODE_DATA: path.join(home, 'node-data'),
};
const lines = (tag) =>
  Array.from({ length: requests }, (_, i) => JSON.stringify({ id: `${tag}${i}`, method: 'hello' }));

function deadline(what) {
  return new Promise((_, reject) =>
    setTimeout(() => reject(new Error(`${what}: no answer in ${LIMIT_MS} ms`)), LIMIT_MS).unref(),
  );
}

// One node agent on plain pipes, kept for all runs like the served one.
function startDirect() {
  const child = spawn(process.execPath, [NODE_SCRIPT], { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const listeners = new Set();
  let buf = '';
  child.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      for (const l of listeners) l(line);
    }
  });
  return { child, listeners };
}

async function direct(agent, tag) {
  let seen = 0;
  let resolveDone;
  const done = new Promise((r) => (resolveDone = r));
  const listener = (line) => {
    if (line.includes(`"${tag}`) && ++seen >= requests) resolveDone();
  };
  agent.listeners.add(listener);
  const start = process.hrtime.bigint();
  agent.child.stdin.write(lines(tag).join('\n') + '\n');
  await Promise.race([done, deadline('direct')]);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  agent.listeners.delete(listener);
  return ms;
}

async function startHost() {
  const host = spawn(BIN, ['--serve-ui', '127.0.0.1:0'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  host.stdout.on('data', (d) => (out += d));
  const end = Date.now() + 20000;
  while (!out.includes('\n') && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  const url = out.trim().replace('quorvane ui: ', '');
  const first = await fetch(url);
  const cookie = first.headers.get('set-cookie').split(';')[0];
  const origin = new URL(url).origin;
  const ws = new WebSocket(origin.replace('http:', 'ws:') + '/__qvn/ws', { headers: { cookie }, origin });
  await once(ws, 'open');
  let next = 1;
  const pending = new Map();
  const listeners = new Set();
  ws.on('message', (d) => {
    const msg = JSON.parse(String(d));
    if (msg.events) for (const [event, payload] of msg.events) for (const l of listeners) l(event, payload);
    else if (pending.has(msg.id)) {
      pending.get(msg.id)(msg);
      pending.delete(msg.id);
    }
  });
  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, (m) => ('error' in m ? reject(new Error(m.error)) : resolve(m.result)));
      ws.send(JSON.stringify({ id, command, args }));
    });
  return { host, ws, invoke, listeners };
}

async function served(ui, tag) {
  let seen = 0;
  let resolveDone;
  const done = new Promise((r) => (resolveDone = r));
  const listener = (event, payload) => {
    if (event === 'node-msg' && payload.line.includes(`"${tag}`) && ++seen >= requests) resolveDone();
  };
  ui.listeners.add(listener);
  const start = process.hrtime.bigint();
  await Promise.all(lines(tag).map((line) => ui.invoke('node_send', { nodeId: 'bench', line })));
  await Promise.race([done, deadline('served')]);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  ui.listeners.delete(listener);
  return ms;
}

const ui = await startHost();
const agent = startDirect();
try {
  await ui.invoke('node_connect', {
    nodeSpec: { id: 'bench', name: 'bench', kind: 'local', cmd: `${process.execPath} ${NODE_SCRIPT}` },
  });
  console.log(`${requests} hello round trips per run, ${runs} runs`);
  for (let run = 1; run <= runs; run++) {
    const d = await direct(agent, `d${run}-`);
    const s = await served(ui, `s${run}-`);
    console.log(
      `run ${run}: direct stdio ${d.toFixed(0)} ms (${((requests / d) * 1000).toFixed(0)}/s), ` +
        `served UI ${s.toFixed(0)} ms (${((requests / s) * 1000).toFixed(0)}/s), served/direct time ${(s / d).toFixed(2)}`,
    );
  }
  await ui.invoke('node_disconnect', { nodeId: 'bench' });
} finally {
  agent.child.stdin.end();
  await once(agent.child, 'exit');
  ui.ws.close();
  ui.host.kill('SIGTERM');
  await once(ui.host, 'exit');
  fs.rmSync(home, { recursive: true, force: true });
}
