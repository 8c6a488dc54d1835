// The host events of embedded mode: lines of node agents ("node-msg"), their standard error
// ("node-err") and the end of a node's connection ("node-dead").

import { isObj, present } from './util.js';

/**
 * Listens to the host events through `bridge` (host-bridge.js); resolves once every listener is
 * in place. Responses go to their callers (`nodeRpc`), events to the UI's sockets (`emit`) after
 * normalisation (events.js).
 */
export function listenToNodes({ bridge, nodeRpc, registry, hints, normalizer, emit }) {
  function dispatch(nodeId, line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch (e) {
      return; // stray output of the node's process
    }
    if (!isObj(msg) || nodeRpc.takeResponse(nodeId, msg)) return;
    const ev = normalizer.normEvent(nodeId, msg);
    if (ev) emit(ev);
  }

  function onMsg(e) {
    const p = e && e.payload;
    if (!p || !present(p.nodeId) || !registry.known(p.nodeId)) return;
    dispatch(p.nodeId, typeof p.line === 'string' ? p.line : '');
  }

  function onErr(e) {
    const p = e && e.payload;
    if (!p || !present(p.nodeId) || !registry.known(p.nodeId)) return;
    nodeRpc.record(p.nodeId).lastErr = String(p.line == null ? '' : p.line).slice(0, 300);
    registry.notify();
  }

  function onDead(e) {
    const p = e && e.payload;
    if (!p || !present(p.nodeId) || !nodeRpc.has(p.nodeId)) return;
    const r = nodeRpc.get(p.nodeId);
    if (r.intentional) {
      r.intentional = false;
      return;
    }
    r.status = 'dead';
    hints.forgetNode(p.nodeId);
    nodeRpc.failWaiting(p.nodeId, 'el proceso del nodo terminó');
    registry.notify();
    emit({ type: 'sessions_changed' });
  }

  return Promise.allSettled([
    bridge.listen('node-msg', onMsg),
    bridge.listen('node-err', onErr),
    bridge.listen('node-dead', onDead),
  ]);
}
