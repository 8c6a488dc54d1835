'use strict';
// Search across the transcripts of this node's local targets: case-insensitive, bounded in time
// and in results, newest sessions first. Snippets travel as plain text in three parts (before,
// match, after) so that the client marks the match itself and never renders text from here as markup.
//
//   await searchTranscripts(node, { query: 'deploy', limit: 50, timeMs: 3000 })
//   -> { query, results: [{ node, sessionId, key, title, updatedAt, matches: [{ event, occ, kind, ts,
//        before, match, after }] }], truncated, skipped: [target ids not searched] }
//
// `event` is the match's index among the session's history events ("sessions.history"), `occ` the
// occurrence within that event's text, so a client can scroll a drawn transcript to it.

const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { isSafeSessionId, transcriptPath, stepsToHistory } = require('../daemon/nodes/transcripts');

const DEFAULT_LIMIT = 50;
const MAX_LIMIT = 500;
const DEFAULT_TIME_MS = 3000;
const MAX_TIME_MS = 20000;
const MAX_QUERY = 200;
const PER_SESSION = 5;
const CONTEXT_CHARS = 60;
// Files read between two turns of the event loop. Synchronous reads of small files cost a fraction
// of what the thread pool's round trips cost; a batch stays in the low milliseconds.
const BATCH = 32;

const clamp = (v, dflt, max) => (Number.isFinite(v) && v > 0 ? Math.min(Math.floor(v), max) : dflt);

/** Whether a match in the decoded text must show in the file's raw JSON text too: true when the
 *  query holds no quote, backslash or control character and the file uses neither of the two
 *  escapes that could spell any other character (\\u and \\/). Most files then skip parsing. */
const rawCheckHolds = (query, text) =>
  !/["\\]/.test(query) && ![...query].some((c) => c < ' ') && !text.includes('\\u') && !text.includes('\\/');

function escapeRe(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** Snippet parts around [at, at+len) of `text`, cut at word breaks and on one line. */
function snippet(text, at, len) {
  let from = Math.max(0, at - CONTEXT_CHARS);
  let to = Math.min(text.length, at + len + CONTEXT_CHARS);
  if (from > 0) {
    const sp = text.indexOf(' ', from);
    if (sp !== -1 && sp < at) from = sp + 1;
  }
  if (to < text.length) {
    const sp = text.lastIndexOf(' ', to);
    if (sp > at + len) to = sp;
  }
  const flat = (s) => s.replace(/\s+/g, ' ');
  return {
    before: (from > 0 ? '…' : '') + flat(text.slice(from, at)),
    match: text.slice(at, at + len),
    after: flat(text.slice(at + len, to)) + (to < text.length ? '…' : ''),
  };
}

/** Matches of `re` in a transcript's history events, at most `max`. */
function matchEvents(events, re, max) {
  const out = [];
  for (let i = 0; i < events.length && out.length < max; i++) {
    const ev = events[i];
    const text = typeof ev.text === 'string' ? ev.text : '';
    re.lastIndex = 0;
    let occ = 0;
    for (let m = re.exec(text); m && out.length < max; m = re.exec(text)) {
      out.push({ event: i, occ, kind: ev.kind, ts: ev.ts ?? null, ...snippet(text, m.index, m[0].length) });
      occ++;
    }
  }
  return out;
}

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

/** Transcript files of a directory, newest first: [{ sessionId, file, mtimeMs }]. */
async function listTranscripts(dir) {
  let names;
  try {
    names = await fsp.readdir(dir);
  } catch {
    return [];
  }
  const out = [];
  for (const name of names) {
    if (!name.endsWith('.json')) continue;
    const sessionId = name.slice(0, -5);
    if (!isSafeSessionId(sessionId)) continue;
    const file = path.join(dir, name);
    try {
      const st = fs.statSync(file);
      if (st.isFile()) out.push({ sessionId, file, mtimeMs: st.mtimeMs });
    } catch {
      // removed meanwhile
    }
  }
  return out.sort((a, b) => b.mtimeMs - a.mtimeMs);
}

/** Searches the local targets' transcripts. Never fails for an unreadable or broken file: it is
 *  skipped. An empty query finds nothing. */
async function searchTranscripts(node, params = {}) {
  const query = typeof params.query === 'string' ? params.query.trim().slice(0, MAX_QUERY) : '';
  const limit = clamp(params.limit, DEFAULT_LIMIT, MAX_LIMIT);
  const deadline = Date.now() + clamp(params.timeMs, DEFAULT_TIME_MS, MAX_TIME_MS);
  const answer = { query, results: [], truncated: false, skipped: [] };
  if (query === '') return answer;
  const re = new RegExp(escapeRe(query), 'gi');
  const raw = new RegExp(escapeRe(query), 'i');

  const files = [];
  for (const target of node.targets) {
    if (target.transport !== 'local') {
      answer.skipped.push(target.id);
      continue;
    }
    const dir = path.dirname(transcriptPath(target, 'x'));
    for (const f of await listTranscripts(dir)) files.push({ ...f, target });
  }
  // Newest first across targets, so that a search cut short by its bounds keeps the recent ones.
  files.sort((a, b) => b.mtimeMs - a.mtimeMs);

  let found = 0;
  for (let k = 0; k < files.length; k++) {
    if (found >= limit || (k % BATCH === 0 && Date.now() > deadline)) {
      // Stopped at a bound before every transcript was read.
      answer.truncated = true;
      break;
    }
    // Between batches the other channels' requests get their turn.
    if (k > 0 && k % BATCH === 0) await new Promise((resolve) => setImmediate(resolve));
    const text = readText(files[k].file);
    if (text === null || (rawCheckHolds(query, text) && !raw.test(text))) continue;
    let doc;
    try {
      doc = JSON.parse(text);
    } catch {
      continue;
    }
    const room = limit - found;
    let matches = matchEvents(stepsToHistory(doc), re, Math.min(PER_SESSION, room + 1));
    if (matches.length === 0) continue;
    if (matches.length > room) {
      matches = matches.slice(0, room);
      answer.truncated = true;
    }
    const { target, sessionId, mtimeMs } = files[k];
    const key = `${target.id}~${sessionId}`;
    const entry = node.sessions.get(key);
    const title = (entry && entry.title) || (doc && typeof doc.title === 'string' ? doc.title : '');
    found += matches.length;
    answer.results.push({
      node: target.id,
      sessionId,
      key,
      title,
      cwd: (entry && entry.cwd !== '/' && entry.cwd) || (doc && typeof doc.cwd === 'string' ? doc.cwd : ''),
      updatedAt: new Date(mtimeMs).toISOString(),
      matches,
    });
  }
  return answer;
}

module.exports = { searchTranscripts, snippet, matchEvents, DEFAULT_LIMIT, PER_SESSION };
