'use strict';
// Search across transcripts through a real node agent: transcripts written by the scripted agent
// and by hand (escaped text, broken files, markup), bounds, order and the skipped ssh targets.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sessionNode, simTarget } = require('./support/session-kit');

function writeTranscript(dir, id, steps, { raw, mtime } = {}) {
  const file = path.join(dir, `${id}.json`);
  fs.writeFileSync(file, raw ?? JSON.stringify({ sessionId: id, title: `t-${id}`, steps }));
  if (mtime) fs.utimesSync(file, mtime, mtime);
}

const step = (source, message, extra = {}) => ({ source, message, timestamp: '2026-12-01T10:00:00Z', ...extra });

test('transcripts.search on a missing folder finds nothing and names the ssh targets it skips', async (t) => {
  const a = await sessionNode(t, {
    targets: [
      simTarget('local', { transcriptDir: '/nonexistent/qvn-transcripts' }),
      { id: 'far', host: '127.0.0.1', user: 'nobody', key: '/nonexistent' },
    ],
  });
  const res = await a.call('transcripts.search', { query: 'x' });
  assert.deepEqual(res.results, []);
  assert.deepEqual(res.skipped, ['far']);
});

test('transcripts.search over a folder of transcripts', async (t) => {
  const a = await sessionNode(t);
  // A real session written by the scripted agent.
  const { sessionId } = await a.call('sessions.new', { cwd: a.dir });
  const mark = a.messages.length;
  await a.call('sessions.prompt', { sessionId, text: 'say "El Deploy quedó listo" tool' });
  await a.turnEnd(sessionId, mark);
  const old = new Date('2026-01-01T00:00:00Z');
  writeTranscript(
    a.simDir,
    'viejo',
    [step('user', 'hacé el deploy'), step('agent', 'deploy hecho; DEPLOY verificado')],
    {
      mtime: old,
    },
  );
  // Written by a writer that escapes every non-ASCII character: the raw text has no "á".
  writeTranscript(a.simDir, 'escapado', null, {
    raw: '{"steps":[{"source":"agent","message":"la f\\u00f3rmula cu\\u00e1ntica","timestamp":"x"}]}',
    mtime: old,
  });
  writeTranscript(a.simDir, 'marcado', [step('agent', 'mirá <img src=x onerror=alert(1)> acá')], { mtime: old });
  writeTranscript(a.simDir, 'roto', null, { raw: '{"steps":[{"source":"agent","message":"deploy', mtime: old });
  writeTranscript(a.simDir, 'herramienta', [step('tool', undefined, { name: 'deploy-tool' })], { mtime: old });

  const cases = [
    {
      query: 'DEPLOY',
      sessions: [sessionId, 'viejo', 'herramienta'],
      first: { before: 'say "El ', match: 'Deploy', after: ' quedó listo" tool', kind: 'user', event: 0, occ: 0 },
    },
    { query: 'cuántica', sessions: ['escapado'], first: { match: 'cuántica', event: 0, occ: 0 } },
    { query: 'CUÁNTICA', sessions: ['escapado'], first: { match: 'cuántica' } },
    {
      query: '<img src=x',
      sessions: ['marcado'],
      first: { before: 'mirá ', match: '<img src=x', after: ' onerror=alert(1)> acá' },
    },
    { query: 'nada-de-esto', sessions: [] },
    { query: '   ', sessions: [] },
  ];
  for (const c of cases) {
    const res = await a.call('transcripts.search', { query: c.query });
    const ids = res.results.map((r) => r.sessionId);
    // The real session was written last; the hand-written ones share one older time.
    assert.deepEqual(new Set(ids), new Set(c.sessions), `sessions for ${JSON.stringify(c.query)}`);
    if (ids.includes(sessionId)) assert.equal(ids[0], sessionId, `newest first for ${c.query}`);
    if (!c.first) continue;
    const m = res.results.find((r) => r.sessionId === c.sessions[0]).matches[0];
    for (const [k, v] of Object.entries(c.first)) assert.equal(m[k], v, `${k} of the first match of ${c.query}`);
  }

  const viejo = (await a.call('transcripts.search', { query: 'deploy' })).results.find((r) => r.sessionId === 'viejo');
  assert.deepEqual(
    viejo.matches.map((m) => [m.event, m.occ, m.match]),
    [
      [0, 0, 'deploy'],
      [1, 0, 'deploy'],
      [1, 1, 'DEPLOY'],
    ],
    'event is the history index, occ the occurrence within it',
  );
  assert.equal(viejo.key, 'local~viejo');
  assert.equal(viejo.title, 't-viejo');

  const hist = await a.call('sessions.history', { sessionId: 'viejo' });
  assert.match(hist.events[1].text, /DEPLOY/, 'the event index points at the history event that holds the match');

  // Queries are literal text, and parameters of the wrong type are read as absent.
  writeTranscript(a.simDir, 'especial', [step('agent', 'usá a.*b (x) [y] ok')], { mtime: old });
  const literal = [
    [{ query: '.*b (x' }, ['especial']],
    [{ query: '[y]' }, ['especial']],
    [{ query: 'a.*c' }, []],
    [{ query: 5 }, []],
    [{ query: { $ne: 1 } }, []],
    [{ query: '[y]', limit: 'todo', timeMs: -3 }, ['especial']],
  ];
  for (const [params, want] of literal) {
    const res = await a.call('transcripts.search', params);
    assert.deepEqual(
      res.results.map((r) => r.sessionId),
      want,
      JSON.stringify(params),
    );
  }

  const bounded = await a.call('transcripts.search', { query: 'deploy', limit: 2 });
  assert.equal(
    bounded.results.reduce((n, r) => n + r.matches.length, 0),
    2,
    'the result limit counts matches',
  );
  assert.equal(bounded.truncated, true, 'a search cut at its limit says so');
});
