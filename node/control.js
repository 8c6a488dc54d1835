'use strict';
// Control connections: one agent process per target that holds no session and serves only to list
// and delete sessions. It stays up between catalog runs; a dead one is replaced on the next call.

const { startConnection, targetOf, INITIALIZE_PARAMS } = require('./live-sessions');

/** Resolves with the target's ready control connection, starting one when needed. Concurrent
 *  callers share one start; a failed start is forgotten so the next call tries again. */
async function ensureControl(node, targetId) {
  const slot = node.controls.get(targetId);
  if (!slot) throw new Error('nodo desconocido: ' + targetId);
  const target = targetOf(node, targetId);
  if (slot.ready && slot.conn && slot.conn.alive) return slot.conn;
  if (!slot.starting) {
    const start = startControl(node, target, slot);
    slot.starting = start;
    start.then(
      () => {
        if (slot.starting === start) slot.starting = null;
      },
      () => {
        if (slot.starting === start) slot.starting = null;
      },
    );
  }
  return slot.starting;
}

async function startControl(node, target, slot) {
  const conn = startConnection(node, target);
  slot.conn = conn;
  slot.ready = false;
  // Whatever the agent sends unasked on a control connection has no session to go to; a request
  // still gets its answer so the agent does not wait for ever.
  conn.on('notification', (msg) => conn.refuse(msg));
  conn.on('exit', () => {
    if (slot.conn !== conn) return;
    slot.ready = false;
    slot.starting = null;
    slot.conn = null;
  });
  try {
    await conn.request('initialize', INITIALIZE_PARAMS);
  } catch (err) {
    conn.kill();
    if (slot.conn === conn) slot.conn = null;
    throw err;
  }
  slot.ready = true;
  node.log.info(`control '${target.id}' listo`);
  return conn;
}

module.exports = { ensureControl };
