'use strict';
// The method table of the Node RPC protocol. `createMethods()` gives each node agent its own Map of
// every method name, in the order "hello" lists them; each value is a handler
// (params, channel, node) -> result | Promise. A handler fails by throwing (or rejecting) with the
// message text the client should see.

const { EVENT_TYPES } = require('./protocol');
const { VERSION } = require('./config');
const { targetInfo } = require('../daemon/nodes/targets');
const { sessionMethods } = require('./session-methods');
const { searchTranscripts } = require('./transcript-search');
const { runDoctor } = require('./doctor');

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
  'node.doctor',
  'transcripts.search',
];

function hello(_params, _channel, node) {
  const only = node.targets.length === 1 ? node.targets[0].transport : 'multi';
  return {
    version: VERSION,
    node: { id: node.nodeId, transport: only },
    targets: node.targets.map(targetInfo),
    capabilities: { methods: [...node.methods.keys()], events: [...EVENT_TYPES] },
  };
}

// The wire calls agent targets "nodes" here; the answer lists targets.
function nodesList(_params, _channel, node) {
  const nodes = node.targets.map((target) => {
    const slot = node.controls.get(target.id);
    let live = 0;
    for (const entry of node.sessions.values()) {
      if (entry.targetId === target.id && entry.conn && entry.conn.alive) live += 1;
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

/** A fresh method table. Every name has its handler; a missing one is a programming error. */
function createMethods() {
  const handlers = {
    ...sessionMethods,
    hello,
    'nodes.list': nodesList,
    'node.shutdown': nodeShutdown,
    'node.doctor': (params, _channel, node) => runDoctor(node, params),
    'transcripts.search': (params, _channel, node) => searchTranscripts(node, params),
  };
  const table = new Map();
  for (const name of METHOD_NAMES) {
    if (typeof handlers[name] !== 'function') throw new Error(`method ${name} has no handler`);
    table.set(name, handlers[name]);
  }
  return table;
}

module.exports = { METHOD_NAMES, createMethods };
