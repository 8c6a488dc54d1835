'use strict';
// The node agent's hold on its data directory. Two node agents on one directory (a daemon and the
// window's node started from one installed script) would each sweep the other's agent processes as
// orphans and overwrite each other's meta.json, so the second one refuses to start.
//
//   prepareDataDir(dataDir)              // creates it owner-only (0700); throws the system's reason
//   const lock = lockDataDir(dataDir);   // throws the reason when another live node agent holds it
//   tidyDataDir(dataDir, log)            // with the lock held: stale temporaries go, files owner-only
//   lock.release();                      // at shutdown; a hard kill leaves a lock the next start sees as stale
//
// The directory holds session notes and the agent processes' records: nobody else may read it.

const fs = require('node:fs');
const path = require('node:path');
const { startTime } = require('../daemon/nodes/child-tracker');

const LOCK_NAME = 'node.lock';
// Temporaries of an atomic write (daemon/shared/atomic-file.js) or of taking the lock that a hard
// kill left behind.
const TEMPORARY = /^(\..+\.\d+\.[0-9a-f]{8}\.tmp|node\.lock\.\d+\.tmp)$/;
const DATA_FILES = ['meta.json', 'children.json', LOCK_NAME, 'relaunch.cjs'];

/** Creates the data directory readable by its owner only, and narrows an older one. */
function prepareDataDir(dataDir) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  fs.chmodSync(dataDir, 0o700);
}

/** Removes temporaries an interrupted write left and makes the files owner-only. Only with the
 *  lock held: another live node agent's temporaries would otherwise be pulled from under it. */
function tidyDataDir(dataDir, log) {
  let names = [];
  try {
    names = fs.readdirSync(dataDir);
  } catch (err) {
    log.warn(`no pude leer el directorio de datos ${dataDir}: ${err.message}`);
  }
  const own = new RegExp(`\\.${process.pid}\\.`);
  for (const name of names) {
    if (!TEMPORARY.test(name) || own.test(name)) continue;
    try {
      fs.rmSync(path.join(dataDir, name), { force: true });
    } catch (err) {
      log.warn(`no pude borrar el temporal ${name}: ${err.message}`);
    }
  }
  for (const name of DATA_FILES) {
    try {
      fs.chmodSync(path.join(dataDir, name), 0o600);
    } catch {
      // not there
    }
  }
}

function readHolder(file) {
  try {
    const holder = JSON.parse(fs.readFileSync(file, 'utf8'));
    return holder && Number.isInteger(holder.pid) && holder.pid > 0 ? holder : null;
  } catch {
    return null;
  }
}

/** Whether the process a lock names still runs: same pid and, where known, the same start time;
 *  a process that ended but was not yet reaped by its parent does not count. */
function holderAlive(holder) {
  if (!holder) return false;
  try {
    process.kill(holder.pid, 0);
  } catch (err) {
    if (err.code !== 'EPERM') return false;
  }
  try {
    const stat = fs.readFileSync(`/proc/${holder.pid}/stat`, 'utf8');
    if (stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z') return false;
  } catch {
    // no /proc here: the pid and start time decide
  }
  const now = startTime(holder.pid);
  return holder.start == null || now == null || now === holder.start;
}

// A node agent that was just told to stop may still be finishing its last answers; a restart right
// after it (the host reconnecting a node) waits this long for the directory before refusing.
const WAIT_MS = 5000;
const RETRY_MS = 100;

function pause(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

/** Takes the data directory for this process, waiting up to `waitMs` for a live holder to let go.
 *  The lock file appears whole or not at all (a hard link of a finished file), so a reader never
 *  sees half of it. Throws the reason when the directory stays taken. */
function lockDataDir(dataDir, { pid = process.pid, waitMs = WAIT_MS } = {}) {
  const file = path.join(dataDir, LOCK_NAME);
  const tmp = `${file}.${pid}.tmp`;
  fs.writeFileSync(tmp, JSON.stringify({ pid, start: startTime(pid) }), { mode: 0o600 });
  try {
    const tries = Math.max(1, Math.ceil(waitMs / RETRY_MS));
    let holder = null;
    for (let attempt = 0; attempt <= tries; attempt += 1) {
      try {
        fs.linkSync(tmp, file);
        return { file, release: () => releaseLock(file, pid) };
      } catch (err) {
        if (err.code !== 'EEXIST') throw err;
      }
      holder = readHolder(file);
      if (holderAlive(holder)) {
        if (attempt < tries) pause(RETRY_MS);
      } else {
        // The holder is gone (killed hard): its lock is stale.
        fs.rmSync(file, { force: true });
      }
    }
    const who = holder ? `otro nodo (pid ${holder.pid})` : 'otro nodo';
    throw new Error(`${who} ya usa el directorio de datos ${dataDir}; usa otro con QVN_NODE_DATA`);
  } finally {
    fs.rmSync(tmp, { force: true });
  }
}

function releaseLock(file, pid) {
  const holder = readHolder(file);
  if (holder && holder.pid === pid) fs.rmSync(file, { force: true });
}

module.exports = { prepareDataDir, lockDataDir, tidyDataDir, LOCK_NAME };
