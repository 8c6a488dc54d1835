// Load soak: N nodes × M sessions, each streaming R updates per second for S seconds, through the
// real host's served page (build/quorvane --serve-ui) to the page in Chromium. Prints whether every
// update arrived once and in order per session, the rate reached, the page's longest main-thread
// task and the count over 50 ms, and the memory (RSS and PSS) of the host, the node agents, their
// agent processes and the browser, before and after.
//   node scripts/bench/soak.mjs                      3 nodes × 20 sessions × 50/s for 60 s
//   SOAK_NODES=1 SOAK_SESSIONS=5 SOAK_SECONDS=10 node scripts/bench/soak.mjs
//   SOAK_OPEN=0 ...                                  no chat view open during the run
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { openBrowser, nodeHome, startHost, seedRegistry, ROOT } = require('../../test/e2e/helpers/page-kit.js');

const num = (name, dflt) => (Number(process.env[name]) > 0 ? Number(process.env[name]) : dflt);
const NODES = num('SOAK_NODES', 3);
const SESSIONS = num('SOAK_SESSIONS', 20);
const RATE = num('SOAK_RATE', 50);
const SECONDS = num('SOAK_SECONDS', 60);
const CHUNKS = RATE * SECONDS;

const cleanups = [];
const t = { after: (fn) => cleanups.unshift(fn) };

/** Every process below `root`, with its command line. */
function tree(root) {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // ended meanwhile
    }
  }
  const out = [];
  const walk = (pid) => {
    for (const [p, pp] of parent) {
      if (pp !== pid) continue;
      let cmd;
      try {
        cmd = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0').join(' ');
      } catch {
        continue;
      }
      out.push({ pid: p, cmd });
      walk(p);
    }
  };
  walk(root);
  return out;
}

function kb(pid, file, key) {
  try {
    const m = new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/${file}`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

/** RSS and PSS in MB per kind of process. */
function memory() {
  const kinds = { host: [], 'node agents': [], 'agent processes': [], browser: [] };
  for (const p of tree(process.pid)) {
    let kind = null;
    if (/ --serve-ui /.test(p.cmd)) kind = 'host';
    else if (/qvn-node\.cjs/.test(p.cmd) && !/^(\S*\/)?(sh|env) /.test(p.cmd)) kind = 'node agents';
    else if (/sim-agent\.cjs/.test(p.cmd)) kind = 'agent processes';
    else if (/chrom/.test(p.cmd)) kind = 'browser';
    if (kind) kinds[kind].push(p.pid);
  }
  const res = {};
  for (const [kind, pids] of Object.entries(kinds)) {
    const rss = pids.reduce((s, p) => s + kb(p, 'status', 'VmRSS'), 0);
    const pss = pids.reduce((s, p) => s + kb(p, 'smaps_rollup', 'Pss'), 0);
    res[kind] = { n: pids.length, rss: Math.round(rss / 1024), pss: Math.round(pss / 1024) };
  }
  return res;
}

function printMemory(label, m) {
  for (const [kind, v] of Object.entries(m))
    console.log(
      `  ${label.padEnd(7)} ${kind.padEnd(16)} ${String(v.n).padStart(3)} proc  RSS ${String(v.rss).padStart(6)} MB  PSS ${String(v.pss).padStart(6)} MB`,
    );
}

async function main() {
  const hostBin = path.join(ROOT, 'build', 'quorvane');
  if (!fs.existsSync(hostBin)) throw new Error(`the host build is missing: ${hostBin}`);
  const homes = Array.from({ length: NODES }, (_, i) => nodeHome(t, 'soak' + i));
  const host = await startHost(t, { env: { SIM_AGENT_DELAY_MS: String(Math.round(1000 / RATE)) } });
  if (!host.real) throw new Error('the real host is needed');
  const { context, page, problems } = await openBrowser(t);
  await seedRegistry(
    context,
    homes.map((h, i) => ({ id: 'n' + i, name: 'soak' + i, kind: 'local', auto: true, cmd: h.cmd })),
  );
  await context.addInitScript(() => {
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(e.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  await page.goto(host.url);
  const ids = homes.map((_, i) => 'n' + i);
  await page.waitForFunction((list) => window.QVN && list.every((id) => QVN._state(id).status === 'ok'), ids, {
    timeout: 60000,
  });

  // Counting sits in the page, on the host's own event: what arrives is what the page received.
  const sessions = await page.evaluate(
    async ([nodes, perNode]) => {
      const host = window.__QVN_HOST__;
      window.__soak = { seen: new Map(), dup: 0, gap: 0, order: 0, total: 0, first: 0, last: 0 };
      const waiting = new Map();
      await host.listen('node-msg', (m) => {
        let msg;
        try {
          msg = JSON.parse(m.payload.line);
        } catch {
          return;
        }
        if (msg && typeof msg.id === 'string' && waiting.has(msg.id)) {
          waiting.get(msg.id)(msg);
          waiting.delete(msg.id);
          return;
        }
        if (!msg || msg.event !== 'session_update') return;
        const u = msg.data.update;
        const c = u && u.sessionUpdate === 'agent_message_chunk' && u.content && /^chunk (\d+) $/.exec(u.content.text);
        if (!c) return;
        const s = window.__soak;
        const key = m.payload.nodeId + '~' + msg.data.sessionId;
        const n = Number(c[1]);
        const prev = s.seen.get(key) || 0;
        if (n === prev) s.dup++;
        else if (n < prev) s.order++;
        else if (n > prev + 1) s.gap += n - prev - 1;
        s.seen.set(key, Math.max(prev, n));
        s.total++;
        s.last = performance.now();
        if (!s.first) s.first = s.last;
      });
      let seq = 0;
      const call = (nodeId, method, params) =>
        new Promise((resolve) => {
          const id = 'soak-' + ++seq;
          waiting.set(id, resolve);
          host.invoke('node_send', { nodeId, line: JSON.stringify({ id, method, params }) });
        });
      const out = [];
      for (const nodeId of nodes) {
        const made = await Promise.all(
          Array.from({ length: perNode }, () => call(nodeId, 'sessions.new', { cwd: '/tmp' })),
        );
        for (const r of made) {
          await call(nodeId, 'sessions.subscribe', { sessionId: r.result.sessionId });
          out.push({ nodeId, sessionId: r.result.sessionId });
        }
      }
      window.__soakCall = call;
      await QVN_UI.hooks.refresh();
      return out;
    },
    [ids, SESSIONS],
  );
  // One session open in the chat view, so rendering is part of the load.
  // SOAK_OPEN=0 leaves it closed, to tell the view's share of the page's work from the rest.
  const open = sessions[0].nodeId + '~' + sessions[0].sessionId;
  if (process.env.SOAK_OPEN !== '0') {
    await page.locator(`#list .sessrow[data-sid="${open}"]`).click();
    await page.locator(`.chatview.active[data-sid="${open}"]`).waitFor();
  }

  const before = memory();
  const loadBefore = os.loadavg();
  await page.evaluate(() => (window.__long.length = 0));
  const started = Date.now();
  await page.evaluate(
    ([list, chunks]) =>
      Promise.all(
        list.map((s) =>
          window.__soakCall(s.nodeId, 'sessions.prompt', { sessionId: s.sessionId, text: 'chunks ' + chunks }),
        ),
      ),
    [sessions, CHUNKS],
  );
  const expected = sessions.length * CHUNKS;
  let mid = null;
  const deadline = Date.now() + SECONDS * 1000 * 4 + 60000;
  for (;;) {
    const s = await page.evaluate(() => ({ total: window.__soak.total }));
    if (!mid && Date.now() - started > (SECONDS * 1000) / 2) mid = memory();
    if (s.total >= expected || Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 1000));
  }
  const wall = (Date.now() - started) / 1000;
  const after = memory();
  const res = await page.evaluate((chunks) => {
    const s = window.__soak;
    const short = [...s.seen.values()].filter((n) => n !== chunks).length;
    const long = window.__long;
    return {
      total: s.total,
      dup: s.dup,
      gap: s.gap,
      order: s.order,
      short,
      span: (s.last - s.first) / 1000,
      longest: long.length ? Math.max(...long) : 0,
      over50: long.filter((d) => d > 50).length,
    };
  }, CHUNKS);
  const rendered = process.env.SOAK_OPEN === '0' ? '(closed)' : await page.locator('.chatview.active').innerText();

  console.log(
    `soak: ${NODES} nodes × ${SESSIONS} sessions × ${RATE} updates/s for ${SECONDS} s through the served page`,
  );
  const load = (l) => l.map((x) => x.toFixed(1)).join(' ');
  console.log(
    `  machine: ${os.cpus().length} cores, load average (1, 5, 15 min) ${load(loadBefore)} before, ${load(os.loadavg())} after`,
  );
  console.log(
    `  updates expected ${expected}, arrived ${res.total}, duplicated ${res.dup}, out of order ${res.order}, missing ${Math.max(0, expected - res.total + res.dup)}, sessions not complete ${res.short}`,
  );
  console.log(
    `  streaming took ${res.span.toFixed(1)} s (wall ${wall.toFixed(1)} s): ${Math.round(res.total / res.span)} updates/s reached, ${Math.round(res.total / res.span / sessions.length)} per session`,
  );
  console.log(`  page main thread: longest task ${Math.round(res.longest)} ms, tasks over 50 ms: ${res.over50}`);
  console.log(
    `  open chat view shows the last chunk: ${rendered.includes(`chunk ${CHUNKS} `) || rendered.includes(`chunk ${CHUNKS}`)}`,
  );
  console.log(
    `  script errors in the page: ${problems.length}${problems.length ? ' ' + problems.slice(0, 3).join(' | ') : ''}`,
  );
  printMemory('before', before);
  if (mid) printMemory('middle', mid);
  printMemory('after', after);
}

try {
  await main();
} finally {
  for (const fn of cleanups) await fn();
}
