#!/usr/bin/env node
// Start-up of the served page (--serve-ui): wall time from spawning the host to its address line,
// the host's CPU time up to then, and the shared libraries it has mapped at that moment (and how many
// of them belong to the desktop toolkit). Runs a second build beside the first when
// QVN_HOST_BIN_BEFORE names one, alternating runs, for before/after figures from one run.
//   node scripts/bench/serve-start.mjs [runs]
//   env: QVN_HOST_BIN (default build/quorvane), QVN_HOST_BIN_BEFORE
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const RUNS = Math.max(1, Math.min(Number(process.argv[2]) || 15, 200));
const builds = [
  ['before', process.env.QVN_HOST_BIN_BEFORE],
  ['after', process.env.QVN_HOST_BIN || join(root, 'build', 'quorvane')],
].filter(([, bin]) => bin);
for (const [, bin] of builds) {
  if (!existsSync(bin)) {
    console.error('serve-start: ' + bin + ' is missing; build the host first');
    process.exit(1);
  }
}

const TOOLKIT = /lib(gtk|gdk-3|webkit2gtk|javascriptcore|ayatana|wpe|epoxy|GL|EGL|gst)/;
const CLK_TCK = 100;

function cpuSeconds(pid) {
  // utime and stime are fields 14 and 15; the command name may hold spaces, so count after ')'.
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
}

function mappedLibraries(pid) {
  const libs = new Set();
  for (const line of readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const file = line.split(/\s+/)[5];
    if (file && /\.so(\.|$)/.test(file)) libs.add(file);
  }
  return [...libs];
}

function startOnce(bin) {
  const home = mkdtempSync(join(tmpdir(), 'qvn-bench-start-'));
  const started = process.hrtime.bigint();
  const child = spawn(bin, ['--serve-ui', '127.0.0.1:0'], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => finish(new Error('no address line within 20 s')), 20000);
    const finish = (err, figures) => {
      clearTimeout(timer);
      child.kill('SIGTERM');
      child.once('exit', () => {
        rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
        if (err) reject(err);
        else resolve(figures);
      });
      if (child.exitCode !== null || child.signalCode !== null) child.emit('exit');
    };
    child.stdout.on('data', (d) => {
      out += d;
      if (!/^quorvane ui: /m.test(out)) return;
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      const libs = mappedLibraries(child.pid);
      finish(null, {
        ms,
        cpu: cpuSeconds(child.pid),
        libs: libs.length,
        toolkit: libs.filter((l) => TOOLKIT.test(l)).length,
      });
    });
    child.on('error', (err) => finish(err));
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = Object.fromEntries(builds.map(([name]) => [name, []]));
for (let i = 0; i < RUNS; i++) {
  for (const [name, bin] of builds) results[name].push(await startOnce(bin));
}
console.log(
  `served-page start: medians of ${RUNS} runs (load average ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')})`,
);
console.log('build    to address line   CPU to then   libraries mapped   of them toolkit');
for (const [name] of builds) {
  const r = results[name];
  console.log(
    `${name.padEnd(8)} ${median(r.map((x) => x.ms))
      .toFixed(1)
      .padStart(
        12,
      )} ms ${(median(r.map((x) => x.cpu)) * 1000).toFixed(0).padStart(10)} ms ${String(median(r.map((x) => x.libs))).padStart(18)} ${String(median(r.map((x) => x.toolkit))).padStart(17)}`,
  );
}
if (results.before && results.after) {
  const ratio = median(results.after.map((x) => x.ms)) / median(results.before.map((x) => x.ms));
  console.log(`after / before, time to address line: ${ratio.toFixed(2)}`);
}
