'use strict';
// The agent's global instructions file, holding the node's own rules plus at most one global block
// that the client copies into every node. Each half is replaced without touching the other.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { writeFileAtomic } = require('../shared/atomic-file');

const START = '<!-- QVN:GLOBAL-START -->';
const END = '<!-- QVN:GLOBAL-END -->';
// Hand-edited files drift from the canonical markers (missing or extra blanks), so accept any
// spacing inside the comment. Not global: only the first block counts.
const BLOCK = /<!--\s*QVN:GLOBAL-START\s*-->([\s\S]*?)<!--\s*QVN:GLOBAL-END\s*-->/;
const BLOCKS = new RegExp(BLOCK.source, 'g');
const MARKERS = /<!--\s*QVN:GLOBAL-(?:START|END)\s*-->/g;

/**
 * `text` with every global block and every loose marker removed, so that it can never open, close
 * or forge the global block wherever it lands. Removing one marker can join the text around it into
 * another, so this repeats until none is left; each round shortens the text, which bounds it.
 */
function withoutMarkers(text) {
  let out = text.replace(BLOCKS, '');
  for (let before = null; before !== out;) {
    before = out;
    out = out.replace(MARKERS, '');
  }
  return out;
}

const collapse = (s) => s.replace(/\n{3,}/g, '\n\n');
const blockText = (g) => `${START}\n${g}\n${END}\n`;

/** Default rules path: the agent's global instructions under the user's home. */
function defaultRulesPath() {
  return path.join(os.homedir(), '.config', 'devin', 'AGENTS.md');
}

/** Splits file content into {global: text or null, node: text}. */
function splitRules(content) {
  const text = String(content ?? '');
  const m = BLOCK.exec(text);
  if (!m) return { global: null, node: text };
  const rest = text.slice(0, m.index) + text.slice(m.index + m[0].length);
  return { global: m[1].trim(), node: collapse(rest).trimEnd() + '\n' };
}

/** New content with the node's own text replaced and the global block kept at the end. */
function spliceNode(content, nodeText) {
  const { global } = splitRules(content);
  const cleaned = withoutMarkers(String(nodeText ?? '')).trimEnd();
  let out = cleaned ? cleaned + '\n' : '';
  if (global !== null) out += '\n' + blockText(global);
  return out;
}

/** New content with the global block replaced; a blank text removes the block. */
function spliceGlobal(content, globalText) {
  const rest = collapse(String(content ?? '').replace(BLOCK, '')).trimEnd();
  // A marker inside the global text would end the block early and spill the rest into node text.
  const g = withoutMarkers(String(globalText ?? '')).trim();
  if (!g) return rest ? rest + '\n' : '';
  return (rest ? rest + '\n\n' : '') + blockText(g);
}

/** The file's content, or an empty text when it cannot be read. */
function rulesRead(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

/**
 * The content a splice must start from. Unlike rulesRead, only a missing file counts as empty:
 * splicing over an unreadable or non-UTF-8 file would write back less than it holds.
 */
function rulesReadForChange(file) {
  let buf;
  try {
    buf = fs.readFileSync(file);
  } catch (err) {
    if (err.code === 'ENOENT') return '';
    throw err;
  }
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(buf);
  } catch {
    throw new Error(`${file}: el archivo no es UTF-8 válido, no se modifica`);
  }
}

/**
 * Writes the whole new content, creating the directory. A failed write leaves the old content in
 * place; a symlinked rules file (dotfile setups) is followed so the link survives.
 */
function rulesWrite(file, content) {
  let dest = file;
  try {
    dest = fs.realpathSync(file);
  } catch {
    /* not there yet */
  }
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  let mode = 0o644;
  try {
    mode = fs.statSync(dest).mode & 0o7777;
  } catch {
    /* new file */
  }
  writeFileAtomic(dest, content, { mode });
}

module.exports = {
  START,
  END,
  defaultRulesPath,
  splitRules,
  spliceNode,
  spliceGlobal,
  rulesRead,
  rulesReadForChange,
  rulesWrite,
};
