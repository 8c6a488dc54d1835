'use strict';
// Live sessions: each one owns one agent process. Sessions come live on demand (one shared load
// per session), new ones are created, prompts run, the agent's permission requests wait for a
// client, and idle processes are reaped. Everything reports to clients through the registry.

const os = require('node:os');
const { AcpConnection } = require('../daemon/acp');
const { trackAgent } = require('../daemon/nodes/child-tracker');
const { VERSION } = require('./config');
const reg = require('./registry');
const { makeRoom } = require('./live-cap');

const LOAD_TIMEOUT_MS = 300000;
const NEW_TIMEOUT_MS = 300000;
const PROMPT_TIMEOUT_MS = 1800000;
const REAPER_PERIOD_MS = 60000;
// Each load starts an agent process; a client naming many sessions at once must not start them all.
const MAX_LOADS_PER_TARGET = 4;

/** Parameters of "initialize": no file access and no terminal, so the agent has none to ask for. */
const INITIALIZE_PARAMS = {
  protocolVersion: 1,
  clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
  clientInfo: { name: 'qvn-node', version: VERSION },
};

/** The agent target with this id, or a failure "nodo desconocido: <id>". */
function targetOf(node, targetId) {
  const target = node.targets.find((t) => t.id === targetId);
  if (!target) throw new Error('nodo desconocido: ' + targetId);
  return target;
}

/** A started agent connection for `target`, its process recorded in the tracker and the
 *  connection in `node.agents` until it ends. Its messages and exit arrive asynchronously, so
 *  handlers attached right after still hear them. */
function startConnection(node, target) {
  const conn = new AcpConnection(target, { log: node.log });
  conn.start();
  trackAgent(node.tracker, conn);
  // A connection still loading or creating its session belongs to no entry yet: this set is how
  // shutdown reaches every one of them.
  node.agents.add(conn);
  conn.on('exit', () => node.agents.delete(conn));
  return conn;
}

/** Messages of a session's agent process: updates are buffered and forwarded, permission requests
 *  wait for a client, other requests are refused and other notifications dropped. */
function onAgentNotification(node, entry, msg, conn) {
  const params = msg.params && typeof msg.params === 'object' ? msg.params : {};
  if (msg.method === 'session/update') {
    if (params.update !== undefined) reg.pushEvent(node, entry, params.update);
  } else if (msg.method !== 'session/request_permission') {
    conn.refuse(msg);
  } else if (msg.id !== undefined && msg.id !== null) {
    const key = `${entry.key}~${msg.id}`;
    entry.pendingPerms.set(msg.id, { key, requestId: msg.id, params: msg.params, at: reg.now(node) });
    reg.setState(node, entry, 'waiting_permission');
    reg.broadcast(node, {
      type: 'permission_request',
      node: entry.targetId,
      sessionId: entry.sessionId,
      key,
      requestId: msg.id,
      params: msg.params,
    });
  }
}

/** When a session's process ends it goes offline, unless a newer live process holds it already.
 *  Pending permissions stay: a later process may still be told the answer. */
function onSessionExit(node, entry, conn) {
  if (node.sessions.get(entry.key) !== entry) return; // deleted meanwhile
  if (entry.conn && entry.conn !== conn && entry.conn.alive) return;
  entry.conn = null;
  if (entry.state !== 'offline') reg.setState(node, entry, 'offline');
  reg.release(node, entry);
}

function keepModes(entry, result) {
  if (!result || typeof result !== 'object') return;
  if (result.modes !== undefined && result.modes !== null) entry.modes = result.modes;
  if (result.configOptions !== undefined && result.configOptions !== null) entry.configOptions = result.configOptions;
}

/** Opens a session connection: messages routed to the session, exit handled, process tracked. */
function connectAcp(node, targetId, sessionId) {
  const target = targetOf(node, targetId);
  const entry = reg.getEntry(node, targetId, sessionId);
  const conn = startConnection(node, target);
  conn.on('notification', (msg) => onAgentNotification(node, entry, msg, conn));
  conn.on('exit', () => onSessionExit(node, entry, conn));
  return conn;
}

/**
 * Resolves with the session's live connection, starting a process and loading the session when
 * none holds it. Concurrent callers share one load and its failure. A `background` caller (a
 * subscription, a history read) does not count as waiting for it: a load that had to queue is
 * dropped when, its turn come, neither a waiting caller nor a subscriber is left.
 */
async function ensureLive(node, targetId, sessionId, cwd, { background = false } = {}) {
  const entry = reg.getEntry(node, targetId, sessionId);
  if (reg.isLive(entry)) return entry.conn;
  if (!entry.loading) {
    entry.loading = loadSession(node, entry, targetId, sessionId, cwd).finally(() => {
      entry.loading = null;
      reg.release(node, entry);
    });
  }
  if (!background) entry.waiting += 1;
  try {
    await entry.loading;
  } finally {
    if (!background) entry.waiting -= 1;
  }
  // The process can end between the load and this caller's turn.
  if (!reg.isLive(entry)) throw new Error('connection dead');
  return entry.conn;
}

/** Resolves once the target has a free load slot with { free, queued }: `free()` gives the slot
 *  back, `queued` tells whether the load had to wait. Waiters are served in arrival order. */
function loadSlot(node, targetId) {
  let slot = node.loads.get(targetId);
  if (!slot) node.loads.set(targetId, (slot = { running: 0, queue: [] }));
  const free = () => {
    const next = slot.queue.shift();
    if (next) next();
    else slot.running -= 1;
  };
  if (slot.running < MAX_LOADS_PER_TARGET) {
    slot.running += 1;
    return Promise.resolve({ free, queued: false });
  }
  return new Promise((resolve) => slot.queue.push(() => resolve({ free, queued: true })));
}

async function loadSession(node, entry, targetId, sessionId, cwd) {
  targetOf(node, targetId);
  const { free, queued } = await loadSlot(node, targetId);
  try {
    if (queued && entry.waiting === 0 && !reg.isSubscribed(node, entry.key))
      throw new Error('nadie espera ya la sesión');
    return await loadWithSlot(node, entry, targetId, sessionId, cwd);
  } finally {
    free();
  }
}

async function loadWithSlot(node, entry, targetId, sessionId, cwd) {
  if (node.stopping) throw new Error('el nodo se esta deteniendo');
  const room = await makeRoom(node, targetOf(node, targetId), entry);
  let conn;
  try {
    conn = connectAcp(node, targetId, sessionId);
  } finally {
    room.done();
  }
  try {
    await conn.request('initialize', INITIALIZE_PARAMS);
    entry.buffer = [];
    reg.sendTo(node, entry.key, { type: 'reload', node: targetId, sessionId });
    const target = targetOf(node, targetId);
    const result = await conn.request(
      'session/load',
      { sessionId, cwd: cwd || entry.cwd || target.defaultCwd || '/', mcpServers: [] },
      LOAD_TIMEOUT_MS,
    );
    keepModes(entry, result);
    entry.conn = conn;
    // Coming live is activity too: an agent that never sends an update must still be reaped.
    entry.lastActivity = reg.now(node);
    // The agent knows the session; its next catalog says whether that is still so.
    entry.listed = true;
    // Held here now: whatever lock the agent reported is this process's own.
    entry.locked = false;
    reg.setState(node, entry, 'idle');
    return conn;
  } catch (err) {
    // A process that could not load the session holds nothing; it must not linger.
    conn.kill();
    throw err;
  }
}

/** Creates a session on a target (default target when none); answers {node, sessionId, key}. */
async function createSession(node, { targetId, cwd, prompt } = {}) {
  const target = targetOf(node, targetId || node.defaultTarget);
  const dir =
    cwd || target.defaultCwd || (target.transport === 'local' && process.platform === 'win32' ? os.homedir() : '/root');
  const room = await makeRoom(node, target);
  let conn;
  try {
    conn = startConnection(node, target);
  } finally {
    room.done();
  }
  // Messages can follow the session/new answer in the same read, before its id is known here:
  // hold them until the entry exists.
  let entry = null;
  const early = [];
  conn.on('notification', (msg) => {
    if (entry) onAgentNotification(node, entry, msg, conn);
    else if (msg.method === 'session/update' || msg.method === 'session/request_permission') early.push(msg);
    else conn.refuse(msg);
  });
  conn.on('exit', () => entry && onSessionExit(node, entry, conn));
  let result;
  try {
    try {
      await conn.request('initialize', INITIALIZE_PARAMS);
    } catch (err) {
      throw conn.alive ? err : new Error('acp process exited');
    }
    result = await conn.request('session/new', { cwd: dir, mcpServers: [] }, NEW_TIMEOUT_MS);
    if (!result || typeof result.sessionId !== 'string' || result.sessionId === '')
      throw new Error('session/new sin sessionId');
  } catch (err) {
    conn.kill();
    throw err;
  }
  const sessionId = result.sessionId;
  entry = reg.getEntry(node, target.id, sessionId);
  entry.conn = conn;
  entry.lastActivity = reg.now(node);
  entry.listed = true;
  entry.cwd = dir;
  entry.state = 'idle';
  keepModes(entry, result);
  for (const msg of early.splice(0)) onAgentNotification(node, entry, msg, conn);
  reg.broadcast(node, { type: 'sessions_changed' });
  if (typeof prompt === 'string' && prompt !== '')
    promptSession(node, target.id, sessionId, { text: prompt }).catch(() => {});
  return { node: target.id, sessionId, key: entry.key };
}

/**
 * Runs one prompt: brings the session live, sets "running", waits for the turn to end, then settles
 * the state ("idle" when still live, else "offline") before passing on any failure.
 */
async function promptSession(node, targetId, sessionId, { text, blocks } = {}) {
  const entry = reg.getEntry(node, targetId, sessionId);
  const conn = await ensureLive(node, targetId, sessionId, entry.cwd);
  const prompt =
    Array.isArray(blocks) && blocks.length > 0 ? blocks : [{ type: 'text', text: text == null ? '' : String(text) }];
  reg.setState(node, entry, 'running');
  try {
    await conn.request('session/prompt', { sessionId, prompt }, PROMPT_TIMEOUT_MS);
  } finally {
    entry.lastActivity = reg.now(node);
    if (entry.state === 'running') reg.setState(node, entry, reg.isLive(entry) ? 'idle' : 'offline');
  }
}

/** Whether a session entry lies within a permission answer's scope: a session reference (bare id
 *  or session key) and a target hint, each optional; a session key overrules the hint. */
function inPermissionScope(entry, { sessionId, target } = {}) {
  const given = (v) => v !== undefined && v !== null && v !== '';
  if (given(sessionId) && String(sessionId).includes('~')) return entry.key === String(sessionId);
  if (given(target) && entry.key !== reg.sessionKey(String(target), entry.sessionId)) return false;
  return !given(sessionId) || entry.sessionId === String(sessionId);
}

/**
 * Answers the one pending permission that `ref` names: its permission key, or its request id text
 * within `scope` (a session reference and a target hint). Every agent process numbers its requests
 * from 1, so a bare id pending in several sessions is refused rather than guessed. The outcome object
 * reaches the agent unchanged. Returns false when nothing matches; throws when the id is ambiguous or
 * the session's process is gone.
 */
function resolvePermission(node, ref, outcome, scope) {
  const want = String(ref);
  let matches = [];
  search: for (const entry of node.sessions.values()) {
    if (!inPermissionScope(entry, scope)) continue;
    for (const [rid, perm] of entry.pendingPerms) {
      if (perm.key === want) {
        matches = [{ entry, rid, perm }];
        break search;
      }
      if (String(perm.requestId) === want) matches.push({ entry, rid, perm });
    }
  }
  if (matches.length === 0) return false;
  if (matches.length > 1)
    throw new Error(`permission ambigua: ${want} está pendiente en ${matches.length} sesiones; indicá sessionId o key`);
  const { entry, rid, perm } = matches[0];
  if (!reg.isLive(entry)) throw new Error('connection dead');
  entry.conn.respond(perm.requestId, { outcome });
  entry.pendingPerms.delete(rid);
  if (entry.state === 'waiting_permission') reg.setState(node, entry, 'running');
  reg.broadcast(node, {
    type: 'permission_resolved',
    node: entry.targetId,
    sessionId: entry.sessionId,
    key: perm.key,
    requestId: perm.requestId,
  });
  return true;
}

function writable(value) {
  try {
    JSON.stringify(value);
    return true;
  } catch {
    return false;
  }
}

/**
 * Subscribes a channel: writes "backlog", "session_state" and, when the session must be loaded,
 * "history_loading" to it, and starts that load; returns the response's result.
 */
function subscribe(node, channel, ref, hint) {
  const { targetId, sessionId: id, key } = reg.sessionRef(node, ref, hint);
  if (!reg.isKnownTarget(node, targetId)) {
    // No registry entry is kept for it; the subscription (a key on the client's own channel) still
    // carries what later requests on that key report.
    channel.subs.add(key);
    reg.emitTo(channel, { type: 'backlog', node: targetId, sessionId: id, key, events: [], pendingPerms: [] });
    reg.emitTo(channel, { type: 'session_state', node: targetId, sessionId: id, key, state: 'offline' });
    reg.emitTo(channel, { type: 'history_loading', node: targetId, sessionId: id, key });
    reg.emitTo(channel, {
      type: 'session_error',
      node: targetId,
      sessionId: id,
      error: 'no se pudo cargar la sesión: nodo desconocido: ' + targetId,
    });
    return { ok: true, key, node: targetId, sessionId: id };
  }
  const entry = reg.getEntry(node, targetId, id);
  channel.subs.add(key);
  const pendingPerms = [...entry.pendingPerms.values()].map(({ key: k, requestId, params }) => ({
    key: k,
    requestId,
    params,
  }));
  const backlog = { type: 'backlog', node: targetId, sessionId: id, key, events: entry.buffer, pendingPerms };
  if (!reg.emitTo(channel, backlog)) {
    // One update too deep to write must not cost the subscriber every other one.
    reg.emitTo(channel, {
      ...backlog,
      events: entry.buffer.filter(writable),
      pendingPerms: pendingPerms.filter(writable),
    });
  }
  reg.emitTo(channel, {
    type: 'session_state',
    node: targetId,
    sessionId: id,
    key,
    state: entry.locked ? 'locked' : entry.state,
  });
  if (!reg.isLive(entry) && !entry.loading && !entry.locked) {
    reg.emitTo(channel, { type: 'history_loading', node: targetId, sessionId: id, key });
    ensureLive(node, targetId, id, entry.cwd, { background: true }).catch((err) => {
      reg.sendTo(node, key, {
        type: 'session_error',
        node: targetId,
        sessionId: id,
        error: 'no se pudo cargar la sesión: ' + err.message,
      });
    });
  }
  return { ok: true, key, node: targetId, sessionId: id };
}

/** Stops the process of every live idle session whose last update is older than the limit. */
function reapIdle(node) {
  const limitMs = (node.idleReaperMinutes || 30) * 60000;
  const t = reg.now(node);
  for (const entry of node.sessions.values()) {
    if (reg.isLive(entry) && entry.state === 'idle' && t - entry.lastActivity > limitMs) entry.conn.kill();
  }
}

/** Starts the idle reaper; the period comes from QVN_REAPER_MS (tests) or is one minute. Each tick
 *  also forgets registry entries that nothing holds any more. */
function startReaper(node, env = process.env) {
  const period = Number(env.QVN_REAPER_MS) > 0 ? Number(env.QVN_REAPER_MS) : REAPER_PERIOD_MS;
  const timer = setInterval(() => {
    reapIdle(node);
    reg.forgetUnheld(node);
  }, period);
  timer.unref();
  return timer;
}

module.exports = {
  INITIALIZE_PARAMS,
  MAX_LOADS_PER_TARGET,
  targetOf,
  startConnection,
  connectAcp,
  onAgentNotification,
  ensureLive,
  createSession,
  promptSession,
  resolvePermission,
  subscribe,
  reapIdle,
  startReaper,
};
