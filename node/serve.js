'use strict';
// Serve mode: Node RPC over TCP, one channel per accepted connection. The listener has no
// authentication of its own: the ssh tunnel that reaches it is the access control, which is why it
// listens on the loopback address unless told otherwise, and warns loudly when told otherwise.
//
//   parseServeAddr('7901') -> { host: '127.0.0.1', port: 7901 };  parseServeAddr('0.0.0.0:8000')
//   startServe(node, 'host:port') -> net.Server   // retries every 3 s while the address is in use

const net = require('node:net');
const { createChannel, lineFeeder } = require('./protocol');
const { closeChannel } = require('./registry');

const RETRY_MS = 3000;
// A client that stops reading while events keep coming would make the queue grow without end;
// past this much unsent output the connection is dropped instead.
const MAX_QUEUED_BYTES = 256 * 1024 * 1024;

/** Host and port of a serve address: split at the last ":" unless that colon comes first. */
function parseServeAddr(text) {
  const s = String(text);
  const at = s.lastIndexOf(':');
  let host = at > 0 ? s.slice(0, at) : '127.0.0.1';
  const port = Number(at > 0 ? s.slice(at + 1) : s);
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
  return { host, port };
}

function isLoopback(host) {
  if (host === 'localhost' || host === '::1') return true;
  return net.isIPv4(host) && host.startsWith('127.');
}

// Channel ids are this node agent's own count of connections: a source port and a time are not
// unique (two loopback addresses, one millisecond), and a shared id would cut one client off and
// close both with either.
let connections = 0;

/** Serves one accepted connection as a channel until it closes. */
function serveSocket(node, socket) {
  connections += 1;
  const id = `sock:${connections}:${socket.remotePort}`;
  const channel = createChannel(id, (line) => {
    if (socket.destroyed || !socket.writable) return;
    socket.write(line);
    if (socket.writableLength > MAX_QUEUED_BYTES) {
      node.log.warn(`serve: ${id} no lee su salida, cierro la conexion`);
      socket.destroy();
    }
  });
  node.channels.set(id, channel);
  const feed = lineFeeder(node, channel);
  socket.on('data', (chunk) => feed.push(chunk));
  // A client may stop sending and still wait for its answers: close our side once they are out.
  socket.on('end', () => {
    feed.end();
    feed.idle().then(() => socket.end());
  });
  socket.on('error', () => {}); // the close that follows cleans up
  socket.on('close', () => closeChannel(node, id));
}

/** Starts serve mode on `addr`. Returns the server; it stays open until the process ends. */
function startServe(node, addr) {
  const { host, port } = parseServeAddr(addr);
  if (!isLoopback(host)) {
    node.log.warn(
      `serve: ATENCION ${host} no es una direccion de loopback; quien llegue a ${host}:${port} controla este nodo sin autenticacion`,
    );
  }
  const server = net.createServer({ allowHalfOpen: true }, (socket) => serveSocket(node, socket));
  const listen = () => {
    if (node.stopping) return;
    try {
      server.listen({ host, port, exclusive: true });
    } catch (err) {
      node.log.error('serve error:', err.message);
    }
  };
  server.on('listening', () => {
    node.log.info(`serve en ${host}:${server.address().port}`);
  });
  server.on('error', (err) => {
    if (err.code === 'EADDRINUSE') {
      node.log.warn(`serve: ${port} ocupado, reintento en 3s`);
      setTimeout(listen, RETRY_MS);
    } else {
      node.log.error('serve error:', err.message);
    }
  });
  listen();
  return server;
}

module.exports = { parseServeAddr, isLoopback, startServe, serveSocket, RETRY_MS };
