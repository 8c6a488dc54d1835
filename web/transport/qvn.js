// The page API object: one request and event interface whether the page runs inside the host
// shell (nodes reached through the host's node bridge) or in a browser against a web-mode server.
// The modules beside this one each keep one concern; this one wires them together.

import { present } from './util.js';
import { createHostBridge } from './host-bridge.js';
import { createStorage } from './storage.js';
import { createHints, splitSessionRef } from './refs.js';
import { createNormalizer } from './events.js';
import { createNodeRpc } from './node-rpc.js';
import { createSocketHub, subscriptionHandler } from './socket.js';
import { createNodeRegistry } from './node-registry.js';
import { createAccount, DEFAULT_VAULT } from './account.js';
import { createRoutes } from './routes.js';
import { listenToNodes } from './host-events.js';
import { httpApi, httpSocket } from './web-mode.js';

/**
 * The page API object for window `win`. `options`: `now` (clock in ms, for tests), `vaultUrl`
 * (account service base, else the page's configuration, else the default), `hints` (a hint store
 * of refs.js, for tests that watch it). `ready` settles once
 * the host events are heard and the automatic connections are done.
 */
export function createQvn(win, options) {
  const opts = options || {};
  const now = opts.now || (() => Date.now());
  const timers = {
    setTimeout: (fn, ms) => (win.setTimeout || setTimeout)(fn, ms),
    clearTimeout: (t) => (win.clearTimeout || clearTimeout)(t),
  };
  const config = win.__QVN_CONFIG__;
  const vaultBase = String(opts.vaultUrl || (config && config.vaultUrl) || DEFAULT_VAULT).replace(/\/+$/, '');

  const bridge = createHostBridge(win);
  const storage = createStorage(win);
  const hints = opts.hints || createHints();
  const normalizer = createNormalizer(hints);
  const nodeRpc = createNodeRpc({ invoke: bridge.invoke, timers });
  const hub = createSocketHub();
  let vault = null;
  const registry = createNodeRegistry({
    storage,
    bridge,
    nodeRpc,
    emit: hub.emit,
    hints,
    pullKey: (id) => vault.pullKey(id),
    now,
  });
  vault = createAccount({ win, storage, baseUrl: vaultBase, registry });
  const embeddedApi = createRoutes({ nodeRpc, registry, hints, normalizer, storage });
  const onSocketSend = subscriptionHandler({
    rpc: nodeRpc.rpc,
    resolveSession: (ref) => splitSessionRef(ref, hints.sessionNode, registry.firstNode()),
    normEvent: normalizer.normEvent,
    emit: hub.emit,
  });

  const embedded = bridge.embedded;
  const QVN = {
    embedded: () => embedded,
    api: (path, options, token) => (embedded ? embeddedApi(path, options) : httpApi(win, path, options, token)),
    createSocket: (token) => (embedded ? hub.open(onSocketSend) : httpSocket(win, token)),
    nodes: registry.nodes,
    vault,
    updateInstall: () => bridge.invoke('update_install', {}),
    restartApp: () => bridge.invoke('app_restart', {}),
    onUpdateAvailable(cb) {
      return bridge.listen('update-available', (e) => {
        const p = e && e.payload;
        cb(p && present(p.version) ? p.version : '');
      });
    },
    /** Presses on the host's notifications: `cb(tag, actionId)`. */
    onNotifyAction(cb) {
      return bridge.listen('notify-action', (e) => {
        const p = e && e.payload;
        if (p && present(p.tag) && present(p.action)) cb(String(p.tag), String(p.action));
      });
    },
    nodeLabel: (id) => registry.label(id),
    onNodesChanged: (cb) => registry.onChange(cb),
    _state: (id) => nodeRpc.record(id),
  };

  // Lines may only arrive after node_connect, but the listeners are in place first anyway so that
  // no early "node-err" of a starting node agent is missed.
  QVN.ready = embedded
    ? listenToNodes({ bridge, nodeRpc, registry, hints, normalizer, emit: hub.emit }).then(() => registry.autoConnect())
    : Promise.resolve();
  return QVN;
}
