'use strict';
// The child process tracker against real processes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { ChildTracker, trackAgent, startTime } = require('../../daemon/nodes/child-tracker');
const { isAlive: alive } = require('./support/node-agent');

/** A long-running process started by the test, stopped after it whatever happens. */
function sleeper(t, file = 'sleep') {
  const p = spawn(file, ['60'], { stdio: 'ignore' });
  t.after(() => {
    try {
      p.kill('SIGKILL');
    } catch {
      /* gone */
    }
  });
  return p;
}

function exitOf(p) {
  return p.exitCode !== null || p.signalCode !== null ? Promise.resolve() : new Promise((r) => p.once('exit', r));
}

function tmpFile(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-tracker-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return path.join(dir, 'children.json');
}

const readFile = (f) => JSON.parse(fs.readFileSync(f, 'utf8'));

test('records come and go with the processes; killAll ends the rest and empties the file', async (t) => {
  const file = tmpFile(t);
  const tracker = new ChildTracker(file);
  const short = spawn(process.execPath, ['-e', ''], { stdio: 'ignore' });
  trackAgent(tracker, { transport: 'local', proc: short, exeName: 'node' });
  const long = sleeper(t);
  tracker.track(long, 'sleep');
  const ssh = sleeper(t);
  trackAgent(tracker, { transport: 'ssh', proc: ssh, exeName: 'ssh' });
  await exitOf(short);
  assert.deepEqual(
    readFile(file),
    [
      { pid: long.pid, exe: 'sleep', start: startTime(long.pid) },
      { pid: ssh.pid, exe: 'ssh', start: startTime(ssh.pid) },
    ],
    'ended processes dropped, ssh clients recorded like local agents',
  );
  tracker.killAll();
  await exitOf(long);
  await exitOf(ssh);
  assert.equal(long.signalCode, 'SIGTERM');
  assert.equal(ssh.signalCode, 'SIGTERM');
  assert.deepEqual(readFile(file), []);
});

test('sweep of an earlier run kills exactly the processes that are still ours', async (t) => {
  const file = tmpFile(t);
  const ours = sleeper(t);
  const oursNoName = sleeper(t);
  const unrelated = sleeper(t); // a pid now held by some other program than the one recorded
  const reused = sleeper(t); // same program name, but not the process that was recorded under this pid
  const gone = spawn(process.execPath, ['-e', ''], { stdio: 'ignore' });
  await exitOf(gone);
  fs.writeFileSync(
    file,
    JSON.stringify([
      { pid: ours.pid, exe: 'sleep', start: startTime(ours.pid) },
      { pid: oursNoName.pid, exe: null },
      { pid: unrelated.pid, exe: 'devin' },
      { pid: reused.pid, exe: 'sleep', start: '1' },
      { pid: gone.pid, exe: 'node' },
      { junk: true },
    ]),
  );
  const logged = [];
  const next = new ChildTracker(file);
  const current = sleeper(t); // started by the new run before its sweep
  next.track(current, 'sleep');
  const killed = next.sweepStale({ info: (...p) => logged.push(p.join(' ')) });
  assert.equal(killed, 2);
  await Promise.all([exitOf(ours), exitOf(oursNoName)]);
  assert.ok(alive(unrelated.pid), 'unrelated program left alone');
  assert.ok(alive(reused.pid), 'reused pid left alone');
  assert.deepEqual(
    logged.sort(),
    [`[cleanup] huerfano matado pid ${ours.pid} sleep`, `[cleanup] huerfano matado pid ${oursNoName.pid} sleep`].sort(),
  );
  assert.ok(alive(current.pid), "this run's process left alone");
  assert.deepEqual(
    readFile(file).map((r) => r.pid),
    [current.pid],
    "only this run's record remains",
  );
});

test('a missing or corrupt file gives an empty tracker that still writes', (t) => {
  const file = tmpFile(t);
  fs.writeFileSync(file, '{"pid": 1');
  const tracker = new ChildTracker(file);
  assert.equal(tracker.records.size, 0);
  assert.equal(tracker.sweepStale(), 0);
  assert.deepEqual(readFile(file), []);
  const leftovers = fs.readdirSync(path.dirname(file)).filter((n) => n !== 'children.json');
  assert.deepEqual(leftovers, [], 'no temporary files left behind');
});
