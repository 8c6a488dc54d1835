// Resident memory (PSS, from /proc/<pid>/smaps_rollup) of the desktop window with the page
// loaded: the host process and its WebKit processes, next to headless Chromium showing the same
// page (served by the same executable's --serve-ui mode) measured in the same run. Then the
// window again after 100k and after 500k more node lines of 200 bytes delivered to its page (a
// flood node asked through a FIFO; test builds only, as the page script reports through the test
// hook). Node agent processes the page starts are the same in both cases and are left out.
// QVN_HOST_BIN_BEFORE names an earlier build measured the same way in the same run. Each idle
// process's figure is split by what the memory is (see KINDS).
//
//   node scripts/bench/gtk-memory.mjs [settle-seconds]     (needs Xvfb; uses build/quorvane or
//                                                          QVN_HOST_BIN)
import { execFileSync, spawn } from 'node:child_process';
import {
  closeSync,
  existsSync,
  mkdtempSync,
  openSync,
  constants,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
  writeSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const bin = process.env.QVN_HOST_BIN || join(root, 'build', 'quorvane');
const before = process.env.QVN_HOST_BIN_BEFORE;
const FLOOD_NODE = join(root, 'test', 'e2e', 'helpers', 'flood-node.cjs');
const SETTLE_MS = Math.max(1, Math.min(Number(process.argv[2]) || 5, 60)) * 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
if (!existsSync(bin)) {
  console.error('gtk-memory: ' + bin + ' is missing; build the host first');
  process.exit(1);
}

const work = mkdtempSync(join(tmpdir(), 'qvn-bench-mem-'));
const started = [];
function start(cmd, args, env, stdio = ['ignore', 'pipe', 'ignore']) {
  const child = spawn(cmd, args, { env, stdio });
  started.push(child);
  return child;
}
async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('gtk-memory: timed out waiting for ' + what);
    await sleep(100);
  }
}

function pss(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}
// Where a process's PSS goes, from /proc/<pid>/smaps: the GL stack WebKit sets up in
// each process (Mesa and the LLVM it loads), WebKit's own libraries, the speech voices they link,
// every other library, and memory the process itself wrote (heaps, stacks, JS) or shares (window
// buffers).
const KINDS = [
  ['GL', /\/(libLLVM|libz3|[^/]*_dri\.so|libgallium|libEGL|libGLX|libGL\.|libglapi|libgbm|libdrm)/],
  ['WebKit', /\/(libwebkit2gtk|libjavascriptcoregtk)/],
  ['voices', /\/libflite/],
  ['own', /^(\[heap\]|\[anon\]|\[stack|$)/],
  ['shared', /^(\/SYSV|\/memfd:|\/dev\/shm)/],
  ['libraries', /\.so/],
];
function breakdown(pid) {
  const kb = Object.fromEntries([...KINDS.map(([k]) => [k, 0]), ['other', 0]]);
  let kind = 'other';
  let text;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return kb;
  }
  for (const line of text.split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) kind = (KINDS.find(([, re]) => re.test(head[1])) || ['other'])[0];
    else if (line.startsWith('Pss:')) kb[kind] += Number(line.split(/\s+/)[1]);
  }
  return kb;
}

function processes() {
  const list = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const cmdline = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' ');
      list.push({ pid: Number(name), ppid, comm, cmdline });
    } catch {
      // gone meanwhile
    }
  }
  return list;
}
function tree(rootPid) {
  const all = processes();
  const out = all.filter((p) => p.pid === rootPid);
  for (let i = 0; i < out.length; i++) out.push(...all.filter((p) => p.ppid === out[i].pid));
  return out;
}
const mb = (kb) => (kb / 1024).toFixed(1) + ' MB';

try {
  // Private X server for the window.
  const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], process.env, [
    'ignore',
    'ignore',
    'ignore',
    'pipe',
  ]);
  let displayText = '';
  xvfb.stdio[3].on('data', (d) => (displayText += d));
  const display = ':' + (await until('Xvfb', () => /\n/.test(displayText) && displayText.trim()));
  const envFor = (home) => ({
    PATH: process.env.PATH,
    HOME: home,
    DISPLAY: display,
    NO_AT_BRIDGE: '1',
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
  });

  // The window, idle and after floods: the page script reports its load and each flood's end
  // through the test hook; other builds get a fixed wait and no flood figures.
  async function measureWindow(hostBin) {
    const home = mkdtempSync(join(work, 'window-'));
    const control = join(home, 'flood-control');
    execFileSync('mkfifo', [control]);
    const controlFd = openSync(control, constants.O_RDWR);
    const quoted = [process.execPath, FLOOD_NODE, control].map((a) => "'" + a + "'");
    const node = { id: 'flood', kind: 'local', cmd: 'exec ' + quoted.join(' ') };
    const hook = join(home, 'page.js');
    writeFileSync(
      hook,
      `(function () {
        const report = (m) => window.webkit.messageHandlers.qvnTest.postMessage(m);
        let count = 0;
        window.__QVN_HOST__.listen('node-msg', (e) => {
          if (e.payload.nodeId !== 'flood') return;
          if (e.payload.line.startsWith('{"flooded"')) report({ flooded: count });
          else count++;
        });
        window.addEventListener('load', async () => {
          report({ loaded: true });
          await window.__QVN_HOST__.invoke('node_connect', { nodeSpec: ${JSON.stringify(node)} });
          report({ connected: true });
        });
      })();`,
    );
    const host = start(hostBin, [], { ...envFor(home), QVN_TEST_PAGE_SCRIPT: hook });
    let out = '';
    host.stdout.on('data', (d) => (out += d));
    const measure = () => {
      const set = tree(host.pid).filter((p) => p.pid === host.pid || /WebKit/.test(p.comm));
      const rows = set.map((p) => [p.pid === host.pid ? 'quorvane (host)' : p.comm, pss(p.pid), breakdown(p.pid)]);
      return { rows, host: pss(host.pid), total: rows.reduce((sum, [, k]) => sum + k, 0) };
    };
    const flooded = (n) => (out.match(/"flooded":\d+/g) || []).length >= n;
    const flood = async (lines, n) => {
      writeSync(controlFd, `flood ${lines} 200\n`);
      await until(`${lines} lines in the page`, () => flooded(n), 600000);
    };
    try {
      await Promise.race([until('the window page', () => out.includes('"connected":true')), sleep(15000)]);
      await sleep(SETTLE_MS);
      const idle = measure();
      if (!out.includes('"connected":true')) return { idle };
      await flood(100000, 1);
      await sleep(SETTLE_MS);
      const after100k = measure();
      await flood(500000, 2);
      await sleep(SETTLE_MS);
      return { idle, after100k, after600k: measure() };
    } finally {
      host.kill('SIGTERM');
      closeSync(controlFd);
    }
  }
  const windows = [];
  if (before) windows.push(['before', await measureWindow(before)]);
  windows.push([before ? 'after' : 'window', await measureWindow(bin)]);

  // The same page in headless Chromium, from the served UI of the same executable.
  const servedHome = mkdtempSync(join(work, 'served-'));
  const served = start(bin, ['--serve-ui', '127.0.0.1:0'], envFor(servedHome));
  let servedOut = '';
  served.stdout.on('data', (d) => (servedOut += d));
  const url = await until('the served UI', () => (/quorvane ui: (\S+)/.exec(servedOut) || [])[1]);
  const profile = join(work, 'chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
    ],
  });
  const page = context.pages()[0] || (await context.newPage());
  await page.goto(url, { waitUntil: 'load' });
  await sleep(SETTLE_MS);
  const chromiumSet = processes().filter((p) => p.cmdline.includes(profile) && /chrom/i.test(p.comm));
  const chromiumTotal = chromiumSet.reduce((s, p) => s + pss(p.pid), 0);
  await context.close();

  console.log('PSS with the page loaded (settled ' + SETTLE_MS / 1000 + ' s after each step):');
  for (const [label, w] of windows) {
    console.log(label + ':');
    for (const [name, kb, parts] of w.idle.rows) {
      const split = Object.entries(parts).filter(([, k]) => k >= 512);
      console.log(
        '  ' + name.padEnd(24) + mb(kb).padStart(10) + '  (' + split.map(([k, v]) => k + ' ' + mb(v)).join(', ') + ')',
      );
    }
    console.log(
      '  ' +
        'desktop window total'.padEnd(24) +
        mb(w.idle.total).padStart(10) +
        '  (' +
        w.idle.rows.length +
        ' processes)',
    );
    for (const [step, m] of [
      ['after 100k lines', w.after100k],
      ['after 500k more', w.after600k],
    ]) {
      if (m)
        console.log(
          '  ' + step.padEnd(24) + ('host ' + mb(m.host)).padStart(16) + ('  total ' + mb(m.total)).padStart(18),
        );
    }
    if (w.after600k) console.log('  host growth over the 500k lines: ' + mb(w.after600k.host - w.after100k.host));
  }
  console.log(
    '  ' +
      'headless Chromium total'.padEnd(24) +
      mb(chromiumTotal).padStart(10) +
      '  (' +
      chromiumSet.length +
      ' processes)',
  );
  const last = windows[windows.length - 1][1];
  console.log('  window / Chromium: ' + (last.idle.total / chromiumTotal).toFixed(2));
} finally {
  for (const child of started.reverse()) if (child.exitCode === null) child.kill('SIGTERM');
  await sleep(500);
  rmSync(work, { recursive: true, force: true, maxRetries: 5 });
}
