// Find in the chat: highlights every occurrence in a view's message list (bounded) and steps
// through them. The bar belongs to its chat view.
import { el, show, isShown } from './dom.js';
import { provide } from './hooks.js';

export const MAX_HITS = 2000;

const rootOf = (v) => (v && (v.root || v.el || v.rootEl)) || null;
const msgsOf = (v) =>
  (v && v.msgs && v.msgs.nodeType === 1 ? v.msgs : rootOf(v) && rootOf(v).querySelector('.msgs')) || null;
const parts = (v) => v.findParts || {};

function escapeRe(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** Texts of `root` that a search looks at: not blank, not inside a button nor inside the find bar. */
function searchableTexts(root) {
  const out = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode(n) {
      if (!n.nodeValue || !n.nodeValue.trim()) return NodeFilter.FILTER_REJECT;
      const p = n.parentElement;
      if (p && p.closest('button, .findbar')) return NodeFilter.FILTER_REJECT;
      return NodeFilter.FILTER_ACCEPT;
    },
  });
  for (let n = walker.nextNode(); n; n = walker.nextNode()) out.push(n);
  return out;
}

export function findClear(view) {
  const parents = new Set();
  for (const h of view.hits || []) {
    if (!h.isConnected || !h.parentNode) continue;
    parents.add(h.parentNode);
    h.replaceWith(document.createTextNode(h.textContent));
  }
  for (const p of parents) p.normalize();
  view.hits = [];
  view.hitIdx = -1;
}

/** Marks the current highlight and shows its position; `scroll` centres it. */
export function findCur(view, scroll) {
  const { count } = parts(view);
  view.hits.forEach((h, i) => h.classList.toggle('cur', i === view.hitIdx));
  if (count) count.textContent = view.hits.length ? view.hitIdx + 1 + '/' + view.hits.length : '';
  const cur = view.hits[view.hitIdx];
  if (cur && scroll) cur.scrollIntoView({ block: 'center' });
}

export function findDo(view) {
  const { input, count } = parts(view);
  findClear(view);
  const q = input ? input.value.toLowerCase() : '';
  if (!q) {
    if (count) count.textContent = '';
    return;
  }
  const msgs = msgsOf(view);
  if (!msgs) return;
  const re = new RegExp(escapeRe(q), 'gi');
  const hits = [];
  for (const node of searchableTexts(msgs)) {
    const text = node.nodeValue;
    re.lastIndex = 0;
    let m = re.exec(text);
    if (!m) continue;
    const frag = document.createDocumentFragment();
    let from = 0;
    while (m && hits.length < MAX_HITS) {
      if (m.index > from) frag.append(text.slice(from, m.index));
      const mark = el('mark', { className: 'hit', text: m[0] });
      frag.append(mark);
      hits.push(mark);
      from = m.index + m[0].length;
      m = re.exec(text);
    }
    if (from < text.length) frag.append(text.slice(from));
    node.replaceWith(frag);
    if (hits.length >= MAX_HITS) break;
  }
  view.hits = hits;
  view.hitIdx = hits.length ? 0 : -1;
  if (hits.length) findCur(view, false);
  else if (count) count.textContent = '';
}

export function findNav(view, dir) {
  const { input, count } = parts(view);
  view.hits = (view.hits || []).filter((h) => h.isConnected);
  if (!view.hits.length && input && input.value.trim()) findDo(view);
  const n = view.hits.length;
  if (!n) {
    view.hitIdx = -1;
    if (count) count.textContent = '0/0';
    return;
  }
  const at = Math.min(Math.max(view.hitIdx, dir > 0 ? -1 : 0), n - 1);
  view.hitIdx = (((at + dir) % n) + n) % n;
  findCur(view, true);
}

export function findOpen(view) {
  const { bar, input } = parts(view);
  if (!bar) return;
  show(bar, true);
  input.focus();
  input.select();
  if (input.value) findDo(view);
}

export const findIsOpen = (view) => !!(view && parts(view).bar && isShown(parts(view).bar));

export function findClose(view) {
  const { bar, count } = parts(view);
  if (bar) show(bar, false);
  findClear(view);
  if (count) count.textContent = '';
  const root = rootOf(view);
  const ta = root && root.querySelector('.barwrap textarea');
  if (view.live !== false && ta && !ta.disabled) ta.focus();
}

/** Builds the find bar inside a new chat view (or adopts the empty one the view made). */
export function wireFind(view) {
  const root = rootOf(view);
  if (!root) return;
  let bar = (view.findbar && view.findbar.nodeType === 1 ? view.findbar : null) || root.querySelector('.findbar');
  if (!bar) {
    bar = el('div', { className: 'findbar hidden' });
    const msgs = msgsOf(view);
    if (msgs && msgs.parentNode === root) msgs.after(bar);
    else root.prepend(bar);
  }
  bar.classList.add('hidden');
  const input = el('input', {
    className: 'fb-in',
    attrs: {
      placeholder: 'buscar en el chat…',
      'aria-label': 'buscar en el chat',
      autocomplete: 'off',
      spellcheck: 'false',
    },
  });
  const count = el('span', { className: 'fb-count', attrs: { 'aria-live': 'polite' } });
  const mk = (text, title, label, fn) => {
    const b = el('button', { className: 'fb-btn', text, title, attrs: { type: 'button', 'aria-label': label } });
    b.addEventListener('click', fn);
    return b;
  };
  bar.replaceChildren(
    input,
    count,
    mk('‹', 'anterior (Shift+Enter)', 'coincidencia anterior', () => findNav(view, -1)),
    mk('›', 'siguiente (Enter)', 'coincidencia siguiente', () => findNav(view, 1)),
    mk('✕', 'cerrar búsqueda (Esc)', 'cerrar búsqueda', () => findClose(view)),
  );
  input.addEventListener('input', () => findDo(view));
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === 'F3') {
      e.preventDefault();
      findNav(view, e.shiftKey ? -1 : 1);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      findClose(view);
    }
  });
  if (!Array.isArray(view.hits)) view.hits = [];
  if (typeof view.hitIdx !== 'number') view.hitIdx = -1;
  view.findParts = { bar, input, count };
}

/** A view reset: its highlights are gone with the old content and the counter is cleared. */
function findReset(view) {
  findClear(view);
  const { count } = parts(view);
  if (count) count.textContent = '';
}

provide({ wireFind, findOpen, findClose, findClear: findReset });
