// Normalisation of what node agents send: events become socket messages and list entries get
// composite ids under the registry node that answered, recording (or dropping) the hints.

import { isObj, present } from './util.js';
import { bareId, compositeId } from './refs.js';

/** Type and fields of an event candidate in any of the three accepted forms, or null. */
export function eventParts(msg) {
  let type = present(msg.event) && msg.event !== '' ? msg.event : msg.type;
  let fields;
  if (isObj(msg.data)) fields = msg.data;
  else if (present(msg.method) && isObj(msg.params)) {
    fields = msg.params;
    if (!present(type) || type === '') type = msg.method;
  } else {
    fields = Object.assign({}, msg);
    delete fields.event;
    delete fields.type;
  }
  if (!present(type) || type === '') return null;
  return { type: String(type), fields };
}

const hasTilde = (v) => String(v).includes('~');

/** Normalisers over one hint store (refs.js createHints). */
export function createNormalizer(hints) {
  function session(nodeId, sessionId) {
    const sid = bareId(sessionId);
    hints.noteSession(nodeId, sid);
    return compositeId(nodeId, sid);
  }

  function permRef(nodeId, sessionId, requestId) {
    hints.notePerm(nodeId, bareId(sessionId), requestId);
    return compositeId(nodeId, sessionId) + '~' + requestId;
  }

  /** Node event (any accepted form) → socket message with registry ids, or null. */
  function normEvent(nodeId, msg) {
    const parts = eventParts(msg);
    if (!parts) return null;
    const f = Object.assign({}, parts.fields);
    f.node = nodeId;
    const rawSid = present(f.sessionId) ? f.sessionId : f.sid;
    const hasSession = present(rawSid) && rawSid !== '';
    if (hasSession) f.sessionId = session(nodeId, rawSid);
    if (hasSession && present(f.requestId) && !hasTilde(f.requestId)) {
      if (parts.type === 'permission_request') f.requestId = permRef(nodeId, rawSid, f.requestId);
      else if (parts.type === 'permission_resolved') {
        // The permission is gone: its reference is still built, its hint dropped.
        hints.forgetPerm(nodeId, bareId(rawSid), f.requestId);
        f.requestId = f.sessionId + '~' + f.requestId;
      }
    }
    if (Array.isArray(f.pendingPerms) && hasSession) {
      f.pendingPerms = f.pendingPerms.map((p) => {
        if (!isObj(p) || !present(p.requestId) || hasTilde(p.requestId)) return p;
        return Object.assign({}, p, { requestId: permRef(nodeId, rawSid, p.requestId) });
      });
    }
    return Object.assign({ type: parts.type }, f);
  }

  /** Session list entry → the entry with `node`, `key`, `id` and `_sid` under the registry node. */
  function normSession(nodeId, s) {
    if (!isObj(s)) return null;
    const raw = present(s.id) ? s.id : present(s.sessionId) ? s.sessionId : s.sid;
    if (!present(raw)) return null;
    const comp = session(nodeId, raw);
    return Object.assign({}, s, { node: nodeId, key: comp, id: comp, _sid: bareId(raw) });
  }

  /** Pending permission → with `node`, `sessionId`, and `key` and `requestId` as its reference. */
  function normPerm(nodeId, p) {
    if (!isObj(p)) return null;
    const rawSid = present(p.sessionId) ? p.sessionId : '';
    const comp = session(nodeId, rawSid);
    if (!present(p.requestId)) return Object.assign({}, p, { node: nodeId, sessionId: comp });
    const ref = hasTilde(p.requestId) ? String(p.requestId) : permRef(nodeId, rawSid, p.requestId);
    return Object.assign({}, p, { node: nodeId, sessionId: comp, key: ref, requestId: ref });
  }

  return { normEvent, normSession, normPerm, session };
}
