'use strict';
// The stdio channel: requests on standard input, responses and events on standard output.
//
//   openStdio(node, stdin, stdout, { onEnd(), onWriteError(err) }) -> channel (id "stdio", registered)

const { createChannel, lineFeeder } = require('./protocol');

function openStdio(node, stdin, stdout, { onEnd = () => {}, onWriteError = () => {} } = {}) {
  let broken = false;
  const channel = createChannel('stdio', (line) => {
    if (broken) return;
    stdout.write(line);
  });
  stdout.on('error', (err) => {
    if (broken) return;
    broken = true;
    onWriteError(err);
  });
  node.channels.set(channel.id, channel);
  const feed = lineFeeder(node, channel);
  let ended = false;
  const end = () => {
    if (ended) return;
    ended = true;
    feed.end();
    onEnd();
  };
  stdin.on('data', (chunk) => feed.push(chunk));
  stdin.on('end', end);
  stdin.on('error', end);
  return channel;
}

module.exports = { openStdio };
