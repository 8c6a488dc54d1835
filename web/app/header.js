// The session header: state badge, mode and model selects, and the turn clock.
import { $, el, show } from './dom.js';
import { S, sessionById } from './state.js';
import { provide } from './hooks.js';
import { api } from './api.js';
import { toast } from './ui.js';
import { stateOf } from './util.js';

const activeView = () => (S.active ? S.tabs.get(S.active) || null : null);

/** Redraws the state badge of the active session. */
export function renderStateBadge() {
  const b = $('sessState');
  if (!b) return;
  const view = activeView();
  if (!view) {
    show(b, false);
    return;
  }
  if (!view.live) {
    b.className = 'badge preview';
    b.textContent = 'vista previa';
  } else {
    const st = stateOf(sessionById(view.id));
    b.className = 'badge ' + st;
    b.textContent = st;
  }
  show(b, true);
}

function fill(sel, items) {
  sel.replaceChildren(...items);
}

/** Fills the header selects from a view's modes and model option. */
export function fillHeader(view) {
  const modeSel = $('modeSel');
  const modelSel = $('modelSel');
  if (modeSel) {
    const m = view && view.modes;
    const list = m && Array.isArray(m.availableModes) ? m.availableModes : [];
    fill(
      modeSel,
      list
        .filter((x) => x && x.id !== undefined)
        .map((x) => {
          const o = el('option', { text: String(x.name || x.id) });
          o.value = String(x.id);
          o.selected = String(x.id) === String(m.currentModeId);
          return o;
        }),
    );
  }
  if (modelSel) {
    const mo = view && view.model;
    const list = mo && Array.isArray(mo.options) ? mo.options : [];
    fill(
      modelSel,
      list
        .filter((x) => x && x.value !== undefined)
        .map((x) => {
          const o = el('option', { text: String(x.name || x.value) });
          o.value = String(x.value);
          if (x.description) o.title = String(x.description);
          o.selected = String(x.value) === String(mo.currentValue);
          return o;
        }),
    );
  }
  syncSels();
}

/** Each select is shown only while a session is active and it has options. */
export function syncSels() {
  for (const id of ['modeSel', 'modelSel']) {
    const sel = $(id);
    if (sel) show(sel, !!activeView() && sel.options.length > 0);
  }
}

async function onModeChange(ev) {
  const view = activeView();
  if (!view) return;
  const modeId = ev.target.value;
  try {
    await api('/sessions/' + encodeURIComponent(view.id) + '/mode', { method: 'POST', body: { modeId } });
    view.modes = Object.assign({}, view.modes || {}, { currentModeId: modeId });
  } catch (e) {
    toast(e && e.message ? e.message : String(e));
  }
}

async function onModelChange(ev) {
  const view = activeView();
  if (!view) return;
  const value = ev.target.value;
  try {
    await api('/sessions/' + encodeURIComponent(view.id) + '/config', {
      method: 'POST',
      body: { configId: 'model', value },
    });
    if (view.model) view.model = Object.assign({}, view.model, { currentValue: value });
  } catch (e) {
    toast(e && e.message ? e.message : String(e));
  }
}

/** Minutes and seconds, two digits each at least; minutes do not wrap at 60. */
export function clockText(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return String(Math.floor(s / 60)).padStart(2, '0') + ':' + String(s % 60).padStart(2, '0');
}

/** One tick of the turn clock. */
export function tickClock(now = Date.now()) {
  const c = $('turnClock');
  if (!c) return;
  const view = activeView();
  const rec = view ? sessionById(view.id) : null;
  if (!view || !view.live || !rec || rec.state !== 'running') {
    show(c, false);
    return;
  }
  // A view opened in the middle of a turn counts from its first tick.
  if (!view.turnStart) view.turnStart = now;
  c.textContent = clockText(now - view.turnStart);
  show(c, true);
}

function startHeader() {
  const badge = $('sessState');
  if (badge && !$('turnClock')) {
    const c = el('span', {
      className: 'tclock hidden',
      title: 'tiempo del turno en curso',
      attrs: { id: 'turnClock' },
    });
    badge.after(c);
  }
  setInterval(() => tickClock(), 1000);
  const modeSel = $('modeSel');
  if (modeSel) modeSel.addEventListener('change', onModeChange);
  const modelSel = $('modelSel');
  if (modelSel) modelSel.addEventListener('change', onModelChange);
}

provide({ renderStateBadge, startup: startHeader });
