// Search across every connected node's transcripts: one request per node in parallel, results
// grouped by node and session (newest first), each match a snippet whose marked part is built as
// text, never as markup from the node. Choosing a match opens its session (a preview when it is not
// live) and scrolls to the match.
import { el, show, isShown } from './dom.js';
import { S, QVN_EMBED } from './state.js';
import { hooks, provide } from './hooks.js';
import { api } from './api.js';
import { displayTitle, isLiveState, relTime, ts } from './util.js';

const MAX_QUERY = 200;
// How long a chosen match waits for its session's content to be drawn before giving up on scrolling.
const SCROLL_WAIT_MS = 20000;

const labelOf = (id) => (QVN_EMBED && globalThis.QVN && globalThis.QVN.nodeLabel ? globalThis.QVN.nodeLabel(id) : id);

/**
 * The answer of "/search" as groups to draw: nodes in the answer's order (those without results and
 * without error left out), each node's sessions newest first.
 */
export function groupResults(answer, label = (id) => id) {
  const nodes = answer && Array.isArray(answer.nodes) ? answer.nodes : [];
  const out = [];
  for (const n of nodes) {
    if (!n || typeof n !== 'object') continue;
    const sessions = (Array.isArray(n.sessions) ? n.sessions : [])
      .filter((s) => s && typeof s.id === 'string' && Array.isArray(s.matches) && s.matches.length)
      .slice()
      .sort((a, b) => ts(b.updatedAt) - ts(a.updatedAt));
    if (!sessions.length && n.ok !== false) continue;
    out.push({
      node: n.node,
      label: label(n.node) || n.node,
      error: n.ok === false ? String(n.error || 'sin respuesta') : '',
      truncated: !!n.truncated,
      sessions,
    });
  }
  return out;
}

/** A snippet as elements: the text before, the match in a mark, the text after (all as text). */
export function snippetEl(m) {
  const text = (v) => (typeof v === 'string' ? v : '');
  return el(
    'span',
    { className: 'sr-snip' },
    text(m.before),
    el('mark', { className: 'sr-mark', text: text(m.match) }),
    text(m.after),
  );
}

let wrap = null;
let input = null;
let status = null;
let list = null;
let prevFocus = null;
let gen = 0;
// Each result row's match (its history event and occurrence), for scrolling once it is opened.
const matchOf = new WeakMap();

function build() {
  if (wrap) return;
  input = el('input', {
    className: 'palin sr-in',
    attrs: {
      placeholder: 'buscar en todos los transcripts…',
      'aria-label': 'buscar en todos los transcripts',
      autocomplete: 'off',
      spellcheck: 'false',
      maxlength: String(MAX_QUERY),
    },
  });
  status = el('div', { className: 'sr-status', attrs: { 'aria-live': 'polite' } });
  list = el('div', { className: 'sr-list', attrs: { role: 'listbox', 'aria-label': 'coincidencias' } });
  const dialog = el(
    'div',
    {
      className: 'palette srpanel',
      attrs: { role: 'dialog', 'aria-modal': 'true', 'aria-label': 'buscar en transcripts' },
    },
    input,
    status,
    list,
    el('div', { className: 'palfoot', text: 'Enter buscar · ↑↓ elegir · Enter abrir · Esc cerrar' }),
  );
  wrap = el('div', { className: 'palwrap srwrap hidden' }, dialog);
  input.addEventListener('keydown', onKey);
  list.addEventListener('keydown', onKey);
  list.addEventListener('click', (e) => {
    const hit = e.target instanceof Element ? e.target.closest('.sr-hit') : null;
    if (hit) choose(hit);
  });
  wrap.addEventListener('pointerdown', (e) => {
    if (!dialog.contains(e.target)) closeSearch();
  });
  document.body.append(wrap);
}

const hits = () => (list ? Array.from(list.querySelectorAll('.sr-hit')) : []);

function select(i) {
  const all = hits();
  all.forEach((h, j) => {
    h.classList.toggle('sel', j === i);
    h.setAttribute('aria-selected', String(j === i));
  });
  if (all[i]) all[i].scrollIntoView({ block: 'nearest' });
}

function onKey(e) {
  const all = hits();
  const at = all.findIndex((h) => h.classList.contains('sel'));
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    closeSearch();
  } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    if (!all.length) return;
    select((at + (e.key === 'ArrowDown' ? 1 : -1) + all.length) % all.length);
  } else if (e.key === 'Enter') {
    e.preventDefault();
    // Enter in the box searches unless a match was picked with the arrows since.
    if (e.target === input && (at < 0 || input.dataset.searched !== input.value.trim())) runSearch();
    else if (all[at]) choose(all[at]);
  }
}

function sessionHead(s) {
  const rec = S.sessions.find((x) => x && x.id === s.id);
  const title = rec ? displayTitle(rec, s.id) : s.title || s.sessionId || s.id;
  const head = el('div', { className: 'sr-sess' }, el('span', { className: 'sr-title', text: title }));
  const cwd = (rec && rec.cwd) || s.cwd;
  if (cwd) head.append(el('span', { className: 'sr-cwd', text: cwd }));
  if (s.updatedAt) head.append(el('span', { className: 'sr-when', text: relTime(ts(s.updatedAt)) }));
  return head;
}

const KIND_ICON = { user: '🧑', agent: '🤖', tool: '⚙' };

function hitRow(s, m) {
  const row = el('div', {
    className: 'sr-hit',
    attrs: { role: 'option', tabindex: '-1', 'aria-selected': 'false', 'data-sid': s.id },
  });
  row.append(
    el('span', { className: 'sr-kind', text: KIND_ICON[m.kind] || '·', attrs: { 'aria-hidden': 'true' } }),
    snippetEl(m),
  );
  matchOf.set(row, m);
  return row;
}

function render(groups, query) {
  let matches = 0;
  let sessions = 0;
  const boxes = groups.map((g) => {
    const box = el('div', { className: 'sr-group', attrs: { 'data-node': g.node } });
    box.append(el('div', { className: 'sr-node', text: g.label }));
    if (g.error) box.append(el('div', { className: 'sr-err', text: 'no respondió: ' + g.error }));
    for (const s of g.sessions) {
      sessions++;
      box.append(sessionHead(s));
      for (const m of s.matches) {
        matches++;
        box.append(hitRow(s, m));
      }
    }
    return box;
  });
  list.replaceChildren(...boxes);
  const cut = groups.some((g) => g.truncated) ? ' (hay más: afiná la búsqueda)' : '';
  if (matches) status.textContent = `${matches} coincidencia(s) de «${query}» en ${sessions} sesión(es)${cut}`;
  else if (groups.some((g) => g.error)) status.textContent = 'sin coincidencias en los nodos que respondieron';
  else status.textContent = `sin coincidencias de «${query}»`;
  if (matches) select(0);
}

/** Asks every connected node and draws the grouped answer; a newer search wins. */
export async function runSearch() {
  const query = input.value.trim();
  input.dataset.searched = query;
  if (!query) {
    list.replaceChildren();
    status.textContent = 'escribí algo para buscar';
    return;
  }
  const mine = ++gen;
  status.textContent = 'buscando «' + query + '» en los nodos…';
  list.replaceChildren();
  let answer;
  try {
    answer = await api('/search', { method: 'POST', body: { query } });
  } catch (e) {
    if (mine === gen) status.textContent = 'no se pudo buscar: ' + (e && e.message ? e.message : String(e));
    return;
  }
  if (mine !== gen || !wrap || !isShown(wrap)) return;
  render(groupResults(answer, labelOf), query);
}

export function openSearch(query) {
  build();
  hooks.closePalette();
  prevFocus = document.activeElement;
  show(wrap, true);
  input.value = typeof query === 'string' ? query.slice(0, MAX_QUERY) : '';
  list.replaceChildren();
  status.textContent = input.value ? '' : 'escribí algo y Enter';
  input.focus();
  if (input.value.trim()) runSearch();
}

export function closeSearch() {
  if (!wrap || !isShown(wrap)) return;
  show(wrap, false);
  gen++;
  const prev = prevFocus;
  prevFocus = null;
  if (prev && prev !== document.body && document.contains(prev) && typeof prev.focus === 'function') prev.focus();
}

export const searchOpen = () => !!wrap && isShown(wrap);

function choose(row) {
  const id = row.dataset.sid;
  const m = matchOf.get(row) || {};
  const query = input.dataset.searched || input.value.trim();
  closeSearch();
  const rec = S.sessions.find((x) => x && x.id === id);
  if (S.tabs.has(id)) hooks.activate(id);
  else if (rec && isLiveState(rec)) hooks.openSess(id, { focus: true });
  else hooks.openPreview(id);
  scrollToMatch(id, m, query);
}

const norm = (s) =>
  String(s || '')
    .replace(/\s+/g, ' ')
    .trim()
    .toLowerCase();
// Items of a chat view by the kind of history event they draw.
const KIND_ITEMS = { user: '.msg.user', agent: '.msg.agent', tool: '.pvtool, .toolcard, .toolgroup' };

/** The find highlight that stands for match `m` in a drawn view, or null. */
export function pickHit(view, m) {
  const all = (view.hits || []).filter((h) => h.isConnected);
  if (!all.length) return null;
  let item = null;
  if (view.live === false && Number.isInteger(m.event)) {
    // A preview draws one item per history event, in order: the event index names the item.
    item = view.msgs.querySelectorAll('.msg, .pvtool')[m.event] || null;
  }
  if (!item) {
    // A live view draws updates, not history events: the first item of the match's kind whose text
    // holds the whole snippet.
    const needle = norm(
      String(m.before || '').replace(/^…/, '') + (m.match || '') + String(m.after || '').replace(/…$/, ''),
    );
    const kinds = KIND_ITEMS[m.kind] || '.msg, .pvtool, .toolcard, .toolgroup';
    item = Array.from(view.msgs.querySelectorAll(kinds)).find((it) => norm(it.textContent).includes(needle)) || null;
  }
  const inItem = item ? all.filter((h) => item.contains(h)) : [];
  if (!inItem.length) return all[0];
  const occ = Number.isInteger(m.occ) ? m.occ : 0;
  return inItem[Math.min(occ, inItem.length - 1)];
}

function scrollToMatch(id, m, query) {
  const until = Date.now() + SCROLL_WAIT_MS;
  const tick = () => {
    const view = S.tabs.get(id);
    const items = view && view.msgs ? view.msgs.querySelector('.msg, .pvtool') : null;
    // A drawing still pending for the next frame (the preview's own scroll to the bottom among it)
    // would undo this scroll: wait for it.
    if (!view || view.loading || view.chunking || view.frameT || !items) {
      if (Date.now() < until) setTimeout(tick, 60);
      return;
    }
    const parts = view.findParts || {};
    if (!parts.input) return;
    parts.input.value = query;
    hooks.findOpen(view);
    const hit = pickHit(view, m);
    if (!hit) return;
    const bubble = hit.closest('.msg.clamped');
    if (bubble) {
      const more = bubble.querySelector(':scope > .more');
      if (more) more.click();
    }
    view.hitIdx = view.hits.indexOf(hit);
    view.hits.forEach((h) => h.classList.toggle('cur', h === hit));
    if (parts.count) parts.count.textContent = view.hitIdx + 1 + '/' + view.hits.length;
    view.stick = false;
    hit.scrollIntoView({ block: 'center' });
  };
  setTimeout(tick, 0);
}

provide({
  openSearch,
  startup() {
    // Escape closes the search first, before the document's own layered Escape.
    document.addEventListener(
      'keydown',
      (e) => {
        if (e.key === 'Escape' && searchOpen()) {
          e.preventDefault();
          e.stopPropagation();
          closeSearch();
        }
      },
      true,
    );
  },
});
