#!/usr/bin/env node
// Node lines delivered into the page, through the host and, as the baseline, through a bare
// WebSocket push server (page-delivery-push.cjs) into the same page, all in one run:
//   served   the served page (--serve-ui) in headless Chromium
//   window   the desktop window (WebKitGTK) on a private X server (needs a test build: the page
//            script is injected through QVN_TEST_PAGE_SCRIPT)
// For each: a flood (N lines of B bytes as fast as they go: lines/s in the page and CPU seconds per
// 100k lines of the host process or of the push server process) and a paced stream (lines stamped
// by the node, latency to the page: p50 and p99). Runs a second build beside the first when
// QVN_HOST_BIN_BEFORE names one, for before/after figures from the same run.
//   node scripts/bench/page-delivery.mjs [lines] [runs] [served,window]
//   env: QVN_HOST_BIN (default build/quorvane), QVN_HOST_BIN_BEFORE, QVN_BENCH_BYTES (200),
//        QVN_BENCH_PACED (lines, 5000), QVN_BENCH_RATE (lines/s, 1000)
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const LINES = Number(process.argv[2]) || 100000;
const RUNS = Number(process.argv[3]) || 3;
const MODES = (process.argv[4] || 'served,window').split(',');
const BYTES = Number(process.env.QVN_BENCH_BYTES) || 200;
const PACED = Number(process.env.QVN_BENCH_PACED) || 5000;
const RATE = Number(process.env.QVN_BENCH_RATE) || 1000;
const FLOOD_NODE = join(root, 'test', 'e2e', 'helpers', 'flood-node.cjs');
const builds = [
  ['before', process.env.QVN_HOST_BIN_BEFORE],
  ['after', process.env.QVN_HOST_BIN || join(root, 'build', 'quorvane')],
].filter(([, bin]) => bin);
for (const [label, bin] of builds) {
  if (!existsSync(bin)) {
    console.error(`page-delivery: ${label} build ${bin} is missing`);
    process.exit(1);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const work = mkdtempSync(join(tmpdir(), 'qvn-bench-delivery-'));
const started = [];
function start(cmd, args, env, stdio = ['ignore', 'pipe', 'ignore']) {
  const child = spawn(cmd, args, { env, stdio });
  started.push(child);
  return child;
}
async function until(what, fn, ms = 600000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('page-delivery: timed out waiting for ' + what);
    await sleep(20);
  }
}
function cpuSeconds(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / 100; // utime + stime, in clock ticks of 10 ms
  } catch {
    return NaN;
  }
}

// Runs in the page: connects the flood node through the host and the push server's socket, then
// for each run and each path a flood and a paced stream, reporting begin and end of each.
const DRIVER = `(function () {
  'use strict';
  const CFG = __CFG__;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const report = handlers && handlers.qvnTest ? (m) => handlers.qvnTest.postMessage(m) : (m) => window.qvnReport(m);
  const stamp = () => Date.now();
  let sink = null;
  const receive = (line) => sink && sink(line);
  window.addEventListener('load', async () => {
    try {
      const host = window.__QVN_HOST__;
      host.listen('node-msg', (e) => { if (e.payload.nodeId === CFG.node.id) receive(e.payload.line); });
      await host.invoke('node_connect', { nodeSpec: CFG.node });
      const ws = new WebSocket(CFG.push);
      ws.onmessage = (m) => { for (const item of JSON.parse(m.data)) receive(item[1].line); };
      await new Promise((resolve) => (ws.onopen = resolve));
      const send = {
        host: (line) => host.invoke('node_send', { nodeId: CFG.node.id, line }),
        push: (line) => ws.send(line),
      };
      for (let run = 0; run < CFG.runs; run++) {
        for (const kind of ['flood', 'paced']) {
          for (const path of ['host', 'push']) {
            report({ phase: 'begin', path, kind, run });
            const latencies = [];
            let count = 0;
            const t0 = performance.now();
            await new Promise((resolve) => {
              sink = (line) => {
                if (line.startsWith('{"flooded"')) return resolve();
                count++;
                if (kind === 'paced') latencies.push(stamp() - parseFloat(line.slice(line.indexOf('"t":') + 4)));
              };
              send[path](kind === 'flood' ? 'flood ' + CFG.lines + ' ' + CFG.bytes
                                          : 'pace ' + CFG.paced + ' ' + CFG.bytes + ' ' + CFG.rate);
            });
            const ms = performance.now() - t0;
            latencies.sort((a, b) => a - b);
            const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(latencies.length * q))];
            report({ phase: 'end', path, kind, run, ms, count, p50: at(0.5), p99: at(0.99) });
          }
        }
      }
      report({ phase: 'done' });
    } catch (e) {
      report({ phase: 'failed', error: String(e && e.stack || e) });
    }
  });
})();`;

async function startPush() {
  const push = start(
    process.execPath,
    [join(root, 'scripts', 'bench', 'page-delivery-push.cjs'), JSON.stringify([process.execPath, FLOOD_NODE])],
    process.env,
  );
  let out = '';
  push.stdout.on('data', (d) => (out += d));
  const port = await until('the push server', () => /\n/.test(out) && out.trim(), 20000);
  return { pid: push.pid, url: 'ws://127.0.0.1:' + port, child: push };
}

// Turns the page's begin/end reports into results with CPU seconds of the process that served them.
function collector(hostPid, pushPid) {
  const results = [];
  let cpuAtBegin = 0;
  let done = null;
  const pidOf = (path) => (path === 'host' ? hostPid : pushPid);
  return {
    results,
    done: () => done,
    on(m) {
      if (m.phase === 'begin') cpuAtBegin = cpuSeconds(pidOf(m.path));
      else if (m.phase === 'end') results.push({ ...m, cpu: cpuSeconds(pidOf(m.path)) - cpuAtBegin });
      else if (m.phase === 'done') done = 'done';
      else if (m.phase === 'failed') done = 'failed: ' + m.error;
    },
  };
}

async function display() {
  const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], process.env, [
    'ignore',
    'ignore',
    'ignore',
    'pipe',
  ]);
  let text = '';
  xvfb.stdio[3].on('data', (d) => (text += d));
  return ':' + (await until('Xvfb', () => /\n/.test(text) && text.trim(), 20000));
}

function baseEnv(home, extra = {}) {
  return {
    PATH: process.env.PATH,
    HOME: home,
    NO_AT_BRIDGE: '1',
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    ...extra,
  };
}

const nodeSpec = { id: 'flood', kind: 'local', cmd: `exec '${process.execPath}' '${FLOOD_NODE}'` };
const cfgFor = (push) => ({ node: nodeSpec, push, lines: LINES, bytes: BYTES, paced: PACED, rate: RATE, runs: RUNS });

async function served(bin, label) {
  const push = await startPush();
  const home = mkdtempSync(join(work, 'served-'));
  const host = start(bin, ['--serve-ui', '127.0.0.1:0'], baseEnv(home));
  let out = '';
  host.stdout.on('data', (d) => (out += d));
  const url = await until('the served UI', () => (/quorvane ui: (\S+)/.exec(out) || [])[1], 20000);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu'],
  });
  try {
    const page = await browser.newPage();
    const c = collector(host.pid, push.pid);
    await page.exposeBinding('qvnReport', (_, m) => c.on(m));
    await page.addInitScript(DRIVER.replace('__CFG__', JSON.stringify(cfgFor(push.url))));
    await page.goto(url);
    const end = await until(label + ' served page', c.done);
    if (end !== 'done') throw new Error(end);
    return c.results;
  } finally {
    await browser.close();
    host.kill('SIGTERM');
    push.child.kill('SIGTERM');
  }
}

async function windowed(bin, label, disp) {
  const push = await startPush();
  const home = mkdtempSync(join(work, 'window-'));
  const script = join(home, 'driver.js');
  writeFileSync(script, DRIVER.replace('__CFG__', JSON.stringify(cfgFor(push.url))));
  const host = start(bin, [], baseEnv(home, { DISPLAY: disp, QVN_TEST_PAGE_SCRIPT: script }));
  const c = collector(host.pid, push.pid);
  let pending = '';
  host.stdout.on('data', (d) => {
    pending += d;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (line.startsWith('qvn-test: ')) c.on(JSON.parse(line.slice(10)));
    }
  });
  try {
    const end = await until(label + ' window', c.done);
    if (end !== 'done') throw new Error(end);
    return c.results;
  } finally {
    host.kill('SIGTERM');
    push.child.kill('SIGTERM');
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
function summary(results, path) {
  const flood = results.filter((r) => r.path === path && r.kind === 'flood');
  const paced = results.filter((r) => r.path === path && r.kind === 'paced');
  const lost = [...flood, ...paced].some((r) => r.count !== (r.kind === 'flood' ? LINES : PACED));
  return {
    rate: median(flood.map((r) => (r.count / r.ms) * 1000)),
    cpu: median(flood.map((r) => (r.cpu * 100000) / r.count)),
    p50: median(paced.map((r) => r.p50)),
    p99: median(paced.map((r) => r.p99)),
    lost,
  };
}

try {
  console.log(
    `page delivery: ${LINES} lines of ${BYTES} bytes per flood, ${PACED} paced at ${RATE}/s, medians of ${RUNS} runs`,
  );
  const disp = MODES.includes('window') ? await display() : null;
  const rows = [];
  for (const mode of MODES) {
    for (const [label, bin] of builds) {
      const results = mode === 'served' ? await served(bin, label) : await windowed(bin, label, disp);
      const host = summary(results, 'host');
      const push = summary(results, 'push');
      rows.push({ mode, label, host, push });
      const f = (n, d = 0) => (Number.isFinite(n) ? n.toFixed(d) : '-');
      console.log(
        `${mode.padEnd(7)} ${label.padEnd(7)} flood: host ${f(host.rate).padStart(7)} lines/s, push ${f(push.rate).padStart(7)} lines/s, ratio ${f(host.rate / push.rate, 2)}; ` +
          `CPU/100k: host ${f(host.cpu, 2)} s, push ${f(push.cpu, 2)} s, ratio ${f(host.cpu / push.cpu, 1)}; ` +
          `paced p50/p99: host ${f(host.p50, 1)}/${f(host.p99, 1)} ms, push ${f(push.p50, 1)}/${f(push.p99, 1)} ms` +
          (host.lost || push.lost ? '  (LINES LOST)' : ''),
      );
    }
  }
} finally {
  for (const child of started.reverse()) if (child.exitCode === null) child.kill('SIGTERM');
  await sleep(500);
  rmSync(work, { recursive: true, force: true, maxRetries: 5 });
}
