// Session views: live views and previews, promotion, activation, dropping, unloading, the
// persisted registry ("qvn_tabs") and the de-duplicated details request.
import { $, el, show } from './dom.js';
import { S, QVN_EMBED, sessionById } from './state.js';
import { hooks, provide } from './hooks.js';
import { api } from './api.js';
import { toast, hidePanels, closeDrawer } from './ui.js';
import { getJson, setJson } from './store.js';
import { displayTitle } from './util.js';
import {
  makeChatView,
  applyMode,
  resetTv,
  setLoading,
  renderChunked,
  renderPreviewEvent,
  maybeScrollTv,
  updateFab,
} from './chat-view.js';
import { wsSend } from './event-stream.js';
import { renderStateBadge, fillHeader, syncSels } from './header.js';

export const TABS_KEY = 'qvn_tabs';
export const DETAILS_TOAST_MS = 30000;

const ignore = () => {};
const isRegistered = (view) => S.tabs.get(view.id) === view;
const enc = (id) => encodeURIComponent(id);

function register(view) {
  S.tabs.set(view.id, view);
  if (!S.tabOrder.includes(view.id)) S.tabOrder.push(view.id);
  const host = $('chathost');
  if (host) host.append(view.root);
}

function afterOpen(view, opts) {
  if (opts.act !== false) activate(view.id, { focus: opts.focus });
  else {
    hooks.renderList();
    hooks.updateComposer(view);
  }
}

/** Opens a live view (promoting a preview) and, unless `act` is false, activates it. */
export function openSess(id, opts = {}) {
  let view = S.tabs.get(id);
  if (view && !view.live) promoteTv(view);
  if (!view) {
    view = makeChatView(id, true);
    register(view);
    wsSend({ type: 'subscribe', sessionId: id });
    setLoading(view, true);
    fetchDetails(id).catch(ignore);
    saveTabs();
  }
  afterOpen(view, opts);
  return view;
}

export const openSession = (id) => openSess(id, { act: true, focus: true });

/** Opens a read-only preview filled from the session's transcript. */
export function openPreview(id, opts = {}) {
  let view = S.tabs.get(id);
  if (!view) {
    view = makeChatView(id, false);
    register(view);
    saveTabs();
    loadPreviewHistory(view);
  }
  afterOpen(view, opts);
  return view;
}

/** Empty box of a preview: a text and the re-open button. */
export function showPreviewEmpty(view, text) {
  resetTv(view);
  const locked = !!(sessionById(view.id) || {}).locked;
  const btn = el('button', {
    className: 'pvbtn',
    text: locked ? '👁 abrir solo lectura' : '▶ re-abrir sesión',
    title: locked ? 'en uso por otro cliente — abrir en solo lectura' : '',
    attrs: { type: 'button' },
  });
  btn.addEventListener('click', () => {
    if (confirmLockedOpen(view.id)) reopenSession(view.id);
  });
  view.msgs.append(
    el(
      'div',
      { className: 'pv-empty' },
      el('div', { className: 'pv-empty-t', text: text || 'esta sesión no tiene historial' }),
      btn,
    ),
  );
}

/** Draws a preview's transcript; answers that come too late are dropped. */
export async function loadPreviewHistory(view) {
  setLoading(view, true);
  let res;
  try {
    res = await api('/sessions/' + enc(view.id) + '/history');
  } catch (e) {
    if (isRegistered(view) && !view.live) {
      showPreviewEmpty(view, 'no se pudo cargar el historial — ' + (e && e.message ? e.message : String(e)));
      setLoading(view, false);
    }
    return;
  }
  if (!isRegistered(view) || view.live) return;
  resetTv(view);
  const events = res && Array.isArray(res.events) ? res.events : [];
  if (!events.length) {
    showPreviewEmpty(view, 'esta sesión no tiene historial');
    setLoading(view, false);
    return;
  }
  renderChunked(view, events, renderPreviewEvent, () => {
    if (!isRegistered(view) || view.live) return;
    setLoading(view, false);
    view.stick = true;
    maybeScrollTv(view, true);
  });
}

/** The preview's call to action (its composer state). */
export function updatePreviewCta(view) {
  const rec = sessionById(view.id);
  const locked = !!(rec && rec.locked);
  const raw = rec ? rec.state : null;
  const box = view.pvctaEl;
  let btn = box.querySelector('.pvbtn');
  let hint = box.querySelector('.pvhint');
  if (!btn) {
    hint = el('div', { className: 'pvhint' });
    btn = el('button', { className: 'pvbtn', attrs: { type: 'button' } });
    btn.addEventListener('click', () => {
      if (confirmLockedOpen(view.id)) reopenSession(view.id);
    });
    box.replaceChildren(hint, btn);
  }
  for (const sel of ['textarea', '.sendbtn']) {
    const e = view.barwrap.querySelector(sel);
    if (e) e.disabled = true;
  }
  btn.disabled = false;
  btn.textContent = locked ? '👁 abrir solo lectura' : '▶ re-abrir sesión';
  btn.title = locked ? 'en uso por otro cliente — abrir en solo lectura' : 're-abrir sesión';
  hint.textContent = locked
    ? 'en uso por otro cliente — podés abrirla en solo lectura'
    : raw === 'running' || raw === 'idle' || raw === 'waiting_permission'
      ? 'la sesión está activa — abrila para continuar'
      : 'la sesión está cerrada — reabrila para continuar';
  const emptyBtn = view.msgs.querySelector('.pv-empty .pvbtn');
  if (emptyBtn) {
    emptyBtn.textContent = btn.textContent;
    emptyBtn.title = locked ? 'en uso por otro cliente — abrir en solo lectura' : '';
  }
}

/** Asks before opening a session another client holds. */
export function confirmLockedOpen(id) {
  const rec = sessionById(id);
  if (!rec || !rec.locked) return true;
  return window.confirm('la sesión está en uso por otro cliente.\n¿Abrir en modo solo lectura?');
}

/** A preview becomes live: the stream refills it from its backlog. */
export function promoteTv(view) {
  if (view.live) return;
  view.live = true;
  view.commands = null;
  hooks.closeSlash(view);
  resetTv(view);
  applyMode(view);
  hooks.updateComposer(view);
  wsSend({ type: 'subscribe', sessionId: view.id });
  setLoading(view, true);
  fetchDetails(view.id).catch(ignore);
  saveTabs();
  hooks.renderList();
  if (S.active === view.id) {
    renderStateBadge();
    hooks.updateComposer(view);
  }
}

export function reopenSession(id) {
  const view = S.tabs.get(id);
  if (!view) {
    openSess(id, { act: true, focus: true });
    return;
  }
  promoteTv(view);
  if (S.active !== id) activate(id, { focus: true });
  else hooks.renderList();
}

const hoverPointer = () => !!(window.matchMedia && window.matchMedia('(hover: hover)').matches);

/** Shows one session (or nothing) in the main area. */
export function activate(id, opts = {}) {
  const view = id ? S.tabs.get(id) : null;
  S.active = view ? id : null;
  hidePanels();
  closeDrawer();
  for (const v of S.tabs.values()) v.root.classList.toggle('active', v === view);
  if (view) hooks.clearUnread(id);
  show($('emptyview'), !view);
  const host = $('chathost');
  if (host) host.style.display = view ? 'flex' : 'none';
  const title = $('viewTitle');
  const sub = $('viewSub');
  if (!view) {
    if (title) title.textContent = 'quorvane';
    if (sub) sub.textContent = '';
    renderStateBadge();
    syncSels();
    if (QVN_EMBED) hooks.renderNodesView();
  } else {
    const rec = sessionById(id);
    if (title) title.textContent = displayTitle(rec, id);
    if (sub) sub.textContent = (rec && rec.cwd) || '';
    fillHeader(view);
    renderStateBadge();
    hooks.renderPermBanner(view);
    hooks.updateComposer(view);
    if (view.stick) maybeScrollTv(view, true);
    else updateFab(view);
    if (view.live && !view.modes) fetchDetails(id).catch(ignore);
    if (opts.focus && view.live && hoverPointer()) {
      const ta = view.barwrap.querySelector('textarea');
      if (ta && !ta.disabled) ta.focus();
    }
  }
  saveTabs();
  hooks.renderList();
  hooks.updateAttn();
}

/** Stops a view's timers and any chunked drawing. */
export function disposeTv(view) {
  clearTimeout(view.typingT);
  clearTimeout(view.cancelT);
  clearTimeout(view.noteT);
  view.typingT = view.cancelT = view.noteT = null;
  if (view.frameT) {
    cancelAnimationFrame(view.frameT.raf);
    clearTimeout(view.frameT.timer);
    view.frameT = null;
  }
  view.renderGen += 1;
  view.rendering = false;
}

/** Removes a session's view without asking the node; answers whether there was one. */
export function dropTv(id) {
  const view = S.tabs.get(id);
  if (!view) return false;
  if (view.live) wsSend({ type: 'unsubscribe', sessionId: id });
  disposeTv(view);
  view.root.remove();
  S.tabs.delete(id);
  const i = S.tabOrder.indexOf(id);
  if (i >= 0) S.tabOrder.splice(i, 1);
  hooks.clearUnread(id);
  for (const [rid, p] of Array.from(S.perms)) if (p.sessionId === id) S.perms.delete(rid);
  saveTabs();
  hooks.updateAttn();
  return true;
}

/** The row's power action: drop the view and ask the node to stop the agent process. */
export async function unloadSession(id) {
  const wasActive = S.active === id;
  if (!dropTv(id)) return;
  if (wasActive) activate(null);
  else {
    hooks.renderList();
    hooks.updateAttn();
  }
  try {
    await api('/sessions/' + enc(id) + '/unload', { method: 'POST' });
  } catch (e) {
    toast('no se pudo desactivar: ' + (e && e.message ? e.message : String(e)));
  }
  const rec = sessionById(id);
  if (rec) rec.state = 'offline';
  hooks.renderList();
  Promise.resolve()
    .then(() => hooks.refresh())
    .catch(ignore);
}

// Boot shows the empty view before the stored views are read back: nothing is written until then.
let tabsRestored = false;

export function saveTabs() {
  if (!tabsRestored) return;
  setJson(TABS_KEY, {
    order: S.tabOrder.filter((id) => S.tabs.has(id)).map((id) => ({ id, live: !!S.tabs.get(id).live })),
    active: S.active || null,
  });
}

const NODES_SETTLE_MS = 20000;

/** Resolves once no node of the registry is still connecting (at most 20 s). */
function nodesSettled() {
  const QVN = globalThis.QVN;
  const connecting = () => {
    try {
      return QVN_EMBED && QVN && QVN.nodes && QVN.nodes.list().some((n) => n && n.status === 'connecting');
    } catch (e) {
      return false;
    }
  };
  if (!connecting()) return Promise.resolve(false);
  const end = Date.now() + NODES_SETTLE_MS;
  return new Promise((resolve) => {
    const tick = () => {
      if (!connecting() || Date.now() > end) resolve(true);
      else setTimeout(tick, 100);
    };
    tick();
  });
}

/**
 * Re-opens the views of the last page (live ones subscribe, previews reload their history).
 * Right after a reload the nodes are still being connected: the views wait for them, and for a
 * list that includes their sessions, so that nothing takes them for sessions gone from the list.
 */
export async function restoreTabs() {
  const saved = getJson(TABS_KEY, null);
  if (await nodesSettled()) {
    try {
      await hooks.refresh();
    } catch (e) {
      /* the list shows its own failure; the views are restored all the same */
    }
  }
  tabsRestored = true;
  if (!saved || typeof saved !== 'object' || !Array.isArray(saved.order)) return;
  const active = saved.active;
  for (const entry of saved.order) {
    const id = typeof entry === 'string' ? entry : entry && typeof entry.id === 'string' ? entry.id : '';
    if (!id || S.tabs.has(id)) continue;
    const live = typeof entry === 'string' ? true : entry.live !== false;
    if (live) openSess(id, { act: false });
    else openPreview(id, { act: false });
  }
  activate(active && S.tabs.has(active) ? active : null);
}

function originOfCwd(cwd) {
  const c = String(cwd || '').trim();
  if (!c || c === '/' || c === '/root' || c.startsWith('/root/')) return 'host';
  let m = /^\/var\/lib\/lxc\/([^/]+)(?:\/rootfs(\/.*)?)?/.exec(c);
  if (m) {
    const last = m[2] ? m[2].split('/').filter(Boolean).pop() : '';
    return 'ct:' + m[1] + (last ? '/' + last : '');
  }
  m = /^\/data\/([^/]+)/.exec(c);
  if (m) return 'data:' + m[1];
  m = /^\/opt\/([^/]+)/.exec(c);
  if (m) return 'opt:' + m[1];
  return c.split('/').filter(Boolean).pop() || 'host';
}

function modelOption(details) {
  const opts = Array.isArray(details.configOptions) ? details.configOptions : [];
  return opts.find((o) => o && (o.id === 'model' || o.category === 'model')) || null;
}

async function detailsRequest(id) {
  const view0 = S.tabs.get(id);
  let d;
  try {
    d = await api('/sessions/' + enc(id));
  } catch (e) {
    const view = S.tabs.get(id) || view0;
    const now = Date.now();
    if (view && now - view.detailsErrAt >= DETAILS_TOAST_MS) {
      view.detailsErrAt = now;
      toast('no se pudieron cargar detalles: ' + (e && e.message ? e.message : String(e)));
    }
    throw e;
  }
  const view = S.tabs.get(id);
  if (!view || !d || typeof d !== 'object') return;
  if (d.modes && Array.isArray(d.modes.availableModes) && d.modes.availableModes.length) {
    view.modes = d.modes;
    S.knownModes = d.modes;
  }
  const model = modelOption(d);
  if (model && Array.isArray(model.options) && model.options.length) {
    view.model = model;
    S.knownModel = model;
  }
  hooks.fillNewboxSels();
  const rec = sessionById(id);
  if (rec) {
    if (d.state !== undefined && d.state !== null) rec.state = d.state;
    if (typeof d.cwd === 'string' && d.cwd !== rec.cwd) {
      rec.cwd = d.cwd;
      rec.origin = rec._nl || originOfCwd(d.cwd);
    }
  }
  if (S.active === id) {
    fillHeader(view);
    renderStateBadge();
    hooks.updateComposer(view);
    const sub = $('viewSub');
    if (sub && typeof d.cwd === 'string' && d.cwd) sub.textContent = d.cwd;
  }
  hooks.renderList();
}

/** Requests a session's details; overlapping callers share one request. */
export function fetchDetails(id) {
  const pending = S.detailReqs.get(id);
  if (pending) return pending;
  const req = detailsRequest(id).finally(() => {
    if (S.detailReqs.get(id) === req) S.detailReqs.delete(id);
  });
  S.detailReqs.set(id, req);
  return req;
}

provide({
  openSess,
  openSession,
  openPreview,
  reopenSession,
  confirmLockedOpen,
  promoteTv,
  activate,
  dropTv,
  disposeView: disposeTv,
  unloadSession,
  restoreTabs,
  fetchDetails,
  updatePreviewCta,
});
