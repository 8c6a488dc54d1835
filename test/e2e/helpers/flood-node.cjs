'use strict';
// A stand-in node process that writes floods of lines when asked, on its standard input or on the
// FIFO named by its one argument (so a test can ask without going through the page):
//   flood N B        write N Node RPC-like event lines of B bytes, numbered from 0, as fast as
//                    the reader takes them, then one line {"flooded": N}
//   pace N B RATE    the same at RATE lines per second, each line stamped with the time it was
//                    written ("t", milliseconds since the epoch, fractional), then {"flooded": N}
// It ends when its standard input closes.
const fs = require('node:fs');

const out = process.stdout;
// Wall-clock time, which the page reads from the same clock; the high-resolution clocks of two
// processes may be set apart.
const now = () => Date.now();

function lineOf(i, bytes, stamp) {
  const head =
    '{"event":"session_update","data":{"sessionId":"local~s1","n":' + i + (stamp ? ',"t":' + now() : '') + ',"text":"';
  const tail = '"}}';
  return head + 'x'.repeat(Math.max(0, bytes - head.length - tail.length)) + tail;
}

async function write(text) {
  if (!out.write(text)) await new Promise((resolve) => out.once('drain', resolve));
}

async function flood(count, bytes) {
  const perWrite = 512;
  for (let i = 0; i < count; i += perWrite) {
    const lines = [];
    for (let j = i; j < Math.min(count, i + perWrite); j++) lines.push(lineOf(j, bytes, false));
    await write(lines.join('\n') + '\n');
  }
  await write(JSON.stringify({ flooded: count }) + '\n');
}

async function pace(count, bytes, rate) {
  const start = now();
  for (let i = 0; i < count;) {
    const due = Math.min(count, Math.floor(((now() - start) / 1000) * rate) + 1);
    const lines = [];
    for (; i < due; i++) lines.push(lineOf(i, bytes, true));
    if (lines.length) await write(lines.join('\n') + '\n');
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
  await write(JSON.stringify({ flooded: count }) + '\n');
}

let queue = Promise.resolve();
function commands(stream) {
  let pending = '';
  stream.on('data', (chunk) => {
    pending += chunk.toString('utf8');
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const [word, count, bytes, rate] = pending.slice(0, nl).split(' ');
      pending = pending.slice(nl + 1);
      if (word === 'flood') queue = queue.then(() => flood(Number(count), Number(bytes)));
      if (word === 'pace') queue = queue.then(() => pace(Number(count), Number(bytes), Number(rate)));
    }
  });
}
if (process.argv[2]) commands(fs.createReadStream(process.argv[2]));
commands(process.stdin);
process.stdin.on('end', () => queue.then(() => process.exit(0)));
