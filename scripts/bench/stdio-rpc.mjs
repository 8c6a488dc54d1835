// Node RPC round trips per second over the node agent's stdio channel, next to the floor of that
// work measured in the same run: a minimal Node.js line echo (read a line, JSON.parse,
// JSON.stringify, write). Two loads: one request at a time, and a window of 64 in flight.
// The same node agent also serves TCP (serve mode on a loopback port), measured alike.
//
//   node scripts/bench/stdio-rpc.mjs [requests]      (builds dist/qvn-node.cjs when missing)
import { spawn, execFileSync } from 'node:child_process';
import { connect } from 'node:net';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const bundle = join(root, 'dist', 'qvn-node.cjs');
const REQUESTS = Math.max(1000, Math.min(Number(process.argv[2]) || 20000, 1000000));
const WINDOW = 64;

if (!existsSync(bundle)) execFileSync('npm', ['run', 'build', '--silent'], { cwd: root, stdio: 'inherit' });

const ECHO = `
const rl = require('node:readline').createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const msg = JSON.parse(line);
  process.stdout.write(JSON.stringify({ id: msg.id, result: { ok: true } }) + '\\n');
});`;

/** A line peer over a readable and a writable stream. */
function linePeer(input, output) {
  let rest = '';
  let onLine = () => {};
  input.setEncoding('utf8');
  input.on('data', (chunk) => {
    const parts = (rest + chunk).split('\n');
    rest = parts.pop();
    for (const p of parts) onLine(p);
  });
  return {
    output,
    setOnLine: (fn) => {
      onLine = fn;
    },
  };
}

function startPeer(args, env, stderr = 'ignore') {
  const proc = spawn(process.execPath, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', stderr] });
  return { proc, ...linePeer(proc.stdout, proc.stdin) };
}

/** Sends `total` requests keeping at most `window` in flight; resolves with round trips per second. */
function run(peer, method, total, window) {
  return new Promise((resolve, reject) => {
    let sent = 0;
    let done = 0;
    const started = process.hrtime.bigint();
    const send = () => {
      const id = ++sent;
      peer.output.write(JSON.stringify({ id, method, params: {} }) + '\n');
    };
    const timer = setTimeout(() => reject(new Error('benchmark stalled')), 120000);
    peer.setOnLine((line) => {
      if (!line.startsWith('{"id"')) return;
      done += 1;
      if (done === total) {
        clearTimeout(timer);
        const secs = Number(process.hrtime.bigint() - started) / 1e9;
        resolve(total / secs);
      } else if (sent < total) send();
    });
    while (sent < Math.min(window, total)) send();
  });
}

const home = mkdtempSync(join(tmpdir(), 'qvn-bench-'));
writeFileSync(join(home, 'config.json'), JSON.stringify({ node: { id: 'bench' }, targets: [] }));
const agent = startPeer(
  [bundle, '--serve', '127.0.0.1:0'],
  { QVN_NODE_CONFIG: join(home, 'config.json'), QVN_NODE_DATA: join(home, 'data') },
  'pipe',
);
const echo = startPeer(['-e', ECHO], {});
const tcpPort = await new Promise((resolve, reject) => {
  let err = '';
  const timer = setTimeout(() => reject(new Error('node agent did not start serving')), 20000);
  agent.proc.stderr.on('data', (c) => {
    err += c;
    const m = /serve en 127\.0\.0\.1:(\d+)/.exec(err);
    if (m) {
      clearTimeout(timer);
      resolve(Number(m[1]));
    }
  });
});
const socket = connect({ host: '127.0.0.1', port: tcpPort });
await new Promise((r) => socket.on('connect', r));
const tcp = linePeer(socket, socket);
try {
  const rows = [];
  for (const [label, window, total] of [
    ['1 in flight', 1, Math.ceil(REQUESTS / 4)],
    [`${WINDOW} in flight`, WINDOW, REQUESTS],
  ]) {
    await run(agent, 'nodes.list', 500, window); // warm-up
    await run(tcp, 'nodes.list', 500, window);
    await run(echo, 'x', 500, window);
    const a = await run(agent, 'nodes.list', total, window);
    const n = await run(tcp, 'nodes.list', total, window);
    const e = await run(echo, 'x', total, window);
    rows.push([label, total, a, n, e]);
  }
  console.log(
    `Node RPC round trips/s (node agent "nodes.list" on stdio and TCP vs minimal stdio line echo), node ${process.version}`,
  );
  for (const [label, total, a, n, e] of rows) {
    console.log(
      `  ${label.padEnd(14)} ${String(total).padStart(7)} requests: stdio ${a.toFixed(0).padStart(7)}/s   tcp ${n.toFixed(0).padStart(7)}/s   echo ${e.toFixed(0).padStart(7)}/s   stdio/echo ${(a / e).toFixed(2)}   tcp/echo ${(n / e).toFixed(2)}`,
    );
  }
} finally {
  socket.destroy();
  echo.proc.stdin.end();
  const exited = new Promise((r) => agent.proc.once('exit', r));
  agent.proc.kill('SIGTERM');
  await exited;
  rmSync(home, { recursive: true, force: true });
}
