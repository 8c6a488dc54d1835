'use strict';
// The baseline of page-delivery.mjs: a bare WebSocket push server on loopback. It starts the same
// flood node the host would, passes every text the page sends to the node's standard input, and
// pushes each chunk of the node's output to the page as one message, a JSON array of
// ["node-msg", {nodeId, line}] pairs. Prints its port on standard output.
const { spawn } = require('node:child_process');
const { WebSocketServer } = require('ws');

const [nodeCmd, ...nodeArgs] = JSON.parse(process.argv[2]);
const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('connection', (socket) => {
  const node = spawn(nodeCmd, nodeArgs, { stdio: ['pipe', 'pipe', 'ignore'] });
  let pending = '';
  node.stdout.on('data', (chunk) => {
    pending += chunk.toString('utf8');
    const end = pending.lastIndexOf('\n');
    if (end < 0) return;
    const lines = pending.slice(0, end).split('\n');
    pending = pending.slice(end + 1);
    socket.send(JSON.stringify(lines.map((line) => ['node-msg', { nodeId: 'push', line }])));
  });
  socket.on('message', (data) => node.stdin.write(String(data) + '\n'));
  socket.on('close', () => node.kill());
});
server.on('listening', () => console.log(server.address().port));
