// Pending permission requests of every session: the banner of a view, answering, the list
// request and the beep. A request is keyed by the full reference the connection layer gives it
// (node, session and request), and answered with that same reference.
import { el, show } from './dom.js';
import { S, QVN_EMBED } from './state.js';
import { hooks, provide } from './hooks.js';
import { goToPerm, goToSession } from './attention.js';
import { api } from './api.js';
import { toast } from './ui.js';
import { partOf } from './view-parts.js';

/** Pending requests of one session, in arrival order: [ref, entry]. */
export function permsOf(sessionId) {
  return Array.from(S.perms).filter(([, p]) => p && p.sessionId === sessionId);
}

/** Banner title of the first of `count` pending requests. */
export function permTitle(params, count) {
  const tc = params && params.toolCall;
  return '⚠ ' + ((tc && tc.title) || 'permitir acción') + '?' + (count > 1 ? '  · +' + (count - 1) + ' más' : '');
}

export function renderPermBanner(view) {
  const box = partOf(view, 'perms');
  if (!box) return;
  const pending = view.live ? permsOf(view.id) : [];
  if (!pending.length) {
    box.replaceChildren();
    show(box, false);
    return;
  }
  const [ref, p] = pending[0];
  const opts = p.params && Array.isArray(p.params.options) ? p.params.options : [];
  const btn = (cls, text, outcome) =>
    el('button', {
      className: 'perm-btn ' + cls,
      text,
      attrs: { type: 'button' },
      on: { click: () => answerPerm(ref, outcome) },
    });
  box.replaceChildren(
    el('div', { className: 'perm-title', text: permTitle(p.params, pending.length) }),
    el(
      'div',
      { className: 'perm-opts' },
      ...opts
        .filter((o) => o && o.optionId != null)
        .map((o) =>
          btn(String(o.kind || '').replace(/\s+/g, ''), String(o.name || o.optionId), {
            outcome: 'selected',
            optionId: o.optionId,
          }),
        ),
      btn('cancel', 'cancelar', { outcome: 'cancelled' }),
    ),
  );
  show(box, true);
}

/** Removes the request locally at once, then sends the answer; a failure is only reported. */
export async function answerPerm(ref, outcome) {
  const p = S.perms.get(ref);
  S.perms.delete(ref);
  const view = p && S.tabs.get(p.sessionId);
  if (view) renderPermBanner(view);
  hooks.updateAttn();
  try {
    await api('/permissions/' + encodeURIComponent(ref), { method: 'POST', body: { outcome } });
  } catch (e) {
    toast(e && e.message ? e.message : String(e));
  }
}

/**
 * A press on a permission's desktop notification, named by the request's reference. A button
 * answers with its option only while the request is still pending here and the option is one the
 * agent offered; the click on the notification itself opens the session.
 */
export function answerFromNotice(ref, action) {
  const p = S.perms.get(ref);
  if (action === 'default') {
    if (p) goToPerm(ref);
    else {
      const parts = String(ref).split('~');
      if (parts.length >= 3) goToSession(parts[0] + '~' + parts[1]);
    }
    return;
  }
  if (!p || !action.startsWith('opt:')) return;
  const wanted = action.slice('opt:'.length);
  const opts = p.params && Array.isArray(p.params.options) ? p.params.options : [];
  const opt = opts.find((o) => o && o.optionId != null && String(o.optionId) === wanted);
  if (opt) answerPerm(ref, { outcome: 'selected', optionId: opt.optionId });
}

/** Replaces the pending map with the nodes' lists. */
export async function fetchPermissions() {
  const r = await api('/permissions');
  S.perms.clear();
  for (const p of r && Array.isArray(r.pending) ? r.pending : []) {
    if (p && p.requestId != null)
      S.perms.set(p.requestId, { sessionId: p.sessionId, params: p.params, at: p.at || Date.now() });
  }
  for (const v of S.tabs.values()) renderPermBanner(v);
  hooks.updateAttn();
}

// ---- beep ----

let audio = null;

function audioCtx() {
  if (!audio) {
    const AC = globalThis.AudioContext || globalThis.webkitAudioContext;
    if (!AC) return null;
    try {
      audio = new AC();
    } catch (e) {
      return null;
    }
  }
  if (audio.state === 'suspended') audio.resume().catch(() => {});
  return audio;
}

export function beep() {
  if (!S.settings || S.settings.beep !== true) return;
  try {
    const ctx = audioCtx();
    if (!ctx) return;
    const t = ctx.currentTime;
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.value = 880;
    gain.gain.setValueAtTime(0.0001, t);
    gain.gain.exponentialRampToValueAtTime(0.05, t + 0.012);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.18);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(t);
    osc.stop(t + 0.2);
  } catch (e) {
    /* no sound is better than a broken handler */
  }
}

// Web views only let audio start after a user gesture.
function unlockAudio() {
  if (S.settings && S.settings.beep === true) audioCtx();
}

provide({
  renderPermBanner,
  answerPerm,
  fetchPermissions,
  loadPerms: fetchPermissions,
  beep,
  startup: () => {
    document.addEventListener('pointerdown', unlockAudio, true);
    const Q = globalThis.QVN;
    if (QVN_EMBED && Q && typeof Q.onNotifyAction === 'function') Q.onNotifyAction(answerFromNotice);
  },
});
