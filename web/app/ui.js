// Frame widgets: toasts, the error line, request tracking with the slow marker on the connection
// dot, the three popovers, the sidebar drawer and the logged-in switch.
import { $, el, show, isShown } from './dom.js';
import { S, applySettings } from './state.js';
import { hooks } from './hooks.js';

export const TOAST_MS = 4500;
export const SLOW_MS = 1200;

/** Appends a toast; kind "ok" is styled as success, anything else as error. */
export function toast(text, kind) {
  const box = $('toasts');
  if (!box) return null;
  const t = el('div', { className: 'toast ' + (kind === 'ok' ? 'ok' : 'err'), text });
  box.append(t);
  setTimeout(() => t.remove(), TOAST_MS);
  return t;
}

/** Shows a message in the error line; an empty text hides it. */
export function err(text) {
  const line = $('err');
  if (!line) return;
  line.textContent = text ? String(text) : '';
  show(line, !!text);
}

/** Connection dot: "on", "wait" or "off". */
export function setWsDot(state) {
  const dot = $('wsdot');
  if (!dot) return;
  dot.classList.toggle('on', state === 'on');
  dot.classList.toggle('reconnecting', state === 'wait');
  dot.title = dotTitle(dot);
}

function dotTitle(dot) {
  if (dot.classList.contains('on')) return 'conectado';
  return dot.classList.contains('reconnecting') ? 'reconectando…' : 'desconectado';
}

export function apiTrackStart() {
  S.apiPending += 1;
  if (S.apiPending === 1) {
    S.apiSlowT = setTimeout(() => {
      S.apiSlowT = null;
      const dot = $('wsdot');
      if (!dot) return;
      dot.classList.add('slow');
      dot.title = 'el daemon responde lento…';
    }, SLOW_MS);
  }
}

export function apiTrackEnd() {
  S.apiPending = Math.max(0, S.apiPending - 1);
  if (S.apiPending > 0) return;
  S.apiPending = 0;
  if (S.apiSlowT) clearTimeout(S.apiSlowT);
  S.apiSlowT = null;
  const dot = $('wsdot');
  if (dot && dot.classList.contains('slow')) {
    dot.classList.remove('slow');
    dot.title = dotTitle(dot);
  }
}

export const PANELS = { attn: 'attnPanel', set: 'setPanel', rules: 'rulesPanel' };
export const PANEL_BUTTONS = { attn: 'bellBtn', set: 'setBtn', rules: 'rulesBtn' };

export function hidePanels() {
  for (const id of Object.values(PANELS)) show($(id), false);
}

/** Opens one popover (closing the others) or closes it when it is open. */
export function togglePanel(which) {
  const panel = $(PANELS[which]);
  if (!panel) return;
  const wasOpen = isShown(panel);
  for (const [k, id] of Object.entries(PANELS)) if (k !== which) show($(id), false);
  if (wasOpen) {
    show(panel, false);
    return;
  }
  try {
    hooks.renderPanel(which, panel);
  } catch (e) {
    console.error(e);
  }
  const bar = $('topbar');
  panel.style.top = Math.round((bar ? bar.getBoundingClientRect().bottom : 0) + 4) + 'px';
  show(panel, true);
}

/** Hides the popovers when a pointer goes down outside them and their buttons. */
export function onOutsidePointer(ev) {
  const t = ev.target;
  const inside = (id) => {
    const e = $(id);
    return e && t instanceof Node && e.contains(t);
  };
  if (Object.values(PANELS).some(inside) || Object.values(PANEL_BUTTONS).some(inside)) return;
  hidePanels();
}

const NARROW = '(max-width: 59.99rem)';

export function isNarrow() {
  return !!(window.matchMedia && window.matchMedia(NARROW).matches);
}

export function closeDrawer() {
  document.body.classList.remove('drawer-open');
}

/** The menu button: drawer in the narrow layout, collapsed sidebar in the wide one. */
export function toggleSidebar() {
  if (isNarrow()) {
    document.body.classList.toggle('drawer-open');
    return;
  }
  S.settings.sbCollapsed = !S.settings.sbCollapsed;
  applySettings();
}

/** Switches between the login card and the shell. */
export function loggedIn(on) {
  const login = $('login');
  if (login) login.style.display = on ? 'none' : 'flex';
  for (const id of ['shell', 'menuBtn', 'bellBtn', 'setBtn', 'rulesBtn', 'palBtn']) show($(id), on);
  if (!on) closeDrawer();
}
