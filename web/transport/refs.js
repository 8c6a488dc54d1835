// Identifiers as the page sees them, and the hints that route the bare references some peers
// still send. Composite session id: registry node id, "~", bare session id. Permission reference:
// composite session id, "~", the agent's request id. A node agent's own `node` and `key` fields
// name its agent targets and are never used here.

/** The bare session id of any session id a node sends: its text after the last "~". */
export const bareId = (id) => String(id).split('~').pop();

/** Composite session id of a session of registry node `nodeId`. */
export const compositeId = (nodeId, sessionId) => nodeId + '~' + bareId(sessionId);

const lookup = (hints, text) => (typeof hints === 'function' ? hints(text) : hints[text]);

/** Session reference of the UI → { node, sid }; a bare id goes by its hint, else to `fallbackNode`. */
export function splitSessionRef(ref, hints, fallbackNode) {
  const text = String(ref);
  const cut = text.indexOf('~');
  if (cut >= 0) return { node: text.slice(0, cut), sid: text.slice(cut + 1) };
  return { node: lookup(hints, text) || fallbackNode, sid: text };
}

/** Permission reference of the UI → { node, sid, requestId }; request ids may contain "~".
 *  Without the session part `sid` is null and the node agent decides whether the id is unique. */
export function splitPermRef(ref, hints, fallbackNode) {
  const text = String(ref);
  const parts = text.split('~');
  if (parts.length >= 3) return { node: parts[0], sid: parts[1], requestId: parts.slice(2).join('~') };
  return { node: lookup(hints, text) || fallbackNode, sid: null, requestId: text };
}

/**
 * Hint maps: bare session id → registry node id, and bare request id → registry node id (with the
 * session it belongs to, so that it can be forgotten with it). Filled as sessions and permissions
 * pass through normalisation, pruned when they go away so the maps do not grow for ever.
 */
export function createHints() {
  const sessions = new Map();
  const perms = new Map();

  function dropPerms(test) {
    for (const [rid, p] of perms) if (test(p)) perms.delete(rid);
  }

  return {
    sessionNode: (sid) => sessions.get(String(sid)),
    permNode: (requestId) => {
      const p = perms.get(String(requestId));
      return p && p.nodeId;
    },
    noteSession(nodeId, sid) {
      sessions.set(String(sid), nodeId);
    },
    notePerm(nodeId, sid, requestId) {
      perms.set(String(requestId), { nodeId, sid: String(sid) });
    },
    /** A permission was answered. */
    forgetPerm(nodeId, sid, requestId) {
      const p = perms.get(String(requestId));
      if (p && p.nodeId === nodeId && p.sid === String(sid)) perms.delete(String(requestId));
    },
    /** A session was deleted: its hint and its permissions' hints go. */
    forgetSession(nodeId, sid) {
      const s = String(sid);
      if (sessions.get(s) === nodeId) sessions.delete(s);
      dropPerms((p) => p.nodeId === nodeId && p.sid === s);
    },
    /** A node's full session list arrived: sessions of that node not in `sids` are gone. */
    keepSessions(nodeId, sids) {
      for (const [sid, n] of sessions) if (n === nodeId && !sids.has(sid)) sessions.delete(sid);
      dropPerms((p) => p.nodeId === nodeId && !sids.has(p.sid));
    },
    /** A node's full pending list arrived: its other permission hints are stale. */
    keepPerms(nodeId, requestIds) {
      for (const [rid, p] of perms) if (p.nodeId === nodeId && !requestIds.has(rid)) perms.delete(rid);
    },
    /** The node ended, was disconnected or removed: none of its sessions is reachable. */
    forgetNode(nodeId) {
      for (const [sid, n] of sessions) if (n === nodeId) sessions.delete(sid);
      dropPerms((p) => p.nodeId === nodeId);
    },
    size: () => ({ sessions: sessions.size, perms: perms.size }),
  };
}
