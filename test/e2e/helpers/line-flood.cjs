'use strict';
// A stand-in node that writes COUNT lines of about SIZE bytes of random text (nothing on the way
// can compress it away), at most MBPS megabytes a second (0: as fast as its standard output takes
// them), then "flood-done", and stays until its input closes.
//   node line-flood.cjs COUNT SIZE [MBPS]
const { randomBytes } = require('node:crypto');

const count = Number(process.argv[2]);
const size = Number(process.argv[3]);
const mbps = Number(process.argv[4] || 0);
const start = Date.now();
let n = 0;
function write() {
  // Lines allowed so far at the given rate.
  const allowed = mbps > 0 ? Math.floor(((Date.now() - start) * mbps * 1000) / size) : count;
  while (n < Math.min(count, allowed)) {
    const pad = randomBytes(Math.ceil((size * 3) / 4)).toString('base64');
    const more = process.stdout.write(`{"n":${n},"pad":"${pad}"}\n`);
    n += 1;
    if (!more) {
      process.stdout.once('drain', write);
      return;
    }
  }
  if (n < count) setTimeout(write, 20);
  else process.stdout.write('flood-done\n');
}
write();
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
