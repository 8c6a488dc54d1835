// Tool cards, their groups and the plan of a chat view.
import { el } from './dom.js';
import { setTimeEl } from './util.js';
import { looksLikeDiff, diffLinesEl, lineDiffEl } from './diff.js';
import { copyWrap } from './copy.js';
import { appendItem, daySep, fullText, lastItem } from './chat-view.js';

/** Cards in a group beyond which the group gets a header and collapses. */
export const GROUP_MAX_OPEN = 5;

const EXACT_ICONS = {
  read: '📄',
  edit: '✏️',
  execute: '⚙️',
  search: '🔍',
  fetch: '🌐',
  think: '💭',
  move: '📦',
  delete: '🗑',
  switch_mode: '🔀',
};
const ICON_RULES = [
  [['web', 'fetch'], '🌐'],
  [['search', 'grep', 'find'], '🔍'],
  [['exec', 'bash', 'terminal', 'run'], '⚙️'],
  [['edit', 'write'], '✏️'],
  [['read', 'open'], '📄'],
  [['ask', 'question'], '❓'],
];

/** Icon of a tool kind. */
export function kindIcon(kind) {
  const k = kind === null || kind === undefined ? '' : String(kind);
  if (Object.prototype.hasOwnProperty.call(EXACT_ICONS, k)) return EXACT_ICONS[k];
  const low = k.toLowerCase();
  for (const [words, icon] of ICON_RULES) if (words.some((w) => low.includes(w))) return icon;
  return '🛠';
}

// Per card: status element, body parts already made and what they show. Per group: counts.
const cards = new WeakMap();
const groups = new WeakMap();

const isDone = (st) => st === 'completed' || st === 'failed';
const asText = (v) => (typeof v === 'string' ? v : JSON.stringify(v, null, 2));

/** Adds a tool card to the view's current tool group (or a new one). */
export function toolCard(view, u, date) {
  daySep(view, date);
  const status = u.status === undefined || u.status === null || u.status === '' ? 'pending' : String(u.status);
  const statusEl = el('span', { className: 'tc-status', text: status });
  const time = el('span', { className: 'time' });
  setTimeEl(time, date);
  const title = u.title || u.kind || 'tool';
  const head = el(
    'div',
    { className: 'tc-head', attrs: { tabindex: '0', role: 'button', 'aria-expanded': 'false' } },
    el('span', { className: 'tc-ico', text: kindIcon(u.kind), attrs: { 'aria-hidden': 'true' } }),
    el('span', { className: 'tc-title', text: String(title) }),
    statusEl,
    time,
    el('span', { className: 'tc-caret', text: '▸', attrs: { 'aria-hidden': 'true' } }),
  );
  const body = el('div', { className: 'tc-body' });
  const card = el('div', { className: 'toolcard', attrs: { 'data-status': status } }, head, body);
  const toggle = () => {
    card.classList.toggle('open');
    head.setAttribute('aria-expanded', card.classList.contains('open') ? 'true' : 'false');
  };
  head.addEventListener('click', toggle);
  head.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      toggle();
    }
  });
  cards.set(card, {
    statusEl,
    body,
    status,
    cmd: null,
    diffs: false,
    content: null,
    contentText: null,
    out: null,
    outBox: null,
    outText: null,
  });
  fillToolBody(card, u);

  let group = lastItem(view);
  if (!group || !group.classList.contains('toolgroup')) {
    group = el('div', { className: 'toolgroup' });
    groups.set(group, { n: 0, done: 0, head: null });
    appendItem(view, group);
  }
  const g = groups.get(group);
  g.n += 1;
  if (isDone(status)) g.done += 1;
  group.append(card);
  updateGroupHead(group);
  return card;
}

/** Sets a card's status; a finished card may collapse its group. */
export function setToolStatus(card, status) {
  const c = cards.get(card);
  if (!c) return;
  const group = card.parentElement;
  const g = group && groups.get(group);
  if (g && isDone(c.status) !== isDone(status)) g.done += isDone(status) ? 1 : -1;
  c.status = status;
  card.dataset.status = status;
  c.statusEl.textContent = status;
  if (!g) return;
  if (isDone(status) && g.n > GROUP_MAX_OPEN && !group.classList.contains('collapsed')) setCollapsed(group, true);
  else updateGroupHead(group);
}

function updateGroupHead(group) {
  const g = groups.get(group);
  if (!g || g.n <= GROUP_MAX_OPEN) return;
  if (!g.head) {
    g.head = el('button', { className: 'tg-head', attrs: { type: 'button' } });
    group.prepend(g.head);
  }
  const collapsed = group.classList.contains('collapsed');
  g.head.textContent = collapsed
    ? '▸ ' + g.n + ' tools (' + g.done + ' listas) — click para expandir'
    : '▾ ' + g.n + ' tools — click para colapsar';
  g.head.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
}

// Collapsed groups hide their cards through the stylesheet, so that collapsing and cards that
// arrive while collapsed cost the same whatever the size of the group.
function setCollapsed(group, on) {
  group.classList.toggle('collapsed', on);
  updateGroupHead(group);
}

/** Header click: expands a collapsed group or collapses an expanded one. */
export function toggleGroup(group) {
  if (!group || !groups.has(group)) return;
  setCollapsed(group, !group.classList.contains('collapsed'));
}

function diffItems(u) {
  const out = [];
  for (const entry of Array.isArray(u.content) ? u.content : []) {
    if (!entry || typeof entry !== 'object') continue;
    const item = entry.content && typeof entry.content === 'object' ? entry.content : entry;
    const type = item.type !== undefined ? item.type : entry.type;
    if (type !== 'diff') continue;
    const d = item.diff && typeof item.diff === 'object' ? item.diff : item;
    const pick = (...keys) => {
      for (const k of keys) if (d[k] !== undefined && d[k] !== null) return d[k];
      return undefined;
    };
    const raw = typeof item.diff === 'string' ? item.diff : pick('diff', 'patch');
    out.push({
      path: pick('path', 'file', 'filename'),
      oldText: pick('oldText', 'old', 'before'),
      newText: pick('newText', 'new', 'after'),
      raw: typeof raw === 'string' ? raw : undefined,
    });
  }
  return out;
}

function contentText(u) {
  for (const entry of Array.isArray(u.content) ? u.content : []) {
    if (!entry || typeof entry !== 'object') continue;
    const c = entry.content;
    if (c && typeof c === 'object') {
      if (c.type === 'text' && typeof c.text === 'string' && c.text) return c.text;
      if (c.type === 'resource') {
        const r = c.resource && typeof c.resource === 'object' ? c.resource : c;
        if (r.text !== undefined && r.text !== null) return String(r.text);
        if (r.uri !== undefined && r.uri !== null) return String(r.uri);
      }
    }
    if (entry.type === 'text' && typeof entry.text === 'string' && entry.text) return entry.text;
  }
  return null;
}

/** Fills a card's body from a tool call or its update; every part is made once, then refreshed. */
export function fillToolBody(card, u) {
  const c = cards.get(card);
  if (!c) return;
  const input = u.rawInput && typeof u.rawInput === 'object' ? u.rawInput : null;
  const cmd = input ? (input.command !== undefined && input.command !== null ? input.command : input.cmd) : undefined;
  if (cmd !== undefined && cmd !== null && !c.cmd) {
    c.cmd = el('pre', { className: 'cmd', text: asText(cmd) });
    const box = copyWrap(c.cmd);
    const before = c.body.firstChild;
    c.body.insertBefore(box, before);
  }
  const diffs = diffItems(u);
  const hadDiffs = diffs.length > 0;
  if (hadDiffs && !c.diffs) {
    c.diffs = true;
    for (const d of diffs) {
      const box = el('div', { className: 'tc-diff' });
      if (d.path !== undefined && d.path !== '')
        box.append(el('div', { className: 'diff-path', text: String(d.path) }));
      box.append(
        d.raw !== undefined
          ? diffLinesEl(d.raw)
          : lineDiffEl(
              d.oldText === undefined ? '' : String(d.oldText),
              d.newText === undefined ? '' : String(d.newText),
            ),
      );
      c.body.append(box);
    }
  }
  const text = contentText(u);
  if (text !== null) {
    if (!c.content) {
      c.content = el('div', { className: 'tc-content' });
      c.body.insertBefore(c.content, c.outBox);
    }
    if (text !== c.contentText) {
      c.contentText = text;
      if (!hadDiffs && looksLikeDiff(text)) c.content.replaceChildren(diffLinesEl(text));
      else c.content.textContent = text;
    }
  }
  if (u.rawOutput !== undefined && u.rawOutput !== null) {
    const out = asText(u.rawOutput);
    if (!c.out) {
      c.out = el('div', { className: 'tc-out' });
      c.outBox = copyWrap(c.out);
      c.body.append(c.outBox);
    }
    if (out !== c.outText) {
      c.outText = out;
      fullText.set(c.out, out);
      if (looksLikeDiff(out)) c.out.replaceChildren(diffLinesEl(out));
      else c.out.textContent = out;
    }
  }
  // Agents commonly send a tool's result both as text content and as raw output: it is shown once,
  // in the output block, which has the copy button and keeps the full text for copying.
  if (c.content && c.out && c.contentText.trim() === c.outText.trim()) {
    c.content.remove();
    c.content = null;
    c.contentText = null;
  }
}

const PLAN_MARK = { completed: '☑', in_progress: '◐' };

/** Draws the view's plan: one element per view, redrawn where it stands. */
export function renderPlanUpdate(view, u, date) {
  if (!view.planEl || !view.msgs.contains(view.planEl)) {
    daySep(view, date);
    view.planEl = el('div', { className: 'plan' });
    appendItem(view, view.planEl);
  }
  const list = el('ul');
  for (const e of Array.isArray(u.entries) ? u.entries : []) {
    if (!e || typeof e !== 'object') continue;
    const st = typeof e.status === 'string' && /^[\w-]{1,40}$/.test(e.status) ? e.status : 'pending';
    const li = el(
      'li',
      { text: '' },
      el('span', { className: 'pmark', text: PLAN_MARK[st] || '○', attrs: { 'aria-hidden': 'true' } }),
      el('span', { className: 'ptext', text: e.content === undefined || e.content === null ? '' : String(e.content) }),
    );
    li.className = st;
    list.append(li);
  }
  view.planEl.replaceChildren(el('div', { className: 'plan-title', text: 'plan' }), list);
}
