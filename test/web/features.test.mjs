import test from 'node:test';
import assert from 'node:assert/strict';
import { connectFailureCheck, firstFailing, failLine } from '../../web/app/doctor.js';
import { groupResults } from '../../web/app/search.js';

test('an unreachable node: its failure text and the fix read from it', () => {
  const cases = [
    ['root@h: Permission denied (publickey).', /rechazó la llave/],
    ['ssh: Could not resolve hostname caja: Name or service not known', /no se encuentra el host/],
    ['conectar 127.0.0.1:9: Connection refused (os error 111)', /no hay nada escuchando/],
    ['ssh: connect to host 10.0.0.9 port 22: Connection timed out', /no responde/],
    ['Host key verification failed.', /known_hosts/],
    ['bash: line 1: node: command not found', /falta Node\.js en el host/],
    ['otro nodo (pid 7) ya usa el directorio de datos /d; usa otro con QVN_NODE_DATA', /misma carpeta/],
    ['/bin/sh: 1: qvn-node: not found', /programa del nodo/],
    ['algo raro', /probá conectar de nuevo/],
    ['', /probá conectar de nuevo/],
  ];
  for (const [text, fix] of cases) {
    const c = connectFailureCheck(text);
    assert.equal(c.ok, false, text);
    assert.equal(c.detail, text || 'el nodo no respondió', text);
    assert.match(c.fix, fix, text);
  }
});

test('first failing check and its card line', () => {
  const checks = [
    { id: 'cmd', target: 'local', title: 'comando del agente', ok: true, detail: 'ok' },
    { id: 'version', target: 'local', title: 'versión del agente', ok: null, detail: 'no informa versión' },
    { id: 'acp', target: 'local', title: 'handshake ACP', ok: false, detail: 'initialize timeout', fix: 'revisá' },
    { id: 'data', target: null, title: 'carpeta de datos', ok: false, detail: 'lleno', fix: 'liberá' },
  ];
  const c = firstFailing({ checks });
  assert.equal(c.id, 'acp', 'a check that could not be made is no failure');
  assert.equal(failLine(c), '✗ local · handshake ACP: initialize timeout — revisá');
  assert.equal(failLine(checks[3]), '✗ carpeta de datos: lleno — liberá');
  assert.equal(firstFailing({ checks: checks.slice(0, 2) }), null);
  assert.equal(firstFailing(null), null);
});

test('search answer grouped: nodes in order, sessions newest first, silent nodes left out', () => {
  const m = [{ event: 0, occ: 0, before: '', match: 'x', after: '' }];
  const answer = {
    nodes: [
      {
        node: 'a',
        ok: true,
        sessions: [
          { id: 'a~old', updatedAt: '2026-01-01T00:00:00Z', matches: m },
          { id: 'a~new', updatedAt: '2026-03-01T00:00:00Z', matches: m },
          { id: 'a~empty', updatedAt: '2026-04-01T00:00:00Z', matches: [] },
        ],
      },
      { node: 'b', ok: true, sessions: [] },
      { node: 'c', ok: false, error: 'timeout esperando transcripts.search (c)', sessions: [] },
      { node: 'd', ok: true, truncated: true, sessions: [{ id: 'd~s', updatedAt: 5, matches: m }, null] },
    ],
  };
  const groups = groupResults(answer, (id) => 'nodo ' + id);
  assert.deepEqual(
    groups.map((g) => [g.node, g.label, g.error, g.truncated, g.sessions.map((s) => s.id)]),
    [
      ['a', 'nodo a', '', false, ['a~new', 'a~old']],
      ['c', 'nodo c', 'timeout esperando transcripts.search (c)', false, []],
      ['d', 'nodo d', '', true, ['d~s']],
    ],
  );
  assert.deepEqual(groupResults(null), []);
});
