// The small markdown subset of agent text: fenced code blocks (closed or still streaming),
// inline code, bold and line breaks. Everything else stays literal, and every character of the
// source is HTML-escaped before any element is made, so agent text can never become markup.
import { esc } from './util.js';

const FENCE = '```';
const CLOSED_FENCE = /```[^\n]*\n([\s\S]*?)```/g;
const INLINE_CODE = /`([^`\n]+)`/g;
const BOLD = /\*\*([^*\n]+)\*\*/g;

function codeBox(text) {
  return (
    '<div class="copybox"><button class="copybtn" type="button">copiar</button>' +
    '<pre class="mdcode"><code>' +
    esc(text) +
    '</code></pre></div>'
  );
}

/** Markdown subset to HTML; a missing text gives "". */
export function mdRender(text) {
  // NUL marks the code block placeholders; the source may not forge one.
  let src = text === null || text === undefined ? '' : String(text).replace(/\0/g, '');
  const blocks = [];
  src = src.replace(CLOSED_FENCE, (_, body) => {
    blocks.push(body.endsWith('\n') ? body.slice(0, -1) : body);
    return '\0' + (blocks.length - 1) + '\0';
  });
  const open = src.indexOf(FENCE);
  if (open >= 0) {
    const nl = src.indexOf('\n', open);
    blocks.push(nl < 0 ? '' : src.slice(nl + 1));
    src = src.slice(0, open) + '\0' + (blocks.length - 1) + '\0';
  }
  return esc(src)
    .replace(INLINE_CODE, '<code>$1</code>')
    .replace(BOLD, '<strong>$1</strong>')
    .replace(/\n/g, '<br>')
    .replace(/\0(\d+)\0/g, (_, i) => codeBox(blocks[Number(i)]));
}

function endOfLastMatch(re, text) {
  let end = 0;
  re.lastIndex = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) end = m.index + m[0].length;
  re.lastIndex = 0;
  return end;
}

/** True when the inline rules cannot pair anything of `line` with text that follows it. */
function inlineSettled(line) {
  if (line.slice(endOfLastMatch(INLINE_CODE, line)).includes('`')) return false;
  const coded = line.replace(INLINE_CODE, '<code>$1</code>');
  return !coded.slice(endOfLastMatch(BOLD, coded)).includes('*');
}

/**
 * Length of the longest prefix of `text` (at least `min` characters long, else 0) that renders
 * the same on its own as inside the whole text, so that mdRender(text) equals
 * mdRender(prefix) + mdRender(rest). Streaming uses it to draw only the part still growing.
 * With `linesOnly` the prefix ends at a line feed or right after a code block, so that it can
 * also be drawn as a block of its own without changing how the text looks.
 */
export function mdStableCut(text, min = 0, { linesOnly = false } = {}) {
  const src = String(text || '');
  if (src.length < min) return 0;
  const closed = [];
  CLOSED_FENCE.lastIndex = 0;
  for (let m = CLOSED_FENCE.exec(src); m; m = CLOSED_FENCE.exec(src)) closed.push([m.index, m.index + m[0].length]);
  CLOSED_FENCE.lastIndex = 0;
  const closedEnd = closed.length ? closed[closed.length - 1][1] : 0;
  const fence = src.indexOf(FENCE, closedEnd);
  let limit = fence < 0 ? src.length : fence;
  // A fence that may still be completing ("``" at the very end) must stay in the open part.
  if (fence < 0 && src.endsWith('`')) limit = src.length - (src.endsWith('``') ? 2 : 1);
  const cuts = [];
  const space = linesOnly ? -1 : src.lastIndexOf(' ', limit - 1);
  if (space >= closedEnd) cuts.push(space + 1);
  const nl = src.lastIndexOf('\n', limit - 1);
  if (nl >= closedEnd) cuts.push(nl + 1);
  if (closedEnd > 0 && closedEnd <= limit) cuts.push(closedEnd);
  for (const p of cuts.sort((a, b) => b - a)) {
    if (p < min) continue;
    if (inlineSettled(inlineLineBefore(src, p, closed))) return p;
  }
  return 0;
}

/** The text the inline rules see on the line that ends at `p`: closed blocks count as one mark. */
function inlineLineBefore(src, p, closed) {
  let out = '';
  let end = p;
  for (let k = closed.length - 1; k >= -1; k--) {
    const [from, to] = k >= 0 ? closed[k] : [0, 0];
    if (to > end) continue;
    const seg = src.slice(to, end);
    const nl = seg.lastIndexOf('\n');
    if (nl >= 0) return seg.slice(nl + 1) + out;
    out = seg + out;
    if (k < 0) return out;
    out = '\0' + out;
    end = from;
  }
  return out;
}
