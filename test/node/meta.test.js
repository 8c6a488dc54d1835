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
  assert.deepEqual(store.set('local~a', { pin: true, tag: 'x', note: 'n', other: 1 }), { pin: true, tag: 'x', note: 'n' });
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
  const aside = fs.readdirSync(dataDir).find((n) => n.startsWith('meta.json.invalid-'));
  assert.equal(fs.readFileSync(path.join(dataDir, aside), 'utf8'), '{"local~old": {"pin": true}, ', 'old data kept');
  assert.match(a.stderr(), /meta\.json invalido/);
});
