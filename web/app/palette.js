// The quick switcher: a fuzzy match over every cached session's title, directory, id, tag and
// note, ranked like the sidebar when scores tie.
import { $, el, show, isShown } from './dom.js';
import { S } from './state.js';
import { hooks, provide } from './hooks.js';
import { displayTitle, stateOf, isLiveState, ts } from './util.js';

export const PAL_MAX = 60;
// Selectable rows: sessions, and the row that searches every node's transcripts.
const ROWS = '.palitem, .palsearch';

/** Subsequence score: 3 per character right after the previous match, 1 further on; −1 if any is missing. */
export function fuzzyScore(query, text) {
  const q = String(query || '').toLowerCase();
  if (!q) return 0;
  const t = String(text || '').toLowerCase();
  let score = 0;
  let pos = -1;
  for (const ch of q) {
    const at = t.indexOf(ch, pos + 1);
    if (at < 0) return -1;
    score += at === pos + 1 ? 3 : 1;
    pos = at + ch.length - 1;
  }
  return score;
}

/** The text a session is searched by: title, directory, id, tag and note. */
export function searchText(s, meta) {
  const m = meta || {};
  return [s.title, s.cwd, s.id, m.tag, m.note].filter((x) => typeof x === 'string' && x.trim() !== '').join(' ');
}

/** Palette rows for `query`: best score first, then the list's priority, then the newest. */
export function palRows(sessions, query, { rank = () => 4, meta = () => null, max = PAL_MAX } = {}) {
  const q = String(query || '').trim();
  const rows = [];
  for (const s of sessions) {
    if (!s || !s.id) continue;
    const score = q ? fuzzyScore(q, searchText(s, meta(s.id))) : 0;
    if (score < 0) continue;
    rows.push({ s, score, rank: rank(s), at: ts(s.updatedAt) });
  }
  rows.sort((a, b) => b.score - a.score || a.rank - b.rank || b.at - a.at);
  return rows.slice(0, max).map((r) => r.s);
}

let wrap = null;
let input = null;
let list = null;

function build() {
  if (wrap) return;
  input = el('input', {
    className: 'palin',
    attrs: {
      id: 'palIn',
      placeholder: 'buscar sesión…',
      autocomplete: 'off',
      'aria-label': 'buscar sesión',
      spellcheck: 'false',
    },
  });
  list = el('div', { className: 'pallist', attrs: { id: 'palList', role: 'listbox' } });
  const dialog = el(
    'div',
    { className: 'palette', attrs: { role: 'dialog', 'aria-modal': 'true', 'aria-label': 'ir a sesión' } },
    input,
    list,
    el('div', { className: 'palfoot', text: '↑↓ navegar · Enter abrir · Esc cerrar' }),
  );
  wrap = el('div', { className: 'palwrap hidden', attrs: { id: 'palWrap' } }, dialog);
  input.addEventListener('input', () => {
    S.palIdx = 0;
    palRender();
  });
  input.addEventListener('keydown', palKey);
  list.addEventListener('click', (e) => {
    const row = e.target instanceof Element ? e.target.closest(ROWS) : null;
    if (row) pick(row);
  });
  list.addEventListener('mousemove', (e) => {
    const row = e.target instanceof Element ? e.target.closest(ROWS) : null;
    if (!row) return;
    const i = Array.prototype.indexOf.call(list.querySelectorAll(ROWS), row);
    if (i >= 0 && i !== S.palIdx) {
      S.palIdx = i;
      palMark(false);
    }
  });
  wrap.addEventListener('pointerdown', (e) => {
    if (!dialog.contains(e.target)) palClose();
  });
  document.body.append(wrap);
}

function metaOf(id) {
  return S.sessMeta.get(id) || null;
}

function row(s, i) {
  const view = S.tabs.get(s.id);
  const m = metaOf(s.id) || {};
  const r = el('div', {
    className: 'palitem' + (i === S.palIdx ? ' sel' : ''),
    attrs: { role: 'option', 'aria-selected': i === S.palIdx, 'data-sid': s.id },
  });
  if (view && view.live === false)
    r.append(el('span', { className: 'pvico', text: '👁', attrs: { 'aria-hidden': 'true' } }));
  else r.append(el('span', { className: 'tdot ' + stateOf(s), attrs: { 'aria-hidden': 'true' } }));
  r.append(el('span', { className: 'pi-t', text: displayTitle(s, s.id) }));
  if (m.pin) r.append(el('span', { className: 'pinico', text: '📌' }));
  if (m.tag) r.append(el('span', { className: 'tagchip', text: m.tag }));
  if (s.cwd) r.append(el('span', { className: 'pi-s', text: s.cwd }));
  const n = S.unread.get(s.id) || 0;
  if (n > 0) r.append(el('span', { className: 'tcount', text: n > 99 ? '99+' : String(n) }));
  return r;
}

/** The last row of a palette with a query: the same words searched in every node's transcripts. */
function searchRow(q, i) {
  const r = el('div', {
    className: 'palsearch' + (i === S.palIdx ? ' sel' : ''),
    attrs: { role: 'option', 'aria-selected': i === S.palIdx, 'data-search': '1' },
  });
  r.append(
    el('span', { className: 'pvico', text: '⌕', attrs: { 'aria-hidden': 'true' } }),
    el('span', { className: 'pi-t', text: 'buscar «' + q + '» en todos los transcripts' }),
  );
  return r;
}

/** Opens a row: its session, or the transcript search for the search row. */
function pick(row) {
  if (row.dataset.search) {
    const q = input.value.trim();
    palClose();
    hooks.openSearch(q);
  } else palChoose(row.dataset.sid);
}

export function palRender() {
  if (!list) return;
  const rows = palRows(S.sessions, input.value, { rank: (s) => hooks.rowRank(s), meta: metaOf });
  const q = input.value.trim();
  const count = rows.length + (q ? 1 : 0);
  if (S.palIdx >= count || S.palIdx < 0) S.palIdx = 0;
  const extra = q ? [searchRow(q, rows.length)] : [];
  if (!rows.length) {
    list.replaceChildren(el('div', { className: 'pal-empty', text: 'sin resultados' }), ...extra);
    return;
  }
  list.replaceChildren(...rows.map(row), ...extra);
}

/** Marks the selected row; `scroll` brings it into view at the nearest edge. */
export function palMark(scroll = true) {
  if (!list) return;
  const items = list.querySelectorAll(ROWS);
  items.forEach((it, i) => {
    it.classList.toggle('sel', i === S.palIdx);
    it.setAttribute('aria-selected', String(i === S.palIdx));
  });
  const cur = items[S.palIdx];
  if (cur && scroll) cur.scrollIntoView({ block: 'nearest' });
}

export function palKey(e) {
  const n = list ? list.querySelectorAll(ROWS).length : 0;
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    if (!n) return;
    S.palIdx = (S.palIdx + (e.key === 'ArrowDown' ? 1 : -1) + n) % n;
    palMark(true);
  } else if (e.key === 'Enter') {
    e.preventDefault();
    const cur = list.querySelectorAll(ROWS)[S.palIdx];
    if (cur) pick(cur);
  } else if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    palClose();
  }
}

export const palOpen = () => !!wrap && isShown(wrap);

export function palShow() {
  build();
  S.palPrevFocus = document.activeElement;
  show(wrap, true);
  S.palIdx = 0;
  input.value = '';
  palRender();
  input.focus();
}

export function palClose() {
  if (!wrap || !isShown(wrap)) return;
  show(wrap, false);
  const prev = S.palPrevFocus;
  S.palPrevFocus = null;
  if (prev && prev !== document.body && document.contains(prev) && typeof prev.focus === 'function') prev.focus();
}

export function palToggle() {
  if (palOpen()) palClose();
  else palShow();
}

export function palChoose(id) {
  palClose();
  const s = S.sessions.find((x) => x && x.id === id);
  if (!s) return;
  if (S.tabs.has(id)) hooks.activate(id);
  else if (isLiveState(s)) hooks.openSess(id, { focus: true });
  else hooks.openPreview(id);
}

const SVG = 'http://www.w3.org/2000/svg';

function magnifier() {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  const ring = document.createElementNS(SVG, 'circle');
  for (const [k, v] of [
    ['cx', '11'],
    ['cy', '11'],
    ['r', '6'],
  ])
    ring.setAttribute(k, v);
  const handle = document.createElementNS(SVG, 'path');
  handle.setAttribute('d', 'M20 20l-4.5-4.5');
  svg.append(ring, handle);
  return svg;
}

provide({
  closePalette: palClose,
  palToggle,
  startup() {
    if ($('palBtn')) return;
    const b = el('button', {
      className: 'iconbtn ibtn hidden',
      title: 'ir a sesión (Ctrl+K)',
      attrs: { id: 'palBtn', type: 'button', 'aria-label': 'buscar sesiones' },
    });
    b.append(magnifier());
    b.addEventListener('click', palToggle);
    const bell = $('bellBtn');
    if (bell && bell.parentNode) bell.parentNode.insertBefore(b, bell);
    // The frame shows it once logged in; booting may already have happened on a reload.
    if (S.token) show(b, true);
  },
});
