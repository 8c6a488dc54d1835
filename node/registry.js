'use strict';
// The session registry and event delivery, over the node agent context (node/context.js):
// `node.sessions` (a SessionRegistry of entries by session key, also indexed by session id) and
// `node.channels` (each with `subs`, the session keys it follows, and `send(obj)`).
//
//   const entry = getEntry(node, 'local', 'abc');      // created offline when new; unknown target throws
//   findEntry(node, 'local', 'abc')                    // the entry or null, never creates one
//   const { targetId, sessionId, key } = sessionRef(node, 'local~abc');  // or a bare id plus a target hint
//   release(node, entry)          // forgets an entry that is neither live, loading, listed nor subscribed
//   closeChannel(node, channelId) // a channel went away: drop it and release what it followed
//   pushEvent(node, entry, update); setState(node, entry, 'idle'); broadcast(node, { type, ...fields });
//
// Clients name sessions freely, so only what holds a process, a listing, a subscription or a pending
// permission keeps an entry: everything else is forgotten and the registry cannot grow with requests.

const DEFAULT_BUFFER_MAX = 1000;

const now = (node) => node.now();

const sessionKey = (targetId, id) => `${targetId}~${id}`;

/** Session entries by key, in insertion order, with an index by session id for bare-id look-ups. */
class SessionRegistry {
  #byKey = new Map();
  #byId = new Map();

  get size() {
    return this.#byKey.size;
  }

  get(key) {
    return this.#byKey.get(key);
  }

  has(key) {
    return this.#byKey.has(key);
  }

  values() {
    return this.#byKey.values();
  }

  add(entry) {
    this.#byKey.set(entry.key, entry);
    let same = this.#byId.get(entry.sessionId);
    if (!same) this.#byId.set(entry.sessionId, (same = new Set()));
    same.add(entry);
  }

  delete(key) {
    const entry = this.#byKey.get(key);
    if (!entry) return false;
    this.#byKey.delete(key);
    const same = this.#byId.get(entry.sessionId);
    same.delete(entry);
    if (same.size === 0) this.#byId.delete(entry.sessionId);
    return true;
  }

  /** The entries of one session id across targets, in insertion order. */
  withId(sessionId) {
    const same = this.#byId.get(sessionId);
    return same ? [...same] : [];
  }
}

function newEntry(targetId, sessionId) {
  return {
    targetId,
    sessionId,
    key: sessionKey(targetId, sessionId),
    // Appeared in its target's last catalog.
    listed: false,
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
    // Callers awaiting the load other than subscriptions and history reads.
    waiting: 0,
  };
}

const isKnownTarget = (node, targetId) => node.targets.some((t) => t.id === targetId);

/** The entry of a session, created offline the first time something must hold it. A target this
 *  node agent does not have gets no entry: "nodo desconocido: <id>". */
function getEntry(node, targetId, id) {
  const key = sessionKey(targetId, id);
  let entry = node.sessions.get(key);
  if (!entry) {
    if (!isKnownTarget(node, targetId)) throw new Error('nodo desconocido: ' + targetId);
    entry = newEntry(targetId, id);
    node.sessions.add(entry);
  }
  return entry;
}

/** The entry of a session, or null; never creates one. */
function findEntry(node, targetId, id) {
  return node.sessions.get(sessionKey(targetId, id)) || null;
}

const isLive = (entry) => !!(entry && entry.conn && entry.conn.alive);

function isSubscribed(node, key) {
  for (const channel of node.channels.values()) if (channel.subs.has(key)) return true;
  return false;
}

/** Whether something still needs the entry: a process, a load, a listing, a pending permission or
 *  a subscriber. `subscribed` is for sweeps that gathered the subscribed keys once. */
function isHeld(node, entry, subscribed = null) {
  if (isLive(entry) || entry.loading || entry.listed || entry.pendingPerms.size > 0) return true;
  return subscribed ? subscribed.has(entry.key) : isSubscribed(node, entry.key);
}

/** Forgets the entry unless something still holds it. */
function release(node, entry) {
  if (!entry || node.sessions.get(entry.key) !== entry || isHeld(node, entry)) return;
  node.sessions.delete(entry.key);
}

/** Forgets every entry nothing holds. */
function forgetUnheld(node) {
  const subscribed = new Set();
  for (const channel of node.channels.values()) for (const key of channel.subs) subscribed.add(key);
  for (const entry of [...node.sessions.values()]) {
    if (!isHeld(node, entry, subscribed)) node.sessions.delete(entry.key);
  }
}

/** Removes a channel that went away and releases the sessions it followed. */
function closeChannel(node, channelId) {
  const channel = node.channels.get(channelId);
  if (!channel) return;
  node.channels.delete(channelId);
  for (const key of channel.subs) release(node, node.sessions.get(key));
}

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
    for (const entry of node.sessions.withId(id)) {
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

/** Writes one event ({type, ...fields}) to one channel as {"event", "data"}; false when it could
 *  not be written. */
function emitTo(channel, msg) {
  return deliver(channel, toEvent(msg));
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
    return channel.send(ev) !== false;
  } catch {
    // the peer is gone; its channel leaves the list when its connection closes
    return false;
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
  SessionRegistry,
  now,
  sessionKey,
  newEntry,
  isKnownTarget,
  getEntry,
  findEntry,
  isLive,
  isSubscribed,
  release,
  forgetUnheld,
  closeChannel,
  sessionRef,
  emitTo,
  broadcast,
  sendTo,
  setState,
  pushEvent,
};
