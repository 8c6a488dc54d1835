// Resident memory (PSS, from /proc/<pid>/smaps_rollup) of the desktop window with the page
// loaded: the host process and its WebKit processes, next to headless Chromium showing the same
// page (served by the same executable's --serve-ui mode) measured in the same run. Node agent
// processes the page starts are the same in both cases and are left out.
//
//   node scripts/bench/gtk-memory.mjs [settle-seconds]     (needs Xvfb; uses build/quorvane or
//                                                          QVN_HOST_BIN)
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const bin = process.env.QVN_HOST_BIN || join(root, 'build', 'quorvane');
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
  const env = {
    PATH: process.env.PATH,
    HOME: work,
    DISPLAY: display,
    NO_AT_BRIDGE: '1',
    XDG_CONFIG_HOME: join(work, 'config'),
    XDG_DATA_HOME: join(work, 'data'),
    XDG_CACHE_HOME: join(work, 'cache'),
  };

  // The window reports its page load through the test hook of test builds; other builds get a
  // fixed wait instead.
  const hook = join(work, 'loaded.js');
  writeFileSync(
    hook,
    "window.addEventListener('load', () => window.webkit.messageHandlers.qvnTest.postMessage({ loaded: true }));",
  );
  const host = start(bin, [], { ...env, QVN_TEST_PAGE_SCRIPT: hook });
  let out = '';
  host.stdout.on('data', (d) => (out += d));
  await Promise.race([until('the window page', () => out.includes('"loaded":true')), sleep(15000)]);
  await sleep(SETTLE_MS);
  const windowSet = tree(host.pid).filter((p) => p.pid === host.pid || /WebKit/.test(p.comm));
  const windowRows = windowSet.map((p) => [p.pid === host.pid ? 'quorvane (host)' : p.comm, pss(p.pid)]);
  const windowTotal = windowRows.reduce((s, [, k]) => s + k, 0);

  // The same page in headless Chromium, from the served UI of the same executable.
  const served = start(bin, ['--serve-ui', '127.0.0.1:0'], { ...env, XDG_DATA_HOME: join(work, 'data-served') });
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

  console.log('PSS with the page loaded (settled ' + SETTLE_MS / 1000 + ' s):');
  for (const [name, kb] of windowRows) console.log('  ' + name.padEnd(24) + mb(kb).padStart(10));
  console.log(
    '  ' + 'desktop window total'.padEnd(24) + mb(windowTotal).padStart(10) + '  (' + windowRows.length + ' processes)',
  );
  console.log(
    '  ' +
      'headless Chromium total'.padEnd(24) +
      mb(chromiumTotal).padStart(10) +
      '  (' +
      chromiumSet.length +
      ' processes)',
  );
  console.log('  window / Chromium: ' + (windowTotal / chromiumTotal).toFixed(2));
} finally {
  for (const child of started.reverse()) if (child.exitCode === null) child.kill('SIGTERM');
  await sleep(500);
  rmSync(work, { recursive: true, force: true, maxRetries: 5 });
}
