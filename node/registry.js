'use strict';
// The session registry and event delivery, over the node agent context (node/context.js):
// `node.sessions` (session key -> entry, insertion order) and `node.channels` (each with `subs`, the
// session keys it follows, and `send(obj)`).
//
//   const entry = getEntry(node, 'local', 'abc');            // created offline when new
//   const { targetId, sessionId, key } = sessionRef(node, 'local~abc');  // or a bare id plus a target hint
//   pushEvent(node, entry, update); setState(node, entry, 'idle'); broadcast(node, { type, ...fields });

const DEFAULT_BUFFER_MAX = 1000;

const now = (node) => node.now();

const sessionKey = (targetId, id) => `${targetId}~${id}`;

function newEntry(targetId, sessionId) {
  return {
    targetId,
    sessionId,
    key: sessionKey(targetId, sessionId),
    conn: null,
    cwd: '/',
    title: '',
    state: 'offline',
    locked: false,
    buffer: [],
    lastActivity: 0,
    pendingPerms: new Map(),
    modes: null,
    configOptions: null,
    loading: null,
  };
}

/** The entry of a session, created offline the first time the session is named. */
function getEntry(node, targetId, id) {
  const key = sessionKey(targetId, id);
  let entry = node.sessions.get(key);
  if (!entry) {
    entry = newEntry(targetId, id);
    node.sessions.set(key, entry);
  }
  return entry;
}

const isLive = (entry) => !!(entry && entry.conn && entry.conn.alive);

/**
 * The agent target and session id a client's session reference names. Clients send a session key
 * ("<target id>~<session id>") or a bare session id with an optional target hint (the wire calls it
 * `node`); a bare id takes the hint, else the target of the first entry with that id holding a live
 * process, else of the first such entry, else the default target.
 */
function sessionRef(node, ref, hint) {
  const text = ref === undefined || ref === null ? '' : String(ref);
  let targetId = hint === undefined || hint === null || hint === '' ? null : String(hint);
  let id = text;
  const tilde = text.indexOf('~');
  if (tilde >= 0) {
    targetId = text.slice(0, tilde);
    id = text.slice(tilde + 1);
  }
  if (targetId === null) {
    let first = null;
    for (const entry of node.sessions.values()) {
      if (entry.sessionId !== id) continue;
      if (isLive(entry)) {
        targetId = entry.targetId;
        break;
      }
      if (!first) first = entry;
    }
    if (targetId === null) targetId = first ? first.targetId : node.defaultTarget;
  }
  return { targetId, sessionId: id, key: sessionKey(targetId, id) };
}

/** Writes one event ({type, ...fields}) to one channel as {"event", "data"}. */
function emitTo(channel, msg) {
  deliver(channel, toEvent(msg));
}

/** Writes one event to every channel. */
function broadcast(node, msg) {
  const ev = toEvent(msg);
  for (const channel of node.channels.values()) deliver(channel, ev);
}

/** Writes one event to every channel subscribed to the session key. */
function sendTo(node, key, msg) {
  let ev = null;
  for (const channel of node.channels.values()) {
    if (!channel.subs.has(key)) continue;
    if (ev === null) ev = toEvent(msg);
    deliver(channel, ev);
  }
}

function toEvent(msg) {
  const { type, ...data } = msg;
  return { event: type, data };
}

function deliver(channel, ev) {
  try {
    channel.send(ev);
  } catch {
    // the peer is gone; its channel leaves the list when its connection closes
  }
}

/** Stores the state and tells every channel. */
function setState(node, entry, state) {
  entry.state = state;
  broadcast(node, { type: 'session_state', node: entry.targetId, sessionId: entry.sessionId, key: entry.key, state });
}

/** Buffers one update (keeping the newest bufferMax) and sends it to the session's subscribers. */
function pushEvent(node, entry, update) {
  entry.buffer.push(update);
  const over = entry.buffer.length - (node.bufferMax || DEFAULT_BUFFER_MAX);
  if (over > 0) entry.buffer.splice(0, over);
  entry.lastActivity = now(node);
  sendTo(node, entry.key, { type: 'session_update', node: entry.targetId, sessionId: entry.sessionId, update });
}

module.exports = {
  DEFAULT_BUFFER_MAX,
  now,
  sessionKey,
  getEntry,
  isLive,
  sessionRef,
  emitTo,
  broadcast,
  sendTo,
  setState,
  pushEvent,
};
