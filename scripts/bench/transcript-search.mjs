// Search across transcripts: 2,000 transcripts of 200 steps each in one target's transcript
// folder, searched through a real node agent over its standard streams ("transcripts.search").
// Prints the round trip of each query: a rare word (every file read, few parsed), a common one
// (stops at the result limit) and one with an accent, in another case than the text.
//
//   node scripts/bench/transcript-search.mjs [transcripts] [steps]   (builds dist/qvn-node.cjs when missing)
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const bundle = join(root, 'dist', 'qvn-node.cjs');
const FILES = Math.max(1, Math.min(Number(process.argv[2]) || 2000, 100000));
const STEPS = Math.max(1, Math.min(Number(process.argv[3]) || 200, 100000));
const RUNS = 5;

if (!existsSync(bundle)) execFileSync('npm', ['run', 'build', '--silent'], { cwd: root, stdio: 'inherit' });

const WORDS =
  'el agente revisa los archivos del proyecto y corre las pruebas antes de subir cambios al repositorio'.split(' ');

function sentence(i, j) {
  const out = [];
  for (let k = 0; k < 14; k++) out.push(WORDS[(i * 7 + j * 3 + k * 5) % WORDS.length]);
  return out.join(' ');
}

function makeTranscripts(dir) {
  const base = Date.parse('2026-11-01T00:00:00Z');
  for (let i = 0; i < FILES; i++) {
    const steps = [];
    for (let j = 0; j < STEPS; j++) {
      const source = j % 4 === 0 ? 'user' : j % 4 === 3 ? 'tool' : 'agent';
      const ts = new Date(base + i * 60000 + j * 1000).toISOString();
      if (source === 'tool') steps.push({ source, name: j % 8 === 3 ? 'bash' : 'edit', timestamp: ts });
      else {
        let message = `${sentence(i, j)} (paso ${j})`;
        // A rare word in one transcript out of 400, once.
        if (i % 400 === 7 && j === 101) message += ' zanahoria-cuántica';
        steps.push({ source, message, timestamp: ts });
      }
    }
    const doc = { sessionId: `bench-${i}`, title: `sesión ${i}`, cwd: '/srv/proyecto', steps };
    writeFileSync(join(dir, `bench-${i}.json`), JSON.stringify(doc));
  }
}

function startNode(home, transcripts) {
  const config = join(home, 'config.json');
  writeFileSync(
    config,
    JSON.stringify({
      node: { id: 'bench' },
      targets: [{ id: 'local', transport: 'local', cmd: 'true', transcriptDir: transcripts }],
      catalogPollMs: 3600000,
    }),
  );
  const proc = spawn(process.execPath, [bundle], {
    env: { ...process.env, QVN_NODE_CONFIG: config, QVN_NODE_DATA: join(home, 'data') },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const waiting = new Map();
  let rest = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (chunk) => {
    const lines = (rest + chunk).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        continue;
      }
      const w = waiting.get(msg.id);
      if (w) {
        waiting.delete(msg.id);
        w(msg);
      }
    }
  });
  let next = 1;
  const request = (method, params) =>
    new Promise((resolve, reject) => {
      const id = next++;
      const timer = setTimeout(() => reject(new Error(method + ': no answer in 60 s')), 60000);
      waiting.set(id, (msg) => {
        clearTimeout(timer);
        if (msg.error) reject(new Error(msg.error.message));
        else resolve(msg.result);
      });
      proc.stdin.write(JSON.stringify({ id, method, params }) + '\n');
    });
  return { proc, request };
}

const home = mkdtempSync(join(tmpdir(), 'qvn-bench-search-'));
try {
  const transcripts = join(home, 'transcripts');
  mkdirSync(transcripts);
  const t0 = Date.now();
  makeTranscripts(transcripts);
  console.log(`${FILES} transcripts × ${STEPS} steps written in ${Date.now() - t0} ms`);
  const node = startNode(home, transcripts);
  await node.request('hello', {});
  const queries = [
    ['rare word (few sessions)', 'ZANAHORIA'],
    ['common word (result limit)', 'repositorio'],
    ['accented word (few sessions)', 'CUÁNTICA'],
  ];
  for (const [label, query] of queries) {
    const times = [];
    let last = null;
    for (let r = 0; r < RUNS; r++) {
      const s = process.hrtime.bigint();
      last = await node.request('transcripts.search', { query, timeMs: 20000 });
      times.push(Number(process.hrtime.bigint() - s) / 1e6);
    }
    times.sort((a, b) => a - b);
    const hits = last.results.reduce((n, x) => n + x.matches.length, 0);
    console.log(
      `${label.padEnd(36)} "${query}": median ${times[RUNS >> 1].toFixed(0)} ms, best ${times[0].toFixed(0)} ms, ` +
        `worst ${times[RUNS - 1].toFixed(0)} ms; ${last.results.length} session(s), ${hits} match(es)` +
        (last.truncated ? ', cut at the limit' : ''),
    );
  }
  const ended = new Promise((resolve) => node.proc.once('exit', resolve));
  node.proc.kill('SIGTERM');
  await ended;
} finally {
  rmSync(home, { recursive: true, force: true });
}
