'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  splitRules,
  spliceNode,
  spliceGlobal,
  rulesRead,
  rulesReadForChange,
  rulesWrite,
} = require('../../daemon/rules/rules-file.js');

const S = '<!-- QVN:GLOBAL-START -->';
const E = '<!-- QVN:GLOBAL-END -->';
const block = (g) => `${S}\n${g}\n${E}\n`;

test('splitRules separates the first global block from the node text', () => {
  const cases = [
    ['empty file', '', { global: null, node: '' }],
    ['no block keeps the content whole', 'a\n\n\n\nb  \n', { global: null, node: 'a\n\n\n\nb  \n' }],
    ['block only', block('g'), { global: 'g', node: '\n' }],
    [
      'text around the block',
      `pre\n\n${block('  g1\n g2 ')}\n\n\npost\n`,
      { global: 'g1\n g2', node: 'pre\n\npost\n' },
    ],
    ['loose markers', 'x\n<!--QVN:GLOBAL-START-->\ng\n<!--   QVN:GLOBAL-END\t-->\n', { global: 'g', node: 'x\n' }],
    ['only the first block counts', `${block('one')}${block('two')}`, { global: 'one', node: `\n${S}\ntwo\n${E}\n` }],
    ['start marker without end is text', `${S}\nabc\n`, { global: null, node: `${S}\nabc\n` }],
  ];
  for (const [name, content, want] of cases) assert.deepEqual(splitRules(content), want, name);
});

test('spliceNode and spliceGlobal replace one half and keep the other', () => {
  const cases = [
    ['global into empty file', spliceGlobal('', 'g'), block('g')],
    ['global after text', spliceGlobal('a\n', 'g'), `a\n\n${block('g')}`],
    ['blank global removes the block', spliceGlobal(`a\n\n${block('g')}`, ' \n '), 'a\n'],
    ['blank global on block-only file', spliceGlobal(block('g'), ''), ''],
    ['global replaces old one, trimmed', spliceGlobal(`a\n\n${block('old')}`, '\n new \n'), `a\n\n${block('new')}`],
    ['node text keeps the block after an empty line', spliceNode(`a\n\n${block('g')}`, 'b'), `b\n\n${block('g')}`],
    ['empty node text with a block', spliceNode(`a\n\n${block('g')}`, ''), `\n${block('g')}`],
    ['node text without any block', spliceNode('old\n', 'new  \n\n'), 'new\n'],
    ['empty node text, no block', spliceNode('old\n', ''), ''],
    ['pasted block is dropped from node text', spliceNode(block('g'), `b\n${block('pasted')}`), `b\n\n${block('g')}`],
    [
      'loose markers rewritten canonically',
      spliceNode('<!--QVN:GLOBAL-START-->g<!--QVN:GLOBAL-END-->', 'b'),
      `b\n\n${block('g')}`,
    ],
    [
      'text after the block moves before it',
      spliceNode(`pre\n${block('g')}post\n`, splitRules(`pre\n${block('g')}post\n`).node),
      `pre\n\npost\n\n${block('g')}`,
    ],
  ];
  for (const [name, got, want] of cases) assert.equal(got, want, name);
});

test('node text can never forge, open or alter the global block', () => {
  const hostile = [
    ['a whole block', `evil\n${block('forged')}`],
    ['two blocks', `${block('one')}${block('two')}`],
    ['a start marker alone', `evil\n${S}\nstolen`],
    ['an end marker alone', `${E}\nafter`],
    ['loose spacing', '<!--QVN:GLOBAL-START-->x<!--\tQVN:GLOBAL-END  -->'],
    ['a marker rebuilt by removing another', `<!-- QVN:GLOBAL-<!-- QVN:GLOBAL-END -->START -->\ntail`],
  ];
  for (const [name, text] of hostile) {
    for (const global of [null, 'the real one']) {
      const base = global === null ? 'old\n' : `old\n\n${block(global)}`;
      const out = spliceNode(base, text);
      assert.equal(splitRules(out).global, global, `${name}, global ${global}`);
      assert.equal(
        splitRules(spliceNode(out, splitRules(out).node)).global,
        global,
        `${name}, global ${global}: and after a round trip`,
      );
    }
  }
  const g = splitRules(spliceGlobal('n\n', `uno ${E} dos ${S} tres`));
  assert.deepEqual(
    g,
    { global: 'uno  dos  tres', node: 'n\n' },
    'markers inside the global text cannot split the block',
  );
});

test('rules file reads, writes and refuses to splice over what it cannot read', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-rules-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'deep', 'er', 'AGENTS.md');

  assert.equal(rulesRead(file), '', 'missing file reads as empty');
  assert.equal(rulesReadForChange(file), '', 'missing file is an empty base for a change');
  rulesWrite(file, 'hola\n');
  assert.equal(fs.readFileSync(file, 'utf8'), 'hola\n', 'write creates the directories');
  assert.deepEqual(fs.readdirSync(path.dirname(file)), ['AGENTS.md'], 'no temporary file left behind');

  const real = path.join(dir, 'real.md');
  fs.writeFileSync(real, 'x');
  const link = path.join(dir, 'link.md');
  fs.symlinkSync(real, link);
  rulesWrite(link, 'y');
  assert.ok(fs.lstatSync(link).isSymbolicLink(), 'a symlinked rules file stays a link');
  assert.equal(fs.readFileSync(real, 'utf8'), 'y', 'write goes through the link');

  const latin1 = path.join(dir, 'latin1.md');
  fs.writeFileSync(latin1, Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a]));
  assert.throws(() => rulesReadForChange(latin1), /UTF-8/, 'non-UTF-8 content is not a base for a splice');

  assert.throws(() => rulesReadForChange(dir), /EISDIR/, 'unreadable path fails with the system message');
  const blocker = path.join(dir, 'blocker');
  fs.writeFileSync(blocker, '');
  assert.throws(
    () => rulesWrite(path.join(blocker, 'AGENTS.md'), 'z'),
    /ENOTDIR|EEXIST/,
    'uncreatable directory fails',
  );
});

test('rules methods over Node RPC keep the other half and never write over an unreadable file', async (t) => {
  const { sessionNode } = require('./support/session-kit');
  const a = await sessionNode(t);
  assert.deepEqual(
    await a.call('rules.get'),
    { node: 'n1', path: a.rulesFile, nodeText: '', global: null },
    'missing file',
  );
  await a.call('rules.set', { text: 'propias' });
  await a.call('rules.applyGlobal', { text: 'globales' });
  assert.equal(fs.readFileSync(a.rulesFile, 'utf8'), `propias\n\n${block('globales')}`);
  await a.call('rules.set', { text: 'otras' });
  assert.deepEqual(await a.call('rules.get'), {
    node: 'n1',
    path: a.rulesFile,
    nodeText: 'otras\n',
    global: 'globales',
  });
  await a.call('rules.applyGlobal', { text: '  ' });
  assert.equal(fs.readFileSync(a.rulesFile, 'utf8'), 'otras\n');

  const latin1 = Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a]);
  fs.writeFileSync(a.rulesFile, latin1);
  await assert.rejects(a.call('rules.applyGlobal', { text: 'g' }), /UTF-8/);
  assert.deepEqual(fs.readFileSync(a.rulesFile), latin1, 'the file keeps its bytes');
});
