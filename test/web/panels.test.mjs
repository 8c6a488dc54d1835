import test from 'node:test';
import assert from 'node:assert/strict';
import { fuzzyScore, palRows, searchText } from '../../web/app/palette.js';
import { targetLine, errIsFailure, editPatch, statusLabel } from '../../web/app/nodes-view.js';
import { pushOutcome, nodeNote } from '../../web/app/rules-panel.js';

test('fuzzyScore', () => {
  const cases = [
    ['', 'anything', 0],
    ['abc', 'abcdef', 9], // three in a row from the start
    ['abc', 'axbc', 7], // 3 + 1 + 3
    ['abc', 'acb', -1], // last two only in the other order
    ['ABC', 'xxAbC', 1 + 3 + 3], // case ignored; first match not at 0
    ['ac', 'abc', 3 + 1],
    ['z', 'abc', -1],
    ['aa', 'a', -1],
    ['aa', 'aa', 6],
    ['ñu', 'Ñu', 6],
  ];
  for (const [q, t, want] of cases) assert.equal(fuzzyScore(q, t), want, `${q} in ${t}`);
});

test('palette rows: score, then list priority, then recency; at most 60', () => {
  const meta = { b: { tag: 'deploy', note: 'nota' } };
  const s = (id, title, updatedAt, extra) => Object.assign({ id, title, cwd: '/w/' + id, updatedAt }, extra);
  const rank = (r) => ({ pinned: -1, waiting: 0, running: 1 })[r.kind] ?? 4;
  const sessions = [
    s('a', 'old idle', '2026-01-01T00:00:00Z', { kind: 'idle' }),
    s('b', 'new idle', '2026-03-01T00:00:00Z', { kind: 'idle' }),
    s('c', 'running', '2026-02-01T00:00:00Z', { kind: 'running' }),
    s('d', 'asks', '2025-01-01T00:00:00Z', { kind: 'waiting' }),
    s('e', 'pinned', 1, { kind: 'pinned' }),
  ];
  const opts = { rank, meta: (id) => meta[id] || null };
  // Empty query: the sidebar's order (priority, then most recent).
  assert.deepEqual(
    palRows(sessions, '   ', opts).map((r) => r.id),
    ['e', 'd', 'c', 'b', 'a'],
  );
  // Equal scores fall back to priority; a better score wins over priority.
  const tie = [
    s('x1', 'build', 5, { kind: 'idle' }),
    s('x2', 'build', 4, { kind: 'waiting' }),
    s('x3', 'rebuild', 9, { kind: 'pinned' }),
  ];
  assert.deepEqual(
    palRows(tie, 'build', opts).map((r) => r.id),
    ['x2', 'x1', 'x3'],
  );
  // Tag and note are searched; non-matching sessions are dropped.
  assert.deepEqual(
    palRows(sessions, 'deploy', opts).map((r) => r.id),
    ['b'],
  );
  assert.equal(searchText(sessions[1], meta.b), 'new idle /w/b b deploy nota');
  const many = Array.from({ length: 80 }, (_, i) => s('s' + i, 't', i));
  const rows = palRows(many, '', opts);
  assert.equal(rows.length, 60);
  assert.equal(rows[0].id, 's79', 'newest first');
});

test('node card texts', () => {
  const lines = [
    [{ kind: 'ssh', ssh: 'me@box' }, 'ssh me@box → qvn-node'],
    [{ kind: 'ssh' }, 'ssh ? → qvn-node'],
    [{ kind: 'ssh', ssh: 'me@box', cmd: '~/qvn-node' }, 'ssh me@box → ~/qvn-node'],
    [{ kind: 'sshfwd', ssh: 'me@box' }, 'daemon me@box → :7901'],
    [{ kind: 'sshfwd', ssh: 'me@box', port: 8000 }, 'daemon me@box → :8000'],
    [{ kind: 'tcp' }, 'tcp 127.0.0.1:7901'],
    [{ kind: 'tcp', ssh: '127.0.0.2', port: 9 }, 'tcp 127.0.0.2:9'],
    [{ kind: 'local', cmd: 'node x.cjs' }, 'node x.cjs'],
    [{}, 'qvn-node'],
  ];
  for (const [n, want] of lines) assert.equal(targetLine(n), want, JSON.stringify(n));
  assert.deepEqual(['off', 'connecting', 'ok', 'dead', 'weird'].map(statusLabel), [
    'desconectado',
    'conectando…',
    'conectado',
    'caído',
    'weird',
  ]);
});

test('last standard-error line looks like a failure only when it is one', () => {
  const cases = [
    ['ok', '[qvn-node] ready pid 123 targets: local', false],
    ['ok', "[qvn-node] nodo 'pc' listo (1 target(s): local)", false],
    ['ok', "[qvn-node] control 'local' no disponible: spawn ENOENT", true],
    ['ok', '[qvn-node] error reading transcript: ENOENT', true],
    ['ok', 'ssh: connect to host x port 22: Connection refused', true],
    ['ok', 'Permission denied (publickey).', true],
    ['dead', '[qvn-node] ready pid 123', true],
    ['off', 'anything', true],
    ['connecting', 'instalando daemon…', true],
  ];
  for (const [status, line, want] of cases) assert.equal(errIsFailure(status, line), want, `${status}: ${line}`);
});

test('edit box patch', () => {
  const old = { name: 'casa', ssh: 'a@b', port: 7000 };
  const cases = [
    [
      { name: '  ', ssh: ' x@y ', key: ' k ', port: '' },
      { name: 'casa', ssh: 'x@y', key: 'k', port: undefined },
    ],
    [
      { name: ' nuevo ', ssh: '', key: '', port: ' 8001 ' },
      { name: 'nuevo', ssh: '', key: '', port: 8001 },
    ],
    [
      { name: 'n', port: '0' },
      { name: 'n', ssh: '', key: '', port: undefined },
    ],
    [
      { name: 'n', port: 'abc' },
      { name: 'n', ssh: '', key: '', port: undefined },
    ],
  ];
  for (const [input, want] of cases) assert.deepEqual(editPatch(old, input), want, JSON.stringify(input));
});

test('rules: push outcome and node note', () => {
  assert.deepEqual(
    pushOutcome({
      pushed: [
        { node: 'a', ok: true },
        { node: 'b', ok: false, error: 'x' },
        { node: 'c', ok: false },
      ],
    }),
    { text: 'errores en: b, c', kind: 'err' },
  );
  assert.deepEqual(
    pushOutcome({
      pushed: [
        { node: 'a', ok: true },
        { node: 'b', ok: true },
      ],
    }),
    { text: 'aplicado en 2 nodo(s)', kind: 'ok' },
  );
  assert.deepEqual(pushOutcome({ ok: true }), { text: 'aplicado en 0 nodo(s)', kind: 'ok' });
  assert.equal(nodeNote({ nodeText: 'x', path: '/h/AGENTS.md', global: '' }), '/h/AGENTS.md · tiene bloque global QVN');
  assert.equal(nodeNote({ nodeText: 'x', path: '/h/AGENTS.md' }), '/h/AGENTS.md · sin bloque global QVN');
  assert.equal(nodeNote({ global: null }), 'sin bloque global QVN');
});
