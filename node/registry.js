'use strict';
// The session registry and event delivery, over the node agent context (node/context.js):
// `node.sessions` (session key -> entry, insertion order) and `node.channels` (each with `subs`, the
// session keys it follows, and `send(obj)`).
//
//   const entry = getEntry(node, 'local', 'abc');            // created offline when new
//   const { nodeId, id, key } = parseRef(node, 'local~abc');  // or a bare id plus a target hint
//   pushEvent(node, entry, update); setState(node, entry, 'idle'); broadcast(node, { type, ...fields });

const DEFAULT_BUFFER_MAX = 1000;

const now = (node) => node.now();

const sessionKey = (nodeId, id) => `${nodeId}~${id}`;

function newEntry(nodeId, id) {
  return {
    nodeId,
    id,
    key: sessionKey(nodeId, id),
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
function getEntry(node, nodeId, id) {
  const key = sessionKey(nodeId, id);
  let entry = node.sessions.get(key);
  if (!entry) {
    entry = newEntry(nodeId, id);
    node.sessions.set(key, entry);
  }
  return entry;
}

const isLive = (entry) => !!(entry && entry.conn && entry.conn.alive);

/**
 * Resolves a session reference: "target~id" names its target; a bare id takes the hint, else the
 * target of the first entry with that id holding a live process, else of the first such entry,
 * else the default target.
 */
function parseRef(node, ref, hint) {
  const text = ref === undefined || ref === null ? '' : String(ref);
  let nodeId = hint === undefined || hint === null || hint === '' ? null : String(hint);
  let id = text;
  const tilde = text.indexOf('~');
  if (tilde >= 0) {
    nodeId = text.slice(0, tilde);
    id = text.slice(tilde + 1);
  }
  if (nodeId === null) {
    let first = null;
    for (const entry of node.sessions.values()) {
      if (entry.id !== id) continue;
      if (isLive(entry)) {
        nodeId = entry.nodeId;
        break;
      }
      if (!first) first = entry;
    }
    if (nodeId === null) nodeId = first ? first.nodeId : node.defaultTarget;
  }
  return { nodeId, id, key: sessionKey(nodeId, id) };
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
  broadcast(node, { type: 'session_state', node: entry.nodeId, sessionId: entry.id, key: entry.key, state });
}

/** Buffers one update (keeping the newest bufferMax) and sends it to the session's subscribers. */
function pushEvent(node, entry, update) {
  entry.buffer.push(update);
  const over = entry.buffer.length - (node.bufferMax || DEFAULT_BUFFER_MAX);
  if (over > 0) entry.buffer.splice(0, over);
  entry.lastActivity = now(node);
  sendTo(node, entry.key, { type: 'session_update', node: entry.nodeId, sessionId: entry.id, update });
}

module.exports = {
  DEFAULT_BUFFER_MAX,
  now,
  sessionKey,
  getEntry,
  isLive,
  parseRef,
  emitTo,
  broadcast,
  sendTo,
  setState,
  pushEvent,
};
