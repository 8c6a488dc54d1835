'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { createMetaStore } = require('../../node/meta.js');

function tmpDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-meta-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}
const quiet = () => {
  const lines = [];
  return { lines, warn: (...p) => lines.push(p.join(' ')) };
};

test('meta store merges present fields and persists the whole map', (t) => {
  const file = path.join(tmpDir(t), 'meta.json');
  const store = createMetaStore(file, quiet());
  assert.equal(store.get('local~a'), null, 'unknown key has no record');
  assert.deepEqual(store.set('local~a', { pin: true, tag: 'x', note: 'n', other: 1 }), {
    pin: true,
    tag: 'x',
    note: 'n',
  });
  assert.deepEqual(store.set('local~a', { pin: false }), { pin: false, tag: 'x', note: 'n' }, 'only pin changes');
  assert.deepEqual(store.set('local~a', { tag: null }), { pin: false, tag: null, note: 'n' }, 'null counts as present');
  store.set('local~__proto__', { note: 'odd id' });
  assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), {
    'local~a': { pin: false, tag: null, note: 'n' },
    'local~__proto__': { note: 'odd id' },
  });
  const again = createMetaStore(file, quiet());
  assert.deepEqual(again.get('local~a'), { pin: false, tag: null, note: 'n' }, 'records survive a restart');
});

test('out-of-bounds records are refused and a failed write is an error, both leaving the store as it was', (t) => {
  const dir = tmpDir(t);
  const file = path.join(dir, 'meta.json');
  const store = createMetaStore(file, quiet());
  store.set('local~a', { pin: true, note: 'ok' });
  const deep = JSON.parse('['.repeat(5000) + ']'.repeat(5000));
  const cases = [
    ['a note nested 5000 levels', { note: deep }, /meta invalido: note anida mas de 8 niveles/],
    [
      'a tag nested just past the bound',
      { tag: JSON.parse('{"a":'.repeat(9) + '1' + '}'.repeat(9)) },
      /meta invalido: tag anida/,
    ],
    ['a note of 100 KB', { note: 'x'.repeat(100 * 1024) }, /meta invalido: el registro ocupa \d+ bytes/],
  ];
  for (const [what, params, message] of cases) {
    assert.throws(() => store.set('local~a', params), message, what);
    assert.throws(() => store.set('local~new', params), message, what);
    assert.deepEqual(store.get('local~a'), { pin: true, note: 'ok' }, `${what}: record unchanged`);
    assert.equal(store.get('local~new'), null, `${what}: no record made`);
  }
  assert.deepEqual(
    store.set('local~a', { tag: { nested: [1, [2]] } }).tag,
    { nested: [1, [2]] },
    'shallow values still pass',
  );
  assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), { ...store.all() }, 'and every later change is written');

  fs.rmSync(dir, { recursive: true, force: true });
  assert.throws(
    () => store.set('local~a', { pin: false }),
    /meta\.json no se pudo escribir/,
    'a failed write is reported',
  );
  assert.throws(() => store.set('local~b', { pin: true }), /meta\.json no se pudo escribir/);
  assert.equal(store.get('local~a').pin, true, 'the unsaved change is not kept');
  assert.equal(store.get('local~b'), null);
});

test('an invalid meta.json is set aside, never overwritten', (t) => {
  const dir = tmpDir(t);
  const file = path.join(dir, 'meta.json');
  for (const bad of ['{"local~a": {"pin": tr', '[1,2]', '']) {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir);
    fs.writeFileSync(file, bad);
    const log = quiet();
    const store = createMetaStore(file, log);
    assert.equal(store.get('local~a'), null, `store starts empty for ${JSON.stringify(bad)}`);
    store.set('local~b', { pin: true });
    const aside = fs.readdirSync(dir).filter((n) => n.startsWith('meta.json.invalid-'));
    assert.equal(aside.length, 1, 'the bad file is kept beside');
    assert.equal(fs.readFileSync(path.join(dir, aside[0]), 'utf8'), bad, 'with its content untouched');
    assert.match(log.lines[0], /meta\.json invalido/, 'and the reason is logged');
  }
});

test('meta methods over Node RPC, with a corrupt meta.json at start', async (t) => {
  const { startAgent } = require('./support/node-agent');
  const dir = tmpDir(t);
  const dataDir = path.join(dir, 'data');
  fs.mkdirSync(dataDir);
  fs.writeFileSync(path.join(dataDir, 'meta.json'), '{"local~old": {"pin": true}, ');
  const a = await startAgent(t, { dir, config: { targets: [] } });
  await a.ready;
  const call = async (method, params) => (await a.request(method, params)).result;
  assert.deepEqual(await call('meta.get'), { meta: {} }, 'the node agent starts with an empty store');
  const mark = a.messages.length;
  assert.deepEqual(await call('meta.set', { sessionId: 's1', tag: 'rojo', pin: true }), { pin: true, tag: 'rojo' });
  assert.ok(a.messages.slice(mark).some((m) => m.event === 'sessions_changed'));
  assert.deepEqual(await call('meta.set', { sessionId: 'local~s1', pin: false }), { pin: false, tag: 'rojo' });
  assert.deepEqual(await call('meta.get', { sessionId: 's1' }), { key: 'local~s1', meta: { pin: false, tag: 'rojo' } });
  assert.deepEqual(await call('meta.get', { sessionId: 'otra' }), { key: 'local~otra', meta: null });
  assert.deepEqual(await call('meta.get'), { meta: { 'local~s1': { pin: false, tag: 'rojo' } } });
  const deep = '['.repeat(5000) + ']'.repeat(5000);
  a.send(`{"id":"deep","method":"meta.set","params":{"sessionId":"s1","note":${deep}}}`);
  const refused = await a.waitFor((m) => m.id === 'deep', 'answer to a deeply nested meta.set');
  assert.match(refused.error.message, /meta invalido/, 'a deeply nested value gets an error');
  assert.deepEqual(
    await call('meta.get'),
    { meta: { 'local~s1': { pin: false, tag: 'rojo' } } },
    'and the whole map still answers',
  );
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dataDir, 'meta.json'), 'utf8')), {
    'local~s1': { pin: false, tag: 'rojo' },
  });
  const aside = fs.readdirSync(dataDir).find((n) => n.startsWith('meta.json.invalid-'));
  assert.equal(fs.readFileSync(path.join(dataDir, aside), 'utf8'), '{"local~old": {"pin": true}, ', 'old data kept');
  assert.match(a.stderr(), /meta\.json invalido/);
});
