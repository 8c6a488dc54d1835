// The session list sidebar: refresh from the nodes, ranking, text and chip filters, flat and
// grouped rendering, and the grouping button. Rendering reconciles: rows and headers are kept by
// key and only rebuilt when what they show changed, then put in order with the fewest moves.
// The list is never emptied, so its scroll position stays where it was without being read back
// (reading it after the changes would force a layout of every row inside the render).
import { $, el, show } from './dom.js';
import { S, saveSettings } from './state.js';
import { getJson, setJson } from './store.js';
import { hooks, provide } from './hooks.js';
import { api } from './api.js';
import { isLiveState, displayTitle } from './util.js';
import {
  recordOrigin,
  rowRank as rankRule,
  matchesFilter,
  sortRecords,
  groupKeyOf,
  groupLabel,
  groupCounts,
  orderGroups,
} from './list-model.js';
import { makeRow, rowSig, patchBadge, patchRel, metaOf } from './list-row.js';

export const GROUPS_KEY = 'qvn_groups';
const MODES = ['flat', 'origin', 'tag'];
const RENDER_DEBOUNCE_MS = 250;
// New rows built per task: hundreds of sessions appear over a few short tasks, top rows first,
// instead of in one task long enough to freeze the page.
const BUILD_SLICE = 20;

const chipFilter = new Set();
/** id → { row, sig } of every row built and still listed. */
const rows = new Map();
/** key → element of section headers, group headers and the empty line. */
const heads = new Map();
let chipSig = '';
let cwdSig = '';
let buildBudget = Infinity;
let deferred = false;
let contT = null;

const mode = () => (S.settings && MODES.includes(S.settings.groupBy) ? S.settings.groupBy : 'flat');
const recById = (id) => S.sessions.find((s) => s && s.id === id) || null;

const rankCtx = {
  pinned: (id) => !!metaOf(id).pin,
  liveView: (id) => {
    const v = S.tabs.get(id);
    return !!(v && v.live);
  },
  unread: (id) => S.unread.get(id) || 0,
};

/** Row priority of a record (lower first). */
export function rowRank(rec) {
  return rankRule(rec, rankCtx);
}

function collapsedGroups() {
  const g = getJson(GROUPS_KEY, {});
  return g && typeof g === 'object' && !Array.isArray(g) ? g : {};
}

/** Flips one group's collapse state, stored under "mode:key". */
export function toggleGroup(storeKey) {
  const g = collapsedGroups();
  if (g[storeKey]) delete g[storeKey];
  else g[storeKey] = true;
  setJson(GROUPS_KEY, g);
  renderList();
}

// ---- requests ----

/** Lists the sessions of every node and reconciles views, unread counts and the header with it. */
export async function refresh() {
  const r = await api('/sessions');
  S.sessions = r && Array.isArray(r.sessions) ? r.sessions.filter((s) => s && s.id) : [];
  const Q = globalThis.QVN;
  for (const s of S.sessions) {
    s._nl = s.node && Q && typeof Q.nodeLabel === 'function' ? Q.nodeLabel(s.node) || '' : '';
    s.origin = recordOrigin(s);
  }
  const listed = new Set(S.sessions.map((s) => s.id));
  for (const id of Array.from(S.tabs.keys())) if (!listed.has(id)) hooks.dropTv(id);
  for (const id of Array.from(S.unread.keys())) if (!listed.has(id)) S.unread.delete(id);
  if (S.active && !listed.has(S.active)) hooks.activate(null);
  if (S.active) {
    const rec = recById(S.active);
    const title = $('viewTitle');
    const sub = $('viewSub');
    if (title) title.textContent = displayTitle(rec, S.active);
    if (sub) sub.textContent = (rec && rec.cwd) || '';
    hooks.renderStateBadge();
  }
  for (const v of Array.from(S.tabs.values())) {
    const rec = recById(v.id);
    if (!v.live && rec && rec.locked !== true && rec.state === 'waiting_permission') hooks.promoteTv(v);
    hooks.updateComposer(v);
  }
  renderList();
  hooks.updateAttn();
}

// ---- rendering ----

function onRowActivate(id) {
  if (S.tabs.has(id)) hooks.activate(id);
  else if (isLiveState(recById(id))) hooks.openSess(id, { act: true });
  else hooks.openPreview(id, { act: true });
}

function header(key, build, sig) {
  const h = heads.get(key);
  if (h && h.sig === sig) return h.el;
  const e = build();
  heads.set(key, { el: e, sig });
  return e;
}

/** The row of a record: kept, patched, rebuilt, or null when new and this task built enough. */
function rowFor(rec) {
  const sig = rowSig(rec);
  let entry = rows.get(rec.id);
  const changed = !entry || entry.sig !== sig;
  if (changed && buildBudget <= 0) {
    // Out of budget: a new row waits, a changed one stays as it was, both for the next task.
    deferred = true;
    if (!entry) return null;
  }
  if (changed && buildBudget > 0) {
    buildBudget -= 1;
    const row = makeRow(rec);
    if (entry && entry.row.parentNode) entry.row.replaceWith(row);
    entry = { row, sig };
    rows.set(rec.id, entry);
  } else {
    patchRel(entry.row, rec);
    patchBadge(entry.row, S.unread.get(rec.id) || 0);
  }
  rec._row = entry.row;
  return entry.row;
}

function groupHead(key, label, c, collapsed, storeKey) {
  const sig = JSON.stringify([label, c.waiting > 0, c.n, collapsed]);
  return header(
    'grp:' + mode() + ':' + key,
    () => {
      const h = el(
        'div',
        {
          className: 'listsec grp' + (collapsed ? ' collapsed' : ''),
          title: (collapsed ? 'expandir' : 'colapsar') + ' grupo ' + label,
          attrs: {
            tabindex: '0',
            role: 'button',
            'aria-expanded': collapsed ? 'false' : 'true',
            'data-gkey': storeKey,
          },
        },
        el('span', { className: 'caret', text: collapsed ? '▸' : '▾', attrs: { 'aria-hidden': 'true' } }),
        el('span', { className: 'glabel', text: label }),
        c.waiting ? el('span', { className: 'gdot warn', attrs: { 'aria-hidden': 'true' } }) : null,
        el('span', { className: 'gcount', text: String(c.n) }),
      );
      return h;
    },
    sig,
  );
}

function renderGroupChips(m, allCounts) {
  const box = $('gchips');
  if (!box) return;
  const grouped = m !== 'flat';
  show(box, grouped);
  const keys = grouped ? orderGroups(allCounts, m) : [];
  const sig = JSON.stringify([
    m,
    keys.map((k) => [k, allCounts.get(k).n, allCounts.get(k).waiting > 0, chipFilter.has(k)]),
  ]);
  if (sig === chipSig) return;
  chipSig = sig;
  const chips = keys.map((k) => {
    const c = allCounts.get(k);
    const label = groupLabel(k, m);
    const on = chipFilter.has(k);
    const chip = el(
      'button',
      {
        className: 'gchip' + (on ? ' on' : ''),
        title: 'filtrar por ' + label,
        attrs: { type: 'button', 'aria-pressed': on ? 'true' : 'false' },
      },
      el('span', { className: 'glabel', text: label }),
      c.waiting ? el('span', { className: 'gdot warn', attrs: { 'aria-hidden': 'true' } }) : null,
      el('span', { className: 'gcount', text: String(c.n) }),
    );
    chip.dataset.key = k;
    return chip;
  });
  if (chipFilter.size)
    chips.push(el('button', { className: 'gchip gclear', text: '✕ quitar filtro', attrs: { type: 'button' } }));
  box.replaceChildren(...chips);
}

/** Indices (into `seq`) of one longest strictly increasing subsequence. */
function lisIndices(seq) {
  const tails = [];
  const prev = new Array(seq.length);
  for (let i = 0; i < seq.length; i++) {
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (seq[tails[mid]] < seq[i]) lo = mid + 1;
      else hi = mid;
    }
    prev[i] = lo > 0 ? tails[lo - 1] : -1;
    tails[lo] = i;
  }
  const out = new Set();
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = prev[i]) out.add(i);
  return out;
}

/**
 * Puts `want` as the children of `box` with the fewest DOM changes: children no longer wanted
 * are removed, the longest run already in order stays, and only the rest is moved or inserted.
 */
function reconcile(box, want) {
  const pos = new Map(want.map((n, i) => [n, i]));
  const kept = [];
  for (let c = box.firstChild; c;) {
    const next = c.nextSibling;
    if (pos.has(c)) kept.push(c);
    else c.remove();
    c = next;
  }
  const stay = new Set();
  const seq = kept.map((n) => pos.get(n));
  for (const i of lisIndices(seq)) stay.add(kept[i]);
  let next = null;
  for (let i = want.length - 1; i >= 0; i--) {
    const n = want[i];
    if (!stay.has(n)) box.insertBefore(n, next);
    next = n;
  }
}

function renderCwdList() {
  const dl = $('cwdlist');
  if (!dl) return;
  const seen = new Set(['/root']);
  const dirs = ['/root'];
  for (const s of S.sessions) {
    if (s.cwd && !seen.has(s.cwd)) {
      seen.add(s.cwd);
      dirs.push(s.cwd);
    }
  }
  const sig = dirs.join('\n');
  if (sig === cwdSig) return;
  cwdSig = sig;
  dl.replaceChildren(...dirs.map((d) => el('option', { attrs: { value: d } })));
}

/** Renders the list from the cached records, the filters and the grouping mode. */
export function renderList() {
  if (S.rlTimer) {
    clearTimeout(S.rlTimer);
    S.rlTimer = null;
  }
  clearTimeout(contT);
  contT = null;
  const box = $('list');
  if (!box) return;
  buildBudget = BUILD_SLICE;
  deferred = false;
  const m = mode();
  const grouped = m !== 'flat';
  const tagOf = (r) => metaOf(r.id).tag || '';
  const keyOf = (r) => groupKeyOf(r, m, tagOf(r));
  let allCounts = new Map();
  if (grouped) {
    allCounts = groupCounts(S.sessions, keyOf);
    for (const k of Array.from(chipFilter)) if (!allCounts.has(k)) chipFilter.delete(k);
  }
  const fEl = $('filter');
  const q = fEl ? String(fEl.value || '').toLowerCase() : '';
  let recs = S.sessions.filter((r) => matchesFilter(r, q, tagOf(r)));
  if (grouped && chipFilter.size) recs = recs.filter((r) => chipFilter.has(keyOf(r)));
  recs = sortRecords(recs, rowRank);

  renderGroupChips(m, allCounts);
  const want = [];
  if (!recs.length) {
    want.push(header('empty', () => el('div', { className: 'empty', text: 'sin sesiones — creá una abajo' }), ''));
  } else if (!grouped) {
    const pinned = recs.filter((r) => metaOf(r.id).pin).length;
    if (pinned && pinned < recs.length) {
      want.push(
        header(
          'fijadas',
          () => el('div', { className: 'listsec', text: 'fijadas', attrs: { role: 'presentation' } }),
          '',
        ),
      );
    }
    for (const r of recs) want.push(rowFor(r));
  } else {
    const byKey = new Map();
    for (const r of recs) {
      const k = keyOf(r);
      if (!byKey.has(k)) byKey.set(k, []);
      byKey.get(k).push(r);
    }
    const counts = groupCounts(recs, keyOf);
    const collapsed = collapsedGroups();
    for (const k of orderGroups(counts, m)) {
      const storeKey = m + ':' + k;
      const isCollapsed = collapsed[storeKey] === true;
      want.push(groupHead(k, groupLabel(k, m), counts.get(k), isCollapsed, storeKey));
      for (const r of byKey.get(k)) {
        if (isCollapsed && r.state !== 'waiting_permission') continue;
        want.push(rowFor(r));
      }
    }
  }
  reconcile(box, want.filter(Boolean));
  if (deferred) contT = setTimeout(renderList, 0);
  const listed = new Set(S.sessions.map((s) => s.id));
  for (const id of Array.from(rows.keys())) if (!listed.has(id)) rows.delete(id);
  renderCwdList();
}

/** Renders 250 ms after the last call (bursts of stream activity). */
export function scheduleRenderList() {
  if (S.rlTimer) clearTimeout(S.rlTimer);
  S.rlTimer = setTimeout(() => {
    S.rlTimer = null;
    renderList();
  }, RENDER_DEBOUNCE_MS);
}

/** Patches the unread badge of one row between renders. */
export function updateRowBadge(id) {
  const rec = recById(id);
  const row = rec && rec._row;
  if (row) patchBadge(row, S.unread.get(id) || 0);
}

// ---- grouping button ----

const ICONS = {
  flat: ['M12 3l9 5-9 5-9-5z', 'M3 13l9 5 9-5'],
  origin: ['M3 6h6l2 2h10v11H3z'],
  tag: ['M3 12V4h8l10 10-8 8z', 'M7.5 8.5h.01'],
};
const GRP_TITLES = {
  flat: 'lista plana — click: agrupar por origen',
  origin: 'agrupado por origen — click: agrupar por tag',
  tag: 'agrupado por tag — click: lista plana',
};

export function updateGrpBtn() {
  const b = $('grpBtn');
  if (!b) return;
  const m = mode();
  b.classList.toggle('on', m !== 'flat');
  b.title = GRP_TITLES[m];
  const NS = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  for (const d of ICONS[m]) {
    const p = document.createElementNS(NS, 'path');
    p.setAttribute('d', d);
    svg.append(p);
  }
  b.replaceChildren(svg);
}

export function cycleGroupBy() {
  const m = mode();
  S.settings.groupBy = MODES[(MODES.indexOf(m) + 1) % MODES.length];
  chipFilter.clear();
  saveSettings();
  updateGrpBtn();
  renderList();
}

function onListClick(ev) {
  const t = ev.target instanceof Element ? ev.target : null;
  if (!t) return;
  const g = t.closest('.listsec.grp');
  if (g) {
    toggleGroup(g.dataset.gkey);
    return;
  }
  const row = t.closest('.sessrow');
  if (!row) return;
  const id = row.dataset.sid;
  const a = t.closest('[data-act]');
  if (a) {
    ev.stopPropagation();
    const rec = recById(id);
    if (!rec) return;
    const what = a.dataset.act;
    if (what === 'pin') hooks.saveMeta(id, { pin: !metaOf(id).pin });
    else if (what === 'tag') hooks.editTag(rec);
    else if (what === 'dup') hooks.dupSession(rec);
    else if (what === 'del') hooks.delSession(rec);
    else if (what === 'pwr') hooks.unloadSession(id);
    return;
  }
  onRowActivate(id);
}

function onListKey(ev) {
  if (ev.key !== 'Enter' && ev.key !== ' ') return;
  const t = ev.target instanceof Element ? ev.target : null;
  if (!t) return;
  if (t.matches('.listsec.grp')) {
    ev.preventDefault();
    toggleGroup(t.dataset.gkey);
  } else if (t.matches('.sessrow')) {
    ev.preventDefault();
    onRowActivate(t.dataset.sid);
  }
}

function onChipClick(ev) {
  const c = ev.target instanceof Element ? ev.target.closest('.gchip') : null;
  if (!c) return;
  if (c.classList.contains('gclear')) chipFilter.clear();
  else if (chipFilter.has(c.dataset.key)) chipFilter.delete(c.dataset.key);
  else chipFilter.add(c.dataset.key);
  renderList();
}

/** Filter row with the grouping button, the chip row, and the list's delegated handlers. */
function createListControls() {
  const filter = $('filter');
  const list = $('list');
  if (filter && !$('grpBtn')) {
    const row = el('div', { className: 'filterrow' });
    filter.replaceWith(row);
    const btn = el('button', {
      className: 'iconbtn grpbtn',
      attrs: { id: 'grpBtn', type: 'button', 'aria-label': 'cambiar agrupado de la lista de sesiones' },
      on: { click: cycleGroupBy },
    });
    row.append(filter, btn);
    const chips = el('div', {
      className: 'gchips hidden',
      attrs: { id: 'gchips', 'aria-label': 'filtros por grupo' },
      on: { click: onChipClick },
    });
    row.after(chips);
    updateGrpBtn();
  }
  if (list) {
    list.addEventListener('click', onListClick);
    list.addEventListener('keydown', onListKey);
  }
}

provide({
  refresh,
  renderList,
  scheduleRenderList,
  updateRowBadge,
  rowRank,
  startup: createListControls,
});
