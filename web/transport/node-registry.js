// The page's node registry: the nodes it can connect to, kept in local storage under "qvn_nodes",
// with the operations that add, edit, remove, connect, disconnect and provision them. A node's
// status and last error live in its runtime record (node-rpc.js), never in storage.

import { callEach, fail, isObj, present, toError } from './util.js';

const NODES_KEY = 'qvn_nodes';
export const DEFAULT_PORT = 7901;

// Installation settings of the factory list's sample LAN node.
const SAMPLE_NODE = { id: 'servidor', name: 'servidor (LAN)', ssh: 'usuario@192.168.1.10' };

/** Node ids usable in request paths and as host key file names. */
export const VALID_NODE_ID = /^[A-Za-z0-9_-]+$/;

/** Id for a new registry entry from its name (else ssh destination), unique within `taken`. */
export function makeNodeId(partial, taken, now) {
  const base = String(partial.name || partial.ssh || 'nodo')
    .toLowerCase()
    .replace(/[^a-z0-9_-]+/g, '-')
    .replace(/^-+|-+$/g, '');
  let t = now();
  const id = base || 'n' + t.toString(36);
  if (!taken(id)) return id;
  // Two adds within one millisecond would otherwise produce the same suffix.
  while (taken(base + '-' + t.toString(36))) t += 1;
  return base + '-' + t.toString(36);
}

function specOf(e, fields, extra) {
  const spec = {};
  for (const f of fields) if (present(e[f])) spec[f] = e[f];
  for (const f of Object.keys(extra)) {
    if (present(extra[f])) spec[f] = extra[f];
    else delete spec[f];
  }
  return spec;
}

/** NodeSpec records for the host: through the node's daemon, as configured, for provisioning. */
export const fwdSpec = (e, keyData) => specOf(e, ['id', 'name', 'ssh', 'key', 'port'], { kind: 'sshfwd', keyData });
export const generalSpec = (e, keyData) =>
  specOf(e, ['id', 'name', 'cmd', 'ssh', 'key', 'cwd', 'args', 'port'], { kind: e.kind || 'local', keyData });
export const provisionSpec = (e, keyData) =>
  specOf(e, ['id', 'ssh', 'key'], { keyData, port: present(e.port) ? e.port : DEFAULT_PORT });

/**
 * The registry over `storage` (storage.js), the host `bridge` (host-bridge.js) and `nodeRpc`
 * (node-rpc.js). `emit` hands a socket message to the UI, `hints` are forgotten for nodes that go
 * away, `pullKey(keyId)` fetches a private key from the account service.
 */
export function createNodeRegistry({ storage, bridge, nodeRpc, emit, hints, pullKey, now }) {
  const listeners = [];

  function factoryList() {
    const script =
      typeof bridge.info.nodeScript === 'string' && bridge.info.nodeScript ? bridge.info.nodeScript : 'qvn-node.cjs';
    return [
      { id: 'local', name: 'esta PC', kind: 'local', auto: true, cmd: 'node "' + script + '"' },
      { id: SAMPLE_NODE.id, name: SAMPLE_NODE.name, kind: 'ssh', ssh: SAMPLE_NODE.ssh, cmd: '~/qvn-node' },
    ];
  }

  function load() {
    let list;
    try {
      list = JSON.parse(storage.read(NODES_KEY));
    } catch (e) {
      list = null;
    }
    if (!Array.isArray(list)) return factoryList();
    list = list.filter((e) => isObj(e) && typeof e.id === 'string' && e.id !== '');
    return list.length ? list : factoryList();
  }

  let entries = load();
  const entryOf = (id) => entries.find((e) => e.id === id);

  const notify = () => callEach(listeners);

  // Private key content stays in memory only: it is never written to storage.
  function save() {
    const clean = entries.map((e) => {
      const c = Object.assign({}, e);
      delete c.keyData;
      return c;
    });
    storage.write(NODES_KEY, JSON.stringify(clean));
  }

  function changed() {
    save();
    notify();
  }

  /** Ids of the nodes whose status is "ok", in registry order. */
  function connectedNodes() {
    return entries.filter((e) => nodeRpc.has(e.id) && nodeRpc.get(e.id).status === 'ok').map((e) => e.id);
  }

  /** The first connected node, else the first registry node, else "local". */
  function firstNode() {
    const c = connectedNodes();
    if (c.length) return c[0];
    return entries.length ? entries[0].id : 'local';
  }

  async function keyContent(e) {
    if (present(e.keyData) && e.keyData !== '') return e.keyData;
    if (!e.keyId) return undefined;
    try {
      const k = await pullKey(e.keyId);
      return isObj(k) && typeof k.data === 'string' ? k.data : undefined;
    } catch (err) {
      return undefined;
    }
  }

  /** Ends the page's use of a node: its coming "node-dead" is expected, its sessions are gone. */
  function letGo(id, r) {
    r.intentional = true;
    r.status = 'off';
    hints.forgetNode(id);
    return bridge.invoke('node_disconnect', { nodeId: id }).catch(() => {});
  }

  const nodes = {
    list() {
      return entries.map((e) => {
        const c = Object.assign({}, e);
        delete c.keyData;
        const r = nodeRpc.get(e.id);
        c.status = r ? r.status : 'off';
        c.lastErr = r ? r.lastErr : '';
        return c;
      });
    },
    add(partial) {
      const p = isObj(partial) ? partial : {};
      const id = makeNodeId(p, (x) => !!entryOf(x), now);
      const entry = Object.assign({}, p, { id, name: p.name || id });
      if (entry.kind === 'ssh' && !entry.ssh) throw fail('falta el destino ssh (user@host)');
      if (!entry.cmd) entry.cmd = entry.kind === 'ssh' ? 'qvn-node' : 'node node/qvn-node.js';
      entries.push(entry);
      changed();
      return Object.assign({}, entry);
    },
    update(id, patch) {
      const e = entryOf(id);
      if (!e || !isObj(patch)) return;
      for (const k of Object.keys(patch)) {
        if (k === 'id') continue; // the id names the runtime record and the host connection
        if (patch[k] === undefined) delete e[k];
        else e[k] = patch[k];
      }
      changed();
    },
    remove(id) {
      const e = entryOf(id);
      if (!e) return;
      const r = nodeRpc.get(id);
      if (r && (r.status === 'ok' || r.status === 'connecting')) letGo(id, r);
      hints.forgetNode(id);
      entries = entries.filter((x) => x !== e);
      nodeRpc.drop(id);
      changed();
    },
    async connect(id) {
      const e = entryOf(id);
      if (!e) return;
      const r = nodeRpc.record(id);
      if (r.status === 'ok' || r.status === 'connecting') return;
      r.status = 'connecting';
      r.intentional = false;
      r.lastErr = '';
      // The peer may be another version now: its method names are learnt again.
      r.methods.clear();
      notify();
      // A disconnect or removal while connecting wins over a late success.
      const stillMine = () => nodeRpc.get(id) === r && r.status === 'connecting';
      try {
        const keyData = await keyContent(e);
        if (e.kind === 'ssh' || e.kind === 'sshfwd') {
          const spec = fwdSpec(e, keyData);
          try {
            await bridge.invoke('node_connect', { nodeSpec: spec });
          } catch (first) {
            r.lastErr = 'instalando daemon…';
            notify();
            await bridge.invoke('node_provision', { nodeSpec: provisionSpec(e, keyData) });
            await bridge.invoke('node_connect', { nodeSpec: spec });
          }
          if (e.kind === 'ssh') {
            e.kind = 'sshfwd';
            if (!present(e.port)) e.port = DEFAULT_PORT;
            save();
          }
        } else {
          await bridge.invoke('node_connect', { nodeSpec: generalSpec(e, keyData) });
        }
        if (!stillMine()) return;
        r.status = 'ok';
        notify();
        emit({ type: 'sessions_changed' });
      } catch (err) {
        const er = toError(err);
        if (stillMine()) {
          r.status = 'dead';
          r.lastErr = er.message;
          notify();
        }
        throw er;
      }
    },
    async disconnect(id) {
      const done = letGo(id, nodeRpc.record(id));
      nodeRpc.failWaiting(id, 'desconectado');
      notify();
      emit({ type: 'sessions_changed' });
      await done;
    },
    async provision(id) {
      const e = entryOf(id);
      if (!e) throw fail('nodo desconocido');
      const keyData = await keyContent(e);
      return bridge.invoke('node_provision', { nodeSpec: provisionSpec(e, keyData) });
    },
  };

  return {
    nodes,
    entries: () => entries,
    entryOf,
    /** Appends entries taken from elsewhere (ids already checked), stores and tells listeners. */
    adopt(list) {
      if (!list.length) return;
      entries.push(...list);
      changed();
    },
    known: (id) => !!entryOf(id) || nodeRpc.has(id),
    connectedNodes,
    firstNode,
    notify,
    onChange(cb) {
      if (typeof cb === 'function') listeners.push(cb);
    },
    label(id) {
      const e = entryOf(id);
      return (e && e.name) || id || '';
    },
    autoConnect: () => Promise.allSettled(entries.filter((e) => e.auto === true).map((e) => nodes.connect(e.id))),
  };
}
