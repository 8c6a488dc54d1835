'use strict';
// The method table of the Node RPC protocol. `METHODS` is a Map of all 22 method names in the
// order "hello" lists them; each value is a handler (params, channel, node) -> result | Promise.
// A handler fails by throwing (or rejecting) with the message text the client should see.
//
// Feature modules plug their handlers in without touching this file's handlers: a module listed in
// `features()` below exports
//   { methods: { 'sessions.list': handler, ... },   // names must be in the table
//     init(node) { ... } }                           // optional: its start-up work (steps between
//                                                    // the tracker and the stdio channel)
// `registerMethods(handlers)` does the same from anywhere. Until a name is registered it answers
// "metodo desconocido: " + name, though "hello" already lists it.

const { EVENT_TYPES } = require('./protocol');
const { VERSION } = require('./config');
const { targetInfo } = require('../daemon/nodes/targets');

const METHOD_NAMES = [
  'rules.get',
  'rules.set',
  'rules.applyGlobal',
  'hello',
  'sessions.list',
  'sessions.get',
  'sessions.history',
  'sessions.new',
  'sessions.subscribe',
  'sessions.unsubscribe',
  'sessions.prompt',
  'sessions.cancel',
  'sessions.unload',
  'sessions.mode',
  'sessions.config',
  'sessions.delete',
  'permissions.list',
  'permissions.respond',
  'meta.get',
  'meta.set',
  'nodes.list',
  'node.shutdown',
];

function unregistered(name) {
  return () => {
    throw new Error('metodo desconocido: ' + name);
  };
}

const METHODS = new Map(METHOD_NAMES.map((name) => [name, unregistered(name)]));

/** Installs handlers by name. A name outside the table is a programming error and throws. */
function registerMethods(handlers) {
  for (const [name, handler] of Object.entries(handlers)) {
    if (!METHODS.has(name)) throw new Error(`method ${name} is not in the table`);
    if (typeof handler !== 'function') throw new Error(`handler of ${name} is not a function`);
    METHODS.set(name, handler);
  }
}

/** Feature modules, loaded when the node agent starts (late, so they may require this module). */
function features() {
  return [
    require('./session-methods'),
  ];
}

function hello(_params, _channel, node) {
  const only = node.targets.length === 1 ? node.targets[0].transport : 'multi';
  return {
    version: VERSION,
    node: { id: node.nodeId, transport: only },
    targets: node.targets.map(targetInfo),
    capabilities: { methods: [...METHODS.keys()], events: [...EVENT_TYPES] },
  };
}

function nodesList(_params, _channel, node) {
  const nodes = node.targets.map((target) => {
    const slot = node.controls.get(target.id);
    let live = 0;
    for (const entry of node.sessions.values()) {
      if (entry.nodeId === target.id && entry.conn && entry.conn.alive) live += 1;
    }
    return {
      ...targetInfo(target),
      control: Boolean(slot && slot.ready && slot.conn && slot.conn.alive),
      sessions: live,
    };
  });
  return { nodes };
}

// Leaves time for the response to be written before the process ends.
const SHUTDOWN_DELAY_MS = 50;

function nodeShutdown(_params, _channel, node) {
  setTimeout(() => node.shutdown(0), SHUTDOWN_DELAY_MS);
  return { ok: true };
}

registerMethods({ hello, 'nodes.list': nodesList, 'node.shutdown': nodeShutdown });

module.exports = { METHODS, METHOD_NAMES, registerMethods, features };
