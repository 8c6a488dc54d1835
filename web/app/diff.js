// Patch-looking text as coloured lines, and the line diff of a file edit's old and new text.

/** Whether a text looks like a patch. */
export function looksLikeDiff(text) {
  const s = text === null || text === undefined ? '' : String(text);
  if (s.length < 10) return false;
  const lines = s.split('\n');
  let plus = 0;
  let minus = 0;
  for (const l of lines) {
    if (l.startsWith('diff --git ') || /^@@ -\d/.test(l) || /^index [0-9a-fA-F]{6}/.test(l) || /^\+\+\+ [ab/]/.test(l))
      return true;
    if (l.startsWith('+') && !l.startsWith('+++')) plus++;
    else if (l.startsWith('-') && !l.startsWith('---')) minus++;
  }
  return plus >= 2 && minus >= 2;
}

/** Class of one line of a patch. */
export function diffLineClass(line) {
  if (line.startsWith('+') && !line.startsWith('+++')) return 'dadd';
  if (line.startsWith('-') && !line.startsWith('---')) return 'ddel';
  if (/^(@@|diff |index |Binary |\+\+\+|---|===)/.test(line)) return 'dmeta';
  return 'dctx';
}

function lineEl(cls, text) {
  const d = document.createElement('div');
  d.className = cls;
  d.textContent = text === '' ? ' ' : text;
  return d;
}

/** A box (class diffbox) of patch lines. */
export function diffLinesEl(text) {
  const box = document.createElement('div');
  box.className = 'diffbox';
  const s = text === null || text === undefined ? '' : String(text);
  for (const l of s.split('\n')) box.append(lineEl(diffLineClass(l), l));
  return box;
}

/** Above this many table cells the diff gives up aligning lines. */
export const LINE_DIFF_MAX_CELLS = 250000;

const linesOf = (t) => {
  const s = t === null || t === undefined ? '' : String(t);
  return s === '' ? [] : s.split('\n');
};

/** Line diff: a list of { op: "ctx" | "del" | "add", line }; deletions come first at ties. */
export function lineDiffOps(oldText, newText) {
  const a = linesOf(oldText);
  const b = linesOf(newText);
  const n = a.length;
  const m = b.length;
  if (n * m > LINE_DIFF_MAX_CELLS) {
    return a.map((line) => ({ op: 'del', line })).concat(b.map((line) => ({ op: 'add', line })));
  }
  const w = m + 1;
  const t = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      t[i * w + j] = a[i] === b[j] ? t[(i + 1) * w + j + 1] + 1 : Math.max(t[(i + 1) * w + j], t[i * w + j + 1]);
    }
  }
  const ops = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      ops.push({ op: 'ctx', line: a[i] });
      i++;
      j++;
    } else if (t[(i + 1) * w + j] >= t[i * w + j + 1]) {
      ops.push({ op: 'del', line: a[i++] });
    } else {
      ops.push({ op: 'add', line: b[j++] });
    }
  }
  while (i < n) ops.push({ op: 'del', line: a[i++] });
  while (j < m) ops.push({ op: 'add', line: b[j++] });
  return ops;
}

const OP_CLASS = { ctx: 'dctx', del: 'ddel', add: 'dadd' };
const OP_SIGN = { ctx: ' ', del: '-', add: '+' };

/** A box of the line diff between two texts. */
export function lineDiffEl(oldText, newText) {
  const box = document.createElement('div');
  box.className = 'diffbox';
  for (const o of lineDiffOps(oldText, newText)) box.append(lineEl(OP_CLASS[o.op], OP_SIGN[o.op] + ' ' + o.line));
  return box;
}
