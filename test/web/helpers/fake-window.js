'use strict';
// A window double for the connection layer: in-memory storage and a host bridge whose nodes are
// plain functions answering Node RPC requests. Lines travel as JSON text both ways, as through
// the real host.

function memoryStorage(initial) {
  const m = new Map(Object.entries(initial || {}));
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
    dump: () => Object.fromEntries(m),
  };
}

/**
 * nodes: { nodeId: (request) => result | Promise<result> } (throw to answer with an error);
 * hostCommands: { command: (args) => result } overrides for node_connect, node_provision, ...
 */
function fakeWindow({ nodes = {}, hostCommands = {}, storage = {}, embedded = true, fetch } = {}) {
  const handlers = {};
  const calls = [];
  const sent = [];
  const connected = new Set();
  const emit = (event, payload) => (handlers[event] || []).forEach((h) => h({ event, payload }));

  async function answer(nodeId, line) {
    const req = JSON.parse(line);
    sent.push({ nodeId, req });
    const agent = nodes[nodeId];
    let reply;
    try {
      if (!agent) throw new Error('metodo desconocido: ' + req.method);
      reply = { id: req.id, result: await agent(req) };
    } catch (e) {
      reply = { id: req.id, error: { message: e.message } };
    }
    if (reply.result === undefined && !reply.error) return; // the node stays silent
    setImmediate(() => emit('node-msg', { nodeId, line: JSON.stringify(reply) }));
  }

  const defaults = {
    node_connect: (a) => {
      connected.add(a.nodeSpec.id);
      return a.nodeSpec.id;
    },
    node_disconnect: (a) => {
      connected.delete(a.nodeId);
      return null;
    },
    node_send: (a) => {
      if (!connected.has(a.nodeId)) throw "nodo '" + a.nodeId + "' no conectado";
      answer(a.nodeId, a.line);
      return null;
    },
  };

  const host = {
    info: { version: '0.0.0', nodeScript: '/opt/quorvane/qvn-node.cjs', platform: 'linux' },
    async invoke(command, args) {
      calls.push({ command, args });
      const fn = hostCommands[command] || defaults[command];
      if (!fn) throw 'comando desconocido: ' + command;
      return fn(args);
    },
    listen(event, h) {
      (handlers[event] = handlers[event] || []).push(h);
      return Promise.resolve(() => {});
    },
  };
  const win = {
    localStorage: memoryStorage(storage),
    setTimeout,
    clearTimeout,
    fetch: fetch || globalThis.fetch,
  };
  if (embedded) win.__QVN_HOST__ = host;
  return { win, host, calls, sent, emit, connected };
}

/** Registry storage with the given entries (all local, auto-connected unless said). */
function registry(...entries) {
  return {
    qvn_nodes: JSON.stringify(entries.map((e) => Object.assign({ kind: 'local', auto: true, cmd: 'node x' }, e))),
  };
}

/** Collects the socket messages of a new embedded socket. */
function collect(qvn) {
  const got = [];
  const sock = qvn.createSocket('');
  sock.onmessage = (ev) => got.push(JSON.parse(ev.data));
  return { sock, got };
}

const tick = () => new Promise((r) => setImmediate(r));

module.exports = { fakeWindow, registry, collect, memoryStorage, tick };
