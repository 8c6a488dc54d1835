'use strict';
// The cap on live sessions per agent target. Each live session owns an agent process, and twenty
// of them can eat a server, so a target holds at most `maxLive` (default 8). Bringing one more
// live first unloads the idle live session used least recently; when every live one is busy the
// request fails with a text the user can act on.
//
//   const room = await makeRoom(node, target);   // throws CAP_TEXT(...) when nothing can go
//   try { conn = startConnection(...) } finally { room.done() }

const DEFAULT_MAX_LIVE = 8;
// An evicted session gets this long to close its session before its process is stopped, and the
// process this long to end: a hung agent must not hold the request that needs its place.
const CLOSE_MS = 2000;
const EXIT_MS = 4000;

// Connections being unloaded to make room: they no longer count against the cap.
const evicting = new WeakSet();
// Per node context: target id -> places promised to starts that have not begun their process yet.
const reserved = new WeakMap();

/** The cap of a target: its `maxLive` when a positive integer, else the default. */
function maxLiveOf(target) {
  const n = target && target.maxLive;
  return Number.isInteger(n) && n > 0 ? n : DEFAULT_MAX_LIVE;
}

function capText(targetId, max) {
  const where = `en '${targetId}'`;
  const fix = 'o subí maxLive en la configuración del target';
  return max === 1
    ? `ya hay 1 sesión viva ${where} y está trabajando: esperá que termine, cerrala ${fix}`
    : `ya hay ${max} sesiones vivas ${where} y todas están trabajando: esperá que alguna termine, cerrá una ${fix}`;
}

function reservations(node) {
  let map = reserved.get(node);
  if (!map) reserved.set(node, (map = new Map()));
  return map;
}

function isControl(node, conn) {
  for (const slot of node.controls.values()) if (slot.conn === conn) return true;
  return false;
}

/** Session agent processes of the target that count against its cap, plus promised places. */
function countLive(node, targetId) {
  let n = reservations(node).get(targetId) || 0;
  for (const conn of node.agents) {
    if (conn.target && conn.target.id === targetId && conn.alive && !evicting.has(conn) && !isControl(node, conn)) n++;
  }
  return n;
}

const isIdle = (entry) =>
  entry.conn &&
  entry.conn.alive &&
  !evicting.has(entry.conn) &&
  entry.state === 'idle' &&
  !entry.loading &&
  entry.pendingPerms.size === 0;

/** The idle live session of the target used least recently, or null. */
function leastRecentIdle(node, targetId, except) {
  let best = null;
  for (const entry of node.sessions.values()) {
    if (entry.targetId !== targetId || entry === except || !isIdle(entry)) continue;
    if (!best || entry.lastActivity < best.lastActivity) best = entry;
  }
  return best;
}

/** Closes the session on its process, stops it and waits (bounded) until it has ended. */
function evict(node, entry) {
  const conn = entry.conn;
  evicting.add(conn);
  node.log.info(`tope de sesiones vivas en '${entry.targetId}': descargo ${entry.sessionId}`);
  const ended = new Promise((resolve) => {
    if (!conn.alive) return resolve();
    const timer = setTimeout(resolve, EXIT_MS);
    conn.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
  });
  conn
    .request('session/close', { sessionId: entry.sessionId }, CLOSE_MS)
    .catch(() => {})
    .then(() => conn.kill());
  return ended;
}

/**
 * Makes room for one more live session on the target and promises it that place; resolves with
 * { done } (call it once the process started or the start failed). Fails with the cap text when
 * every live session is busy. `except` is the entry about to come live (never evicted for itself).
 */
async function makeRoom(node, target, except = null) {
  const max = maxLiveOf(target);
  const gone = [];
  // Decided synchronously, so that two starts at once never pick the same victim or both take the
  // last place.
  while (countLive(node, target.id) >= max) {
    const victim = leastRecentIdle(node, target.id, except);
    if (!victim) throw new Error(capText(target.id, max));
    gone.push(evict(node, victim));
  }
  const map = reservations(node);
  map.set(target.id, (map.get(target.id) || 0) + 1);
  let released = false;
  const done = () => {
    if (released) return;
    released = true;
    const left = (map.get(target.id) || 1) - 1;
    if (left > 0) map.set(target.id, left);
    else map.delete(target.id);
  };
  try {
    await Promise.all(gone);
  } catch (err) {
    done();
    throw err;
  }
  return { done };
}

module.exports = { DEFAULT_MAX_LIVE, maxLiveOf, capText, countLive, makeRoom };
