'use strict';
// The Node RPC protocol, independent of any transport: newline-delimited JSON requests
// {"id","method","params"}, responses {"id","result"} / {"id","error":{"message"}}, and events
// {"event","data"}. Every transport (stdio, each TCP connection, each relay channel) makes one
// channel and feeds its raw input here; requests overlap and are answered as they finish.
//
//   const ch = createChannel('stdio', (line) => stream.write(line));   // { id, subs, send(obj) }
//   node.channels.set(ch.id, ch);
//   const feed = lineFeeder(node, ch);  feed.push(bytes); feed.end();  // bytes or text, any cut
//   handleLine(node, ch, text) -> Promise   // one line; resolves once its response is written
//
// `node` is the node agent context (see node/context.js); dispatch looks methods up in
// `node.methods`, a Map of name -> handler(params, channel, node) returning the result or a promise.

const { LineSplitter } = require('../daemon/shared/line-splitter');

/** The nine event types, in the order "hello" announces them. */
const EVENT_TYPES = [
  'session_update',
  'session_state',
  'permission_request',
  'permission_resolved',
  'sessions_changed',
  'session_error',
  'backlog',
  'history_loading',
  'reload',
];

// A line longer than this cannot be a request worth parsing (prompts with images stay far below);
// it is dropped whole instead of growing the input buffer without end.
const MAX_LINE_BYTES = 64 * 1024 * 1024;

/** A channel: `send(obj)` writes obj as one compact JSON line through `write(line)` in one call;
 *  it never throws, a failed write (peer gone) is dropped. `subs` holds subscribed session keys. */
function createChannel(id, write) {
  return {
    id,
    subs: new Set(),
    send(obj) {
      let line;
      try {
        line = JSON.stringify(obj) + '\n';
      } catch {
        return false;
      }
      try {
        write(line);
        return true;
      } catch {
        return false;
      }
    },
  };
}

/** Text of a failure as the client sees it in error.message. */
function errorMessage(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/** Writes a response; an id that cannot be written back (nested past what JSON.stringify takes)
 *  is answered as null rather than not at all. */
function reply(channel, id, body) {
  let echo = id;
  try {
    JSON.stringify(id);
  } catch {
    echo = null;
  }
  channel.send({ id: echo, ...body });
}

/** Handles one line that arrived on `channel`. Never rejects. */
async function handleLine(node, channel, text) {
  try {
    await dispatch(node, channel, text);
  } catch (err) {
    // A fault of ours, not of the request: the channel must still count it as answered.
    channel.send({ id: null, error: { message: errorMessage(err) } });
  }
}

async function dispatch(node, channel, text) {
  if (text.trim() === '') return;
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    channel.send({ id: null, error: { message: 'bad json' } });
    return;
  }
  if (!isPlainObject(msg) || !('id' in msg) || msg.method === undefined || msg.method === '') return;
  const { id, method } = msg;
  if (typeof method !== 'string') {
    reply(channel, id, { error: { message: 'metodo invalido: se espera un texto' } });
    return;
  }
  const params = isPlainObject(msg.params) ? msg.params : {};
  const handler = node.methods.get(method);
  if (!handler) {
    reply(channel, id, { error: { message: 'metodo desconocido: ' + method } });
    return;
  }
  try {
    const result = await handler(params, channel, node);
    reply(channel, id, { result: result === undefined ? null : result });
  } catch (err) {
    reply(channel, id, { error: { message: errorMessage(err) } });
  }
}

/** An input adapter for `channel`: push raw bytes or text in any cuts, end() at end of input. Each
 *  complete line starts its request at once; an oversized line gets the "bad json" reply.
 *  idle() resolves once every request read so far has been answered. */
function lineFeeder(node, channel) {
  let inFlight = 0;
  let waiters = [];
  const settled = () => {
    inFlight -= 1;
    if (inFlight > 0) return;
    const done = waiters;
    waiters = [];
    for (const resolve of done) resolve();
  };
  const feed = new LineSplitter(
    (line) => {
      inFlight += 1;
      handleLine(node, channel, line).then(settled, settled);
    },
    {
      maxLine: MAX_LINE_BYTES,
      onOverflow: () => channel.send({ id: null, error: { message: 'bad json' } }),
    },
  );
  feed.idle = () => (inFlight === 0 ? Promise.resolve() : new Promise((resolve) => waiters.push(resolve)));
  return feed;
}

module.exports = { EVENT_TYPES, MAX_LINE_BYTES, createChannel, handleLine, lineFeeder, errorMessage };
