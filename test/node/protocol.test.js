'use strict';
// Node RPC framing and dispatch, driven in-process through the same entry points every transport uses.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createChannel, handleLine, lineFeeder } = require('../../node/protocol');
const { LineSplitter } = require('../../daemon/shared/line-splitter');

function fixture() {
  const written = [];
  const channel = createChannel('t', (line) => written.push(line));
  let release;
  const gate = new Promise((r) => {
    release = r;
  });
  const methods = new Map([
    ['echo', (params, ch) => ({ params, channel: ch.id })],
    [
      'fails',
      () => {
        throw new Error('se rompio');
      },
    ],
    [
      'rejects',
      async () => {
        throw 'texto suelto';
      },
    ],
    ['nothing', () => undefined],
    [
      'slow',
      async () => {
        await gate;
        return 'slow';
      },
    ],
  ]);
  const replies = () => written.map((l) => JSON.parse(l));
  return { node: { methods }, channel, written, replies, release };
}

test('each line gets the reply it should, or none', async () => {
  const cases = [
    ['{"id":1,"method":"echo","params":{"a":1}}', [{ id: 1, result: { params: { a: 1 }, channel: 't' } }]],
    ['{"id":0,"method":"echo"}', [{ id: 0, result: { params: {}, channel: 't' } }]],
    ['{"id":null,"method":"echo","params":null}', [{ id: null, result: { params: {}, channel: 't' } }]],
    ['{"id":"x","method":"echo","params":[1,2]}', [{ id: 'x', result: { params: {}, channel: 't' } }]],
    ['{"id":2,"method":"nope"}', [{ id: 2, error: { message: 'metodo desconocido: nope' } }]],
    ['{"id":3,"method":"__proto__"}', [{ id: 3, error: { message: 'metodo desconocido: __proto__' } }]],
    ['{"id":4,"method":"fails"}', [{ id: 4, error: { message: 'se rompio' } }]],
    ['{"id":5,"method":"rejects"}', [{ id: 5, error: { message: 'texto suelto' } }]],
    ['{"id":6,"method":"nothing"}', [{ id: 6, result: null }]],
    ['{"id":7,"method":"echo"}\r', [{ id: 7, result: { params: {}, channel: 't' } }]],
    ['not json', [{ id: null, error: { message: 'bad json' } }]],
    ['{"id":8,"method":', [{ id: null, error: { message: 'bad json' } }]],
    ['{"id":5}', []],
    ['{"method":"echo"}', []],
    ['{"id":9,"method":""}', []],
    ['{"id":10,"method":5}', [{ id: 10, error: { message: 'metodo invalido: se espera un texto' } }]],
    ['{"id":11,"method":null}', [{ id: 11, error: { message: 'metodo invalido: se espera un texto' } }]],
    ['{"id":12,"method":{"a":1}}', [{ id: 12, error: { message: 'metodo invalido: se espera un texto' } }]],
    [
      `{"id":13,"method":${'['.repeat(20000)}${']'.repeat(20000)}}`,
      [{ id: 13, error: { message: 'metodo invalido: se espera un texto' } }],
    ],
    [
      `{"id":${'['.repeat(20000)}${']'.repeat(20000)},"method":"echo"}`,
      [{ id: null, result: { params: {}, channel: 't' } }],
    ],
    ['[1,2]', []],
    ['42', []],
    ['"text"', []],
    ['null', []],
    ['   ', []],
    ['', []],
  ];
  for (const [line, expected] of cases) {
    const f = fixture();
    await handleLine(f.node, f.channel, line);
    assert.deepEqual(f.replies(), expected, `line ${JSON.stringify(line)}`);
  }
});

test('a channel counts requests with a method that is not a text as answered', async () => {
  const f = fixture();
  const feed = lineFeeder(f.node, f.channel);
  feed.push(`{"id":1,"method":7}\n{"id":2,"method":${'['.repeat(20000)}${']'.repeat(20000)}}\n{"id":3,"method":[]}\n`);
  feed.end();
  await feed.idle();
  assert.deepEqual(
    f.replies().map((m) => [m.id, m.error.message]),
    [1, 2, 3].map((id) => [id, 'metodo invalido: se espera un texto']),
  );
});

test('requests overlap: a slow request does not hold back later ones', async () => {
  const f = fixture();
  const feed = lineFeeder(f.node, f.channel);
  feed.push('{"id":1,"method":"slow"}\n{"id":2,"method":"echo"}\n');
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(
    f.replies().map((m) => m.id),
    [2],
    'fast request answered first',
  );
  f.release();
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(
    f.replies().map((m) => m.id),
    [2, 1],
    'slow request answered when done',
  );
});

test('every message is one whole line, even with line feeds inside strings', async () => {
  const f = fixture();
  await handleLine(f.node, f.channel, JSON.stringify({ id: 1, method: 'echo', params: { text: 'a\nb\r\nc' } }));
  assert.equal(f.written.length, 1);
  assert.match(f.written[0], /^[^\n]*\n$/, 'one line, ended by a line feed');
  assert.equal(JSON.parse(f.written[0]).result.params.text, 'a\nb\r\nc');
});

test('send never throws on a dead peer or an unencodable value', () => {
  const dead = createChannel('d', () => {
    throw new Error('EPIPE');
  });
  assert.equal(dead.send({ event: 'x', data: {} }), false);
  const ok = createChannel('o', () => {});
  const cyclic = {};
  cyclic.self = cyclic;
  assert.equal(ok.send(cyclic), false);
  assert.equal(ok.send({ big: 1n }), false);
});

test('line splitting on bytes: any cut, multi-byte characters, partial last line', () => {
  const text = 'añ€😀\r\nsegunda\n\nultima';
  const bytes = Buffer.from(text, 'utf8');
  for (let cut = 0; cut <= bytes.length; cut++) {
    const lines = [];
    const s = new LineSplitter((l) => lines.push(l));
    s.push(bytes.subarray(0, cut));
    s.push(bytes.subarray(cut));
    s.end();
    assert.deepEqual(lines, ['añ€😀\r', 'segunda', '', 'ultima'], `cut at byte ${cut}`);
  }
  const single = [];
  const s = new LineSplitter((l) => single.push(l));
  for (const b of bytes) s.push(Buffer.from([b]));
  assert.deepEqual(single, ['añ€😀\r', 'segunda', ''], 'byte by byte, last line kept back until end');
});

test('an oversized line is dropped whole and reported once; the next line is read', () => {
  const lines = [];
  let overflows = 0;
  const s = new LineSplitter((l) => lines.push(l), { maxLine: 8, onOverflow: () => overflows++ });
  s.push('ok\n0123');
  s.push('456789');
  s.push('abcdef');
  s.push('gh\nafter\n0123456789abc\nend\n');
  assert.deepEqual(lines, ['ok', 'after', 'end']);
  assert.equal(overflows, 2);
});
