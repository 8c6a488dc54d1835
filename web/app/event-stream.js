// The event stream: opening and re-opening it, the connection dot, subscribe and unsubscribe,
// and the dispatch of every message to the views, permissions, attention and the session list.
import { S, QVN_EMBED, sessionById, pushRecentError } from './state.js';
import { hooks, provide } from './hooks.js';
import { toast, err, setWsDot } from './ui.js';
import { stateOf } from './util.js';
import { renderUpdate, closeBlock } from './render-update.js';
import {
  appendItem,
  renderChunked,
  resetTv,
  setLoading,
  maybeScrollTv,
  armTyping,
  hideTyping,
  flushFrame,
} from './chat-view.js';
import { el } from './dom.js';
import { promoteTv, activate, fetchDetails } from './views.js';
import { renderStateBadge } from './header.js';

export const RECONNECT_MS = 3000;
export const TURN_END_MIN_MS = 10000;
export const RETRY_WINDOW_MS = 120000;

/** The clock of turn and retry decisions; tests replace it. */
export const clock = { now: () => Date.now() };

export { setWsDot };

/**
 * What the dot shows while the stream is open. In embedded mode the stream is the page's own
 * object, open from the start whether or not any node can be reached, so the nodes decide:
 * on with one connected, wait while one connects, off otherwise.
 */
export function openDot() {
  const QVN = globalThis.QVN;
  if (!QVN_EMBED || !QVN || !QVN.nodes || typeof QVN.nodes.list !== 'function') return 'on';
  const nodes = QVN.nodes.list();
  if (nodes.some((n) => n.status === 'ok')) return 'on';
  return nodes.some((n) => n.status === 'connecting') ? 'wait' : 'off';
}

/** Redraws the dot of an open stream after a node's status changed. */
export function refreshDot() {
  if (S.wsUp) setWsDot(openDot());
}

let watchingNodes = false;

export function scheduleReconnect() {
  if (S.wsTimer) return;
  S.wsTimer = setTimeout(() => {
    S.wsTimer = null;
    connectWs();
  }, RECONNECT_MS);
}

const ignore = () => {};

/** Opens the event stream; re-opens it every 3 s after a close while a token exists. */
export function connectWs() {
  if (!S.token) return;
  let ws;
  try {
    const QVN = globalThis.QVN;
    if (QVN_EMBED && !watchingNodes && QVN && typeof QVN.onNodesChanged === 'function') {
      watchingNodes = true;
      QVN.onNodesChanged(refreshDot);
    }
    if (QVN && typeof QVN.createSocket === 'function') ws = QVN.createSocket(S.token);
    else {
      const proto = location.protocol === 'https:' ? 'wss://' : 'ws://';
      ws = new WebSocket(proto + location.host + '/ws?token=' + encodeURIComponent(S.token));
    }
  } catch (e) {
    setWsDot('wait');
    scheduleReconnect();
    return;
  }
  S.ws = ws;
  const opened = () => {
    if (S.ws !== ws) return;
    S.wsUp = true;
    setWsDot(openDot());
    for (const id of S.tabOrder) {
      const v = S.tabs.get(id);
      if (v && v.live) wsSend({ type: 'subscribe', sessionId: id });
    }
    Promise.resolve()
      .then(() => hooks.refresh())
      .catch(ignore);
    Promise.resolve()
      .then(() => hooks.loadPerms())
      .catch(ignore);
    if (S.active) fetchDetails(S.active).catch(ignore);
    hooks.updateAttn();
  };
  ws.onopen = opened;
  ws.onclose = () => {
    if (S.ws !== ws) return;
    S.wsUp = false;
    setWsDot(S.token ? 'wait' : 'off');
    hooks.updateAttn();
    scheduleReconnect();
  };
  ws.onerror = () => {};
  ws.onmessage = (ev) => {
    let msg;
    try {
      msg = JSON.parse(ev && ev.data);
    } catch (e) {
      return;
    }
    try {
      onWs(msg);
    } catch (e) {
      console.error(e);
    }
  };
}

/** Sends a message on the stream when it is open; otherwise drops it. */
export function wsSend(msg) {
  const ws = S.ws;
  if (!ws || ws.readyState !== 1) return false;
  try {
    ws.send(JSON.stringify(msg));
    return true;
  } catch (e) {
    return false;
  }
}

const visibleActive = (id) => S.active === id && !document.hidden;

function liveView(id) {
  const v = S.tabs.get(id);
  return v && v.live ? v : null;
}

function onBacklog(msg) {
  const view = liveView(msg.sessionId);
  if (!view) return;
  resetTv(view);
  for (const [rid, p] of Array.from(S.perms)) if (p.sessionId === view.id) S.perms.delete(rid);
  for (const p of Array.isArray(msg.pendingPerms) ? msg.pendingPerms : []) {
    if (p && p.requestId !== undefined && p.requestId !== null)
      S.perms.set(p.requestId, { sessionId: view.id, params: p.params, at: p.at || Date.now() });
  }
  const events = Array.isArray(msg.events) ? msg.events : [];
  if (events.length > 800) setLoading(view, true);
  view.rendering = true;
  renderChunked(view, events, renderUpdate, () => {
    view.rendering = false;
    const queued = view.pendingUpdates;
    view.pendingUpdates = [];
    for (const u of queued) {
      renderUpdate(view, u);
      if (!visibleActive(view.id)) hooks.markUnread(view.id);
    }
    setLoading(view, false);
    hooks.renderPermBanner(view);
    maybeScrollTv(view, true);
  });
  hooks.renderPermBanner(view);
  hooks.updateAttn();
}

function onUpdate(msg) {
  const view = S.tabs.get(msg.sessionId);
  if (!view) {
    hooks.markUnread(msg.sessionId);
    return;
  }
  if (!view.live) return;
  if (view.rendering) {
    view.pendingUpdates.push(msg.update);
    return;
  }
  renderUpdate(view, msg.update);
  if (view.loading) setLoading(view, false);
  if (visibleActive(view.id)) maybeScrollTv(view, false);
  else hooks.markUnread(view.id);
}

function hhmm(d) {
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

function onState(msg) {
  const id = msg.sessionId;
  const rec = sessionById(id);
  const prev = rec ? stateOf(rec) : null;
  const state = msg.state;
  if (rec) rec.state = state;
  let view = S.tabs.get(id);
  if (view && !view.live && state === 'waiting_permission') {
    promoteTv(view);
    activate(id);
  }
  view = S.tabs.get(id);
  if (view && view.live) {
    setLoading(view, false);
    if (state === 'running') {
      if (prev !== 'running') {
        view.turnStart = clock.now();
        view.turnHadNew = false;
      }
      armTyping(view);
    } else {
      hideTyping(view, true);
      if (view.cancelling) hooks.restoreCancel(view);
      if (
        prev === 'running' &&
        view.turnHadNew &&
        view.turnStart &&
        !view.rendering &&
        clock.now() - view.turnStart > TURN_END_MIN_MS
      ) {
        closeBlock(view);
        flushFrame(view);
        appendItem(view, el('div', { className: 'turnend', text: 'turno completado ' + hhmm(new Date(clock.now())) }));
        maybeScrollTv(view, false);
      }
      view.turnStart = 0;
      view.turnHadNew = false;
    }
    if ((state === 'idle' || state === 'running') && !view.modes) fetchDetails(id).catch(ignore);
  }
  if (view && !view.live && S.active !== id) hooks.updateComposer(view);
  if (S.active === id) {
    renderStateBadge();
    if (view) hooks.updateComposer(view);
  }
  if (state === 'waiting_permission' && !visibleActive(id)) hooks.markUnread(id);
  hooks.renderList();
}

function onPermRequest(msg) {
  if (msg.requestId !== undefined && msg.requestId !== null) {
    S.perms.set(msg.requestId, { sessionId: msg.sessionId, params: msg.params, at: Date.now() });
  }
  hooks.beep();
  const view = liveView(msg.sessionId);
  if (visibleActive(msg.sessionId)) {
    if (view) hooks.renderPermBanner(view);
  } else {
    hooks.markUnread(msg.sessionId);
  }
  hooks.updateAttn();
}

function onPermResolved(msg) {
  S.perms.delete(msg.requestId);
  const view = liveView(msg.sessionId);
  if (view) hooks.renderPermBanner(view);
  hooks.updateAttn();
}

function onSessionError(msg) {
  const text =
    msg.error !== undefined && msg.error !== null && msg.error !== '' ? String(msg.error) : 'error de sesión';
  toast(text);
  pushRecentError(text, msg.sessionId, Date.now());
  if (S.active === msg.sessionId) err(text);
  const view = liveView(msg.sessionId);
  if (view && view.lastPrompt) {
    const rec = sessionById(msg.sessionId);
    const raw = rec ? rec.state : null;
    if (raw === 'running' || raw === 'waiting_permission' || clock.now() - view.lastPromptAt < RETRY_WINDOW_MS)
      hooks.showSendFail(view, text);
  }
  hooks.updateAttn();
}

/** Dispatches one decoded stream message. */
export function onWs(msg) {
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
  switch (msg.type) {
    case 'backlog':
      onBacklog(msg);
      break;
    case 'session_update':
      onUpdate(msg);
      break;
    case 'session_state':
      onState(msg);
      break;
    case 'permission_request':
      onPermRequest(msg);
      break;
    case 'permission_resolved':
      onPermResolved(msg);
      break;
    case 'sessions_changed':
      Promise.resolve()
        .then(() => hooks.refresh())
        .catch((e) => toast(e && e.message ? e.message : String(e)));
      hooks.scheduleMetaFetch();
      break;
    case 'session_error':
      onSessionError(msg);
      break;
    case 'reload': {
      const view = liveView(msg.sessionId);
      if (view) {
        resetTv(view);
        hooks.renderPermBanner(view);
      }
      break;
    }
    case 'history_loading': {
      const view = liveView(msg.sessionId);
      if (view) setLoading(view, true);
      break;
    }
    default:
      break;
  }
}

provide({ connectWs, wsSend });
