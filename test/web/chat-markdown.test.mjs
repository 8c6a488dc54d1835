import test from 'node:test';
import assert from 'node:assert/strict';
import { mdRender, mdStableCut } from '../../web/app/markdown.js';
import { looksLikeDiff, lineDiffOps, diffLineClass, LINE_DIFF_MAX_CELLS } from '../../web/app/diff.js';

const box = (code) =>
  '<div class="copybox"><button class="copybtn" type="button">copiar</button><pre class="mdcode"><code>' +
  code +
  '</code></pre></div>';

test('mdRender: the subset, literal text and escaping', () => {
  const cases = [
    [undefined, ''],
    ['', ''],
    ['a\nb', 'a<br>b'],
    ['**bold** and *single* and `co*de`', '<strong>bold</strong> and *single* and <code>co*de</code>'],
    ['# title\n- item\n[l](http://x) _e_', '# title<br>- item<br>[l](http://x) _e_'],
    ['<script>alert(1)</script> & "q" \'a\'', '&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;q&quot; &#39;a&#39;'],
    ['``', '``'],
    ['`a\nb`', '`a<br>b`'],
    ['** x\ny **', '** x<br>y **'],
    // Closed fence: info dropped, one trailing line feed removed, content escaped and kept literal.
    [
      'x\n```js\nlet a = "<b>";\n**not bold**\n```\ny',
      'x<br>' + box('let a = &quot;&lt;b&gt;&quot;;\n**not bold**') + '<br>y',
    ],
    ['```\n\n\n```', box('\n')],
    // Unclosed fence (still streaming): the rest is the code so far, without the fence line.
    ['see\n```py\nprint(1)\n', 'see<br>' + box('print(1)\n')],
    ['```py', box('')],
    ['a\n```\n1\n```\nb\n```\n2', 'a<br>' + box('1') + '<br>b<br>' + box('2')],
    // A forged placeholder in the source is not a placeholder.
    ['\u00000\u0000 ```\nz\n```', '0 ' + box('z')],
    ['`<img src=x onerror=alert(1)>`', '<code>&lt;img src=x onerror=alert(1)&gt;</code>'],
  ];
  for (const [src, html] of cases) assert.equal(mdRender(src), html, JSON.stringify(src));
});

test('mdRender: an unclosed fence renders the partial code, the closed text one block', () => {
  const partial = 'code:\n```sh\nls -la\n';
  assert.equal(mdRender(partial), 'code:<br>' + box('ls -la\n'));
  assert.equal(mdRender(partial + '```'), 'code:<br>' + box('ls -la'));
});

test('mdStableCut: the stable prefix and the rest render like the whole', () => {
  const pieces = [
    'word ',
    'two words ',
    '**b',
    'old** ',
    '`co',
    'de` ',
    '\n',
    '```js\n',
    'x = 1\n',
    '```',
    '\n',
    '*',
    ' ',
    '`',
    'a*b ',
    '<i>',
    '"\'&',
  ];
  let seed = 7;
  const rnd = (n) => (seed = (seed * 1103515245 + 12345) % 2147483648) % n;
  for (let round = 0; round < 400; round++) {
    let text = '';
    const len = 1 + rnd(40);
    for (let i = 0; i < len; i++) text += pieces[rnd(pieces.length)];
    // Every prefix of a stream: the cut must hold however the text continues.
    for (let end = 1; end <= text.length; end += 1 + rnd(5)) {
      const seen = text.slice(0, end);
      const cut = mdStableCut(seen);
      assert.ok(cut >= 0 && cut <= seen.length);
      if (!cut) continue;
      assert.equal(
        mdRender(text.slice(0, cut)) + mdRender(text.slice(cut)),
        mdRender(text),
        JSON.stringify({ text, cut }),
      );
      const lineCut = mdStableCut(seen, 0, { linesOnly: true });
      if (lineCut) {
        assert.ok(
          seen[lineCut - 1] === '\n' || seen.slice(0, lineCut).endsWith('```'),
          JSON.stringify({ seen, lineCut }),
        );
        assert.equal(mdRender(text.slice(0, lineCut)) + mdRender(text.slice(lineCut)), mdRender(text));
      }
    }
  }
  assert.equal(mdStableCut('short text', 100), 0, 'below the minimum length nothing is cut');
  assert.equal(mdStableCut('one two three'), 'one two '.length);
  assert.equal(mdStableCut('a `b c'), 0, 'an open inline code keeps the whole line open');
  assert.equal(mdStableCut('one two\nthree four', 0, { linesOnly: true }), 'one two\n'.length);
  assert.equal(mdStableCut('x\n```\ncode\nmore', 0, { linesOnly: true }), 2, 'never inside an open code block');
});

test('looksLikeDiff', () => {
  const cases = [
    ['+a\n+b\n-c', false],
    ['+a\n+b\n-c\n-d', true],
    ['+++ x\n--- y\nzz', false], // three signs do not count as lines
    ['+++ b/file.txt\n', true],
    ['diff --git a/x b/x', true],
    ['ctx\n@@ -1,2 +1,2 @@', true],
    ['@@ -x @@ nothing', false],
    ['index 0123abc..', true],
    ['index 01ab..', false],
    ['+1\n+2\n-3', false],
    ['diff --gi', false], // nine characters: never a diff
    [undefined, false],
  ];
  for (const [text, want] of cases) assert.equal(looksLikeDiff(text), want, JSON.stringify(text));
});

test('diff line classes', () => {
  const cases = [
    ['+x', 'dadd'],
    ['-x', 'ddel'],
    ['+++ b/x', 'dmeta'],
    ['--- a/x', 'dmeta'],
    ['@@ -1 +1 @@', 'dmeta'],
    ['diff --git', 'dmeta'],
    ['index 1', 'dmeta'],
    ['Binary files', 'dmeta'],
    ['=== x', 'dmeta'],
    [' ctx', 'dctx'],
    ['', 'dctx'],
  ];
  for (const [line, cls] of cases) assert.equal(diffLineClass(line), cls, line);
});

test('lineDiffOps', () => {
  const f = (ops) => ops.map((o) => ({ ctx: ' ', del: '-', add: '+' })[o.op] + o.line).join('|');
  const cases = [
    ['', '', ''],
    ['', 'a\nb', '+a|+b'],
    ['a\nb', '', '-a|-b'],
    ['a\nb\nc', 'a\nx\nc', ' a|-b|+x| c'],
    ['x', 'y', '-x|+y'], // ties: deletion first
    ['a\nb', 'b\na', '-a| b|+a'],
    ['a\nb\nc\nd', 'a\nc\nd\ne', ' a|-b| c| d|+e'],
  ];
  for (const [a, b, want] of cases) assert.equal(f(lineDiffOps(a, b)), want, JSON.stringify([a, b]));
  // 600 × 600 lines (360000 cells) is over the bound: unaligned blocks.
  const a = Array.from({ length: 600 }, (_, i) => 'l' + i).join('\n');
  const b = Array.from({ length: 600 }, (_, i) => (i === 3 ? 'changed' : 'l' + i)).join('\n');
  assert.ok(600 * 600 > LINE_DIFF_MAX_CELLS);
  const ops = lineDiffOps(a, b);
  assert.equal(ops.length, 1200);
  assert.ok(ops.slice(0, 600).every((o) => o.op === 'del') && ops.slice(600).every((o) => o.op === 'add'));
  // 500 × 500 is within: aligned.
  const a5 = a.split('\n').slice(0, 500).join('\n');
  const b5 = b.split('\n').slice(0, 500).join('\n');
  assert.equal(lineDiffOps(a5, b5).filter((o) => o.op !== 'ctx').length, 2);
});
