// Unread activity, the attention count (bell pill and document title) and the attention center.
import { $, el, show, isShown } from './dom.js';
import { S, titleOf } from './state.js';
import { hooks, provide } from './hooks.js';
import { relTime } from './util.js';
import { countText } from './list-model.js';

/** Pending permissions plus sessions with unread activity (not the sum of their counts). */
export function attentionCount() {
  return S.perms.size + S.unread.size;
}

/** Document title for an attention count and the stream state. */
export function docTitle(n, streamUp) {
  return (n ? '(' + n + ') ' : '') + (streamUp ? '' : '[offline] ') + 'quorvane';
}

export function updateAttention() {
  const n = attentionCount();
  const pill = $('bellCount');
  if (pill) {
    pill.textContent = n ? countText(n) : '';
    show(pill, n > 0);
  }
  const t = docTitle(n, !!S.wsUp);
  if (document.title !== t) document.title = t;
  const panel = $('attnPanel');
  if (panel && isShown(panel)) renderAttnPanel();
}

export function markUnread(id) {
  if (!id) return;
  S.unread.set(id, (S.unread.get(id) || 0) + 1);
  hooks.updateRowBadge(id);
  updateAttention();
  hooks.scheduleRenderList();
}

export function clearUnread(id) {
  if (!S.unread.has(id)) return;
  S.unread.delete(id);
  hooks.updateRowBadge(id);
  updateAttention();
  hooks.scheduleRenderList();
}

/** Opens the session live and activates it; answers its view. */
export function goToSession(id) {
  hooks.openSess(id, { act: true });
  return S.tabs.get(id) || null;
}

/** Opens the permission's session and brings its banner into view. */
export function goToPerm(reqId) {
  const p = S.perms.get(reqId);
  if (!p || !p.sessionId) return;
  const view = goToSession(p.sessionId);
  requestAnimationFrame(() => {
    const v = view || S.tabs.get(p.sessionId);
    const root = v && (v.root || v.el);
    const banner = root && root.querySelector('.perms');
    if (banner) banner.scrollIntoView({ block: 'nearest' });
  });
}

function item(onClick, ...parts) {
  return el(
    'div',
    {
      className: 'pop-item',
      attrs: { role: 'button', tabindex: '0' },
      on: {
        click: onClick,
        keydown: (e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            onClick(e);
          }
        },
      },
    },
    ...parts,
  );
}

export function renderAttnPanel() {
  const panel = $('attnPanel');
  if (!panel) return;
  const out = [];
  if (S.perms.size) {
    out.push(el('div', { className: 'pop-h', text: 'permisos pendientes' }));
    for (const [ref, p] of S.perms) {
      const tc = p.params && p.params.toolCall;
      const go = (e) => {
        e.stopPropagation();
        goToPerm(ref);
      };
      out.push(
        item(
          go,
          el('span', { className: 'pi-ico warn-i', text: '⚠', attrs: { 'aria-hidden': 'true' } }),
          el('span', { className: 'pi-t', text: (tc && tc.title) || 'permitir acción' }),
          el('span', { className: 'pi-s', text: p.sessionId ? titleOf(p.sessionId) : '' }),
          el('button', { className: 'pi-go', text: 'ir →', attrs: { type: 'button' }, on: { click: go } }),
        ),
      );
    }
  }
  if (S.unread.size) {
    out.push(el('div', { className: 'pop-h', text: 'actividad sin leer' }));
    for (const [id, n] of S.unread) {
      out.push(
        item(
          () => goToSession(id),
          el('span', { className: 'pi-ico', text: '●', attrs: { 'aria-hidden': 'true' } }),
          el('span', { className: 'pi-t', text: titleOf(id) }),
          el('span', { className: 'tcount', text: countText(n) }),
        ),
      );
    }
  }
  const errs = S.recentErrors.slice(-8).reverse();
  if (errs.length) {
    out.push(el('div', { className: 'pop-h', text: 'errores recientes' }));
    for (const e of errs) {
      out.push(
        item(
          () => {
            if (e.sessionId) goToSession(e.sessionId);
          },
          el('span', { className: 'pi-ico err-i', text: '✕', attrs: { 'aria-hidden': 'true' } }),
          el('span', { className: 'pi-t', text: e.msg + (e.sessionId ? ' — ' + titleOf(e.sessionId) : '') }),
          el('span', { className: 'pi-time', text: relTime(e.at) }),
        ),
      );
    }
  }
  if (!out.length) out.push(el('div', { className: 'pop-empty', text: 'sin nada pendiente' }));
  panel.replaceChildren(...out);
}

function onVisible() {
  if (document.hidden || !S.active) return;
  clearUnread(S.active);
  const v = S.tabs.get(S.active);
  if (v) {
    hooks.renderPermBanner(v);
    hooks.maybeScrollTv(v, true);
  }
}

// The frame has one popover hook for all three panels. Wrapped at start-up, once every module
// has installed its own, so the settings and rules panels keep theirs whatever the import order.
function wrapPanelHook() {
  const other = hooks.renderPanel;
  hooks.renderPanel = (which, panel) => (which === 'attn' ? renderAttnPanel() : other(which, panel));
}

provide({
  updateAttn: updateAttention,
  updateAttention,
  attentionCount,
  markUnread,
  clearUnread,
  renderAttnPanel,
  goToSession,
  goToPerm,
  startup: () => {
    wrapPanelHook();
    document.addEventListener('visibilitychange', onVisible);
  },
});
