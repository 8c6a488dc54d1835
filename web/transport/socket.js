// The socket stand-in of embedded mode: objects shaped like a WebSocket to which the layer hands
// socket messages, and whose `send` carries the UI's subscriptions to the nodes.

import { isObj, present } from './util.js';

/** The set of open embedded sockets: `emit(msg)` delivers one socket message to each of them,
 *  `open(onSend)` creates one whose sent messages (parsed JSON objects) go to `onSend`. */
export function createSocketHub() {
  const sockets = new Set();

  function emit(msg) {
    const text = JSON.stringify(msg);
    for (const s of Array.from(sockets)) {
      if (typeof s.onmessage !== 'function') continue;
      try {
        s.onmessage({ data: text });
      } catch (e) {
        /* the UI's handler failing must not stop delivery to other sockets */
      }
    }
  }

  function open(onSend) {
    const sock = {
      readyState: 1,
      onopen: null,
      onmessage: null,
      onclose: null,
      onerror: null,
      send(text) {
        let msg;
        try {
          msg = JSON.parse(text);
        } catch (e) {
          return;
        }
        if (isObj(msg)) onSend(msg);
      },
      close() {
        sock.readyState = 3;
        sockets.delete(sock);
      },
    };
    sockets.add(sock);
    // Called after createSocket returns, so that a handler assigned right after creation runs.
    Promise.resolve().then(() => {
      if (sock.readyState === 1 && typeof sock.onopen === 'function') sock.onopen({ type: 'open' });
    });
    return sock;
  }

  return { emit, open, size: () => sockets.size };
}

/**
 * What an embedded socket does with the UI's messages: {"type":"subscribe"|"unsubscribe",
 * "sessionId"} become Node RPC calls on the session's node; anything else is ignored.
 * `resolveSession(ref)` → { node, sid }; `normEvent` as in events.js.
 */
export function subscriptionHandler({ rpc, resolveSession, normEvent, emit }) {
  return (msg) => {
    if (!present(msg.sessionId)) return;
    const ref = resolveSession(msg.sessionId);
    const comp = ref.node + '~' + ref.sid;
    if (msg.type === 'subscribe') {
      rpc(ref.node, 'sessions.subscribe', { sessionId: ref.sid }, 300000).then(
        (res) => {
          if (isObj(res) && (present(res.events) || present(res.backlog))) {
            // Normalised like a backlog event, so that its permissions carry references too.
            const backlog = {
              type: 'backlog',
              sessionId: ref.sid,
              events: res.events || res.backlog || [],
              pendingPerms: res.pendingPerms,
            };
            emit(normEvent(ref.node, backlog));
          }
        },
        (e) => emit({ type: 'session_error', node: ref.node, sessionId: comp, error: e.message }),
      );
    } else if (msg.type === 'unsubscribe') {
      rpc(ref.node, 'sessions.unsubscribe', { sessionId: ref.sid }, 30000).catch(() => {});
    }
  };
}
