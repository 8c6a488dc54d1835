'use strict';
// Logging of the node agent. Every line goes to standard error as "[qvn-node] " followed by the
// parts joined by single spaces; standard output belongs to the protocol and never sees a log line.
//
//   const log = makeLog(process.stderr);
//   log.info('serve en', addr); log.warn(...); log.error(...); log.log(...)   // all four write alike

const { inspect } = require('node:util');

const PREFIX = '[qvn-node] ';

function formatPart(part) {
  if (typeof part === 'string') return part;
  if (part instanceof Error) return part.message;
  if (part === null || typeof part !== 'object') return String(part);
  return inspect(part, { depth: 4, breakLength: Infinity });
}

/** A logger writing to `stream`. A broken stream loses the line and nothing else. */
function makeLog(stream = process.stderr) {
  if (typeof stream.on === 'function') stream.on('error', () => {});
  const write = (...parts) => {
    try {
      stream.write(PREFIX + parts.map(formatPart).join(' ') + '\n');
    } catch {
      // standard error gone: nothing left to tell
    }
  };
  return { log: write, info: write, warn: write, error: write };
}

module.exports = { makeLog, formatPart, PREFIX };
