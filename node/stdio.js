'use strict';
// The stdio channel: requests on standard input, responses and events on standard output.
//
//   openStdio(node, stdin, stdout, { onEnd(), onWriteError(err) }) -> channel (id "stdio", registered)
//   onEnd runs once the input has ended and the requests read before it are answered (at most
//   END_GRACE_MS later), so that `printf '<requests>' | node qvn-node.cjs` gets its answers.

const { createChannel, lineFeeder } = require('./protocol');

const END_GRACE_MS = 2000;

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
    let told = false;
    const finish = () => {
      clearTimeout(grace);
      if (!told) onEnd();
      told = true;
    };
    const grace = setTimeout(finish, END_GRACE_MS);
    feed.idle().then(finish);
  };
  stdin.on('data', (chunk) => feed.push(chunk));
  stdin.on('end', end);
  stdin.on('error', end);
  return channel;
}

module.exports = { openStdio };
