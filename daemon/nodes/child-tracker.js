'use strict';
// Records the agent processes a node agent starts (local ones and the ssh clients of ssh targets) in
// "children.json", so that a node agent that died without its shutdown can kill the orphans of its
// previous run at the next start, and kills whatever is still recorded at shutdown. Only recorded
// processes are ever swept: an ssh process of the user's own with the same key is not ours.
//
//   const tracker = new ChildTracker(path.join(dataDir, 'children.json'));
//   trackAgent(tracker, conn)        // after conn.start(): records conn.proc
//   tracker.track(proc, exeName); tracker.untrack(pid)
//   tracker.sweepStale(log) -> number killed      // once, at start
//   tracker.killAll()                             // at shutdown
//
// File: a JSON array of {"pid", "exe", "start"}; `start` is the process's start time in clock ticks
// after boot (Linux only, else absent). A pid alone says little once the process is gone: the
// kernel hands the number to the next process. The start time tells the recorded process apart from
// any later one with the same pid, so the sweep never kills an unrelated program.

const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { writeFileAtomic } = require('../shared/atomic-file');

const IS_WINDOWS = process.platform === 'win32';
// The kernel keeps only the first 15 bytes of a program name in /proc/<pid>/comm.
const COMM_LEN = 15;

/** Image name of a running process, or null when there is no such process (or it cannot be read). */
function imageName(pid) {
  try {
    if (IS_WINDOWS) {
      const out = execFileSync('tasklist', ['/FI', `PID eq ${pid}`, '/FO', 'CSV', '/NH'], {
        encoding: 'utf8',
        windowsHide: true,
        timeout: 10000,
      });
      const m = /^"([^"]*)"/.exec(out.trim());
      return m ? m[1] : null;
    }
    const name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    return name === '' ? null : name;
  } catch {
    return null;
  }
}

/** Start time of a process (field 22 of /proc/<pid>/stat), or null where that cannot be read. */
function startTime(pid) {
  if (IS_WINDOWS) return null;
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The program name (field 2) is in parentheses and may itself hold blanks and parentheses.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields[19] ?? null;
  } catch {
    return null;
  }
}

/** Ends a process and, on Windows, its descendants. Failures are ignored. */
function killPidTree(pid) {
  if (!pid) return;
  try {
    if (IS_WINDOWS)
      execFileSync('taskkill', ['/PID', String(pid), '/T', '/F'], {
        stdio: 'ignore',
        windowsHide: true,
        timeout: 10000,
      });
    else process.kill(pid, 'SIGTERM');
  } catch {
    // gone already, or not ours to signal
  }
}

/** Whether the live process `pid` with image `image` is the one a record describes. */
function isOurs(record, pid, image) {
  if (record.start != null) {
    const now = startTime(pid);
    if (now !== null) return now === record.start;
  }
  if (record.exe == null) return true;
  const lower = image.toLowerCase();
  const exe = String(record.exe).toLowerCase();
  return (
    lower === exe || lower === exe.slice(0, COMM_LEN) || lower === 'cmd.exe' || lower === 'ssh.exe' || image === 'ssh'
  );
}

class ChildTracker {
  #file;
  #records = new Map();
  // Pids loaded from the file: the earlier run's. Only these are swept, never a process of this run.
  #previous = new Set();

  constructor(file) {
    this.#file = file;
    try {
      const list = JSON.parse(fs.readFileSync(file, 'utf8'));
      if (Array.isArray(list)) {
        for (const r of list) {
          if (r && Number.isInteger(r.pid) && r.pid > 0) {
            this.#records.set(r.pid, { exe: r.exe ?? null, start: r.start ?? null });
            this.#previous.add(r.pid);
          }
        }
      }
    } catch {
      // missing or invalid: nothing recorded
    }
  }

  /** The recorded pids with their program names, for inspection. */
  get records() {
    return new Map([...this.#records].map(([pid, r]) => [pid, r.exe]));
  }

  track(proc, exeName) {
    const pid = proc && proc.pid;
    if (!pid) return;
    this.#previous.delete(pid);
    this.#records.set(pid, { exe: exeName ?? null, start: startTime(pid) });
    this.#save();
    proc.once('exit', () => this.untrack(pid));
  }

  untrack(pid) {
    if (this.#records.delete(pid)) this.#save();
  }

  /** Kills the processes of the earlier run that are still ours, drops their records, returns the count. */
  sweepStale(log) {
    let killed = 0;
    for (const pid of this.#previous) {
      const record = this.#records.get(pid);
      this.#records.delete(pid);
      const image = imageName(pid);
      if (image !== null && isOurs(record, pid, image)) {
        killPidTree(pid);
        killed += 1;
        if (log) log.info('[cleanup] huerfano matado pid', pid, image);
      }
    }
    this.#previous.clear();
    this.#save();
    return killed;
  }

  killAll() {
    for (const pid of this.#records.keys()) killPidTree(pid);
    this.#records.clear();
    this.#save();
  }

  #save() {
    const list = [...this.#records].map(([pid, r]) =>
      r.start == null ? { pid, exe: r.exe } : { pid, exe: r.exe, start: r.start },
    );
    try {
      writeFileAtomic(this.#file, JSON.stringify(list), { mode: 0o600 });
    } catch {
      // keep working in memory
    }
  }
}

/** Records the process of a started agent connection, whatever its transport. */
function trackAgent(tracker, conn) {
  if (tracker && conn && conn.proc) tracker.track(conn.proc, conn.exeName);
}

module.exports = { ChildTracker, trackAgent, imageName, killPidTree, startTime };
