'use strict';
// Entry point of the node agent (bundled into dist/qvn-node.cjs): wires the process to startNode.
const { startNode } = require('./lifecycle');
const { makeLog } = require('./log');

// A failure that escapes every handler is logged, not allowed to end the process: the agent
// processes and the clients of the other channels would go down with it.
const fallbackLog = makeLog(process.stderr);
process.on('uncaughtException', (err) => fallbackLog.error('error no capturado:', err && err.stack ? err.stack : err));
process.on('unhandledRejection', (err) =>
  fallbackLog.error('promesa rechazada sin manejar:', err && err.stack ? err.stack : err),
);

try {
  startNode();
} catch (err) {
  fallbackLog.error('no pude arrancar:', err && err.stack ? err.stack : err);
  process.exit(1);
}
