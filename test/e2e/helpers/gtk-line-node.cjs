'use strict';
// A stand-in node process for the desktop window tests. Options:
//   --lines N       write "line-0" .. "line-(N-1)" on stdout at once, then "err-line" on stderr
//   --runs FILE     count its starts in FILE and write "run-<count>" first
//   --pid FILE      write its pid to FILE
//   --hold          keep running after standard input closes, so only a signal ends it
//   --exit-after-lines  end once the lines are written (the host then reports the node dead)
//   --record FILE   write how it ended to FILE: "eof" (input closed) or "term" (SIGTERM)
//   --say JSON      write each string of the JSON array as one line first
// Every line received on standard input is answered with "echo:" and the line.
const fs = require('node:fs');

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};

const out = [];
const runs = option('--runs');
if (runs) {
  const count = (fs.existsSync(runs) ? Number(fs.readFileSync(runs, 'utf8')) : 0) + 1;
  fs.writeFileSync(runs, String(count));
  out.push('run-' + count);
}
if (option('--say')) out.push(...JSON.parse(option('--say')));
const pidFile = option('--pid');
if (pidFile) fs.writeFileSync(pidFile, String(process.pid));
const lines = Number(option('--lines') || 0);
for (let i = 0; i < lines; i++) out.push('line-' + i);
if (out.length) process.stdout.write(out.join('\n') + '\n');
if (lines) process.stderr.write('err-line\n');

const record = option('--record');
process.on('SIGTERM', () => {
  if (record) fs.writeFileSync(record, 'term');
  process.exit(143);
});

let pending = '';
process.stdin.on('data', (chunk) => {
  pending += chunk.toString('utf8');
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    process.stdout.write('echo:' + pending.slice(0, nl) + '\n');
    pending = pending.slice(nl + 1);
  }
});
if (args.includes('--exit-after-lines')) {
  process.stdout.end(() => process.exit(0));
} else if (args.includes('--hold')) {
  // Bounded: a node nobody stops still goes away on its own after two minutes.
  setTimeout(() => process.exit(3), 120000);
} else {
  process.stdin.on('end', () => {
    if (record) fs.writeFileSync(record, 'eof');
    process.exit(0);
  });
}
