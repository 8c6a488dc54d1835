// The composer of a live chat view: the growing text area, sending with the local echo and
// images, one automatic retry and the fall-back to text, cancelling a turn, the note about the
// session's writability and the retry banner.
import { el, show } from './dom.js';
import { S, sessionById } from './state.js';
import { hooks, provide } from './hooks.js';
import { api } from './api.js';
import { toast, err } from './ui.js';
import { partOf } from './view-parts.js';
import { composerParts, setComposerParts } from './composer-parts.js';
import { refreshSlash, closeSlash, markSlashSel, pickSlash } from './slash.js';
import { addImage, renderImgTray, onPaste, dataUrl } from './images.js';

/** Error texts that mean the way to the node broke (worth one retry after re-subscribing). */
export const RETRYABLE_ERR = /sin conexi[oó]n|conn|dead|closed|abort|timeout|502|503/i;

const CANCEL_FALLBACK_MS = 15000;
const NOTE_MS = 4000;
const GROW_LINES = 8;
const msgOf = (e) => (e && e.message ? e.message : String(e));

/** Body of a prompt request: text alone, or image blocks followed by the text block. */
export function promptBody(text, imgs) {
  if (!imgs || !imgs.length) return { text };
  return {
    text,
    blocks: imgs.map((i) => ({ type: 'image', data: i.data, mimeType: i.mime })).concat([{ type: 'text', text }]),
  };
}

/**
 * Posts a prompt. A broken connection gets one retry after re-subscribing and waking the session;
 * when that fails too (or any other error) and images were attached, the text goes alone.
 */
export async function postPrompt(id, text, imgs) {
  const post = (body) => api('/sessions/' + id + '/prompt', { method: 'POST', body });
  const images = imgs || [];
  let failure;
  try {
    return await post(promptBody(text, images));
  } catch (e) {
    failure = e;
  }
  if (RETRYABLE_ERR.test(msgOf(failure))) {
    hooks.wsSend({ type: 'subscribe', sessionId: id });
    await api('/sessions/' + id).catch(() => {});
    try {
      return await post(promptBody(text, images));
    } catch (e) {
      failure = e;
    }
  }
  if (images.length) {
    toast('adjuntos no soportados por el daemon — se envió solo el texto');
    return post({ text });
  }
  throw failure;
}

function grow(ta) {
  ta.style.height = 'auto';
  const cs = getComputedStyle(ta);
  let lh = parseFloat(cs.lineHeight);
  if (!(lh > 0)) {
    const fs = parseFloat(cs.fontSize);
    lh = (fs > 0 ? fs : 16) * 1.35;
  }
  const pad = (parseFloat(cs.paddingTop) || 0) + (parseFloat(cs.paddingBottom) || 0);
  const borderBox = cs.boxSizing === 'border-box';
  const border = borderBox ? (parseFloat(cs.borderTopWidth) || 0) + (parseFloat(cs.borderBottomWidth) || 0) : 0;
  // scrollHeight holds the padding but not the border.
  const h = Math.min(ta.scrollHeight, Math.round(lh * GROW_LINES + pad));
  ta.style.height = (borderBox ? h + border : h - pad) + 'px';
}

/** Sends what the composer holds: echo first, then the request. */
export async function send(id) {
  const view = S.tabs.get(id);
  const p = composerParts(view);
  if (!view || !view.live || !p || p.ta.disabled) return;
  const text = p.ta.value.trim();
  const imgs = Array.isArray(view.pendImgs) ? view.pendImgs.splice(0) : [];
  if (!text && !imgs.length) return;
  closeSlash(view);
  p.ta.value = '';
  p.ta.style.height = '';
  renderImgTray(view);
  view.lastPrompt = text;
  view.lastPromptAt = Date.now();
  echo(view, text, imgs);
  // Whether the prompt queues behind a running turn is decided by the state it was sent in: the
  // node turns the session "running" as soon as it takes the prompt.
  const rec = sessionById(id);
  const busy = !!rec && (rec.state === 'running' || rec.state === 'waiting_permission');
  try {
    await postPrompt(id, text, imgs);
    hideSendFail(view);
    if (busy) flashNote(view, '⏳ prompt en cola — se procesa en el turno actual', NOTE_MS);
  } catch (e) {
    const msg = msgOf(e);
    view.pendImgs = imgs.concat(Array.isArray(view.pendImgs) ? view.pendImgs : []);
    renderImgTray(view);
    toast(msg);
    showSendFail(view, msg);
    if (S.active === id) err(msg);
  }
}

function echo(view, text, imgs) {
  hooks.turnSep(view);
  const b = hooks.makeBubble(view, 'user', new Date());
  if (!b || !b.el) return;
  b.el.dataset.echo = '1';
  b.txtEl.textContent = text;
  const e = { el: b.el, txtEl: b.txtEl, timeEl: b.timeEl };
  if (imgs.length) {
    e.echoImgs = el(
      'div',
      { className: 'att-echo' },
      ...imgs.map((i) => el('img', { attrs: { src: dataUrl(i), alt: 'adjunto' } })),
    );
    b.txtEl.append(e.echoImgs);
  }
  view.lastEcho = e;
  hooks.closeBlock(view);
  view.openBlock = null;
  hooks.maybeScrollTv(view, true);
}

// ---- cancel ----

async function cancelTurn(view) {
  const p = composerParts(view);
  if (!p || view.cancelling) return;
  view.cancelling = true;
  p.cancel.disabled = true;
  p.cancel.classList.add('cancelling');
  p.cancel.textContent = '…';
  p.cancel.title = 'cancelando…';
  clearTimeout(view.cancelT);
  view.cancelT = setTimeout(() => restoreCancel(view), CANCEL_FALLBACK_MS);
  try {
    await api('/sessions/' + view.id + '/cancel', { method: 'POST' });
  } catch (e) {
    toast(msgOf(e));
    restoreCancel(view);
  }
}

export function restoreCancel(view) {
  const p = composerParts(view);
  if (!view) return;
  view.cancelling = false;
  clearTimeout(view.cancelT);
  view.cancelT = null;
  if (p) {
    p.cancel.classList.remove('cancelling');
    p.cancel.textContent = '■';
    p.cancel.title = 'cancelar turno';
  }
  updateComposer(view);
}

// ---- state, notes and the retry banner ----

function setNote(p, text, cls) {
  p.note.className = cls;
  p.note.textContent = text;
  show(p.note, !!text);
}

/** Writability of the composer from the cached record; previews refresh their call to action. */
export function updateComposer(view) {
  if (!view) return;
  if (!view.live) {
    hooks.updatePreviewCta(view);
    return;
  }
  const p = composerParts(view);
  if (!p) return;
  const rec = sessionById(view.id);
  const locked = !!rec && rec.locked === true;
  const offline = !!rec && !locked && (rec.state || 'offline') === 'offline';
  if (locked) setNote(p, '🔒 sesión bloqueada por otro cliente — solo lectura', 'sessnote lock');
  else if (offline) setNote(p, 'sesión offline — no se puede escribir', 'sessnote');
  // A flashed note stays for its time; its timer brings the state note back.
  else if (!view.noteT) setNote(p, '', 'sessnote');
  const off = locked || offline;
  p.ta.disabled = off;
  p.send.disabled = off;
  p.cancel.disabled = off || !!view.cancelling;
  p.bar.classList.toggle('off', off);
  if (off && view.slashOpen) closeSlash(view);
}

export function flashNote(view, text, ms = NOTE_MS) {
  const p = composerParts(view);
  if (!view || !view.live || !p) return;
  setNote(p, text, 'sessnote queuehint');
  clearTimeout(view.noteT);
  view.noteT = setTimeout(() => {
    view.noteT = null;
    updateComposer(view);
  }, ms);
}

export function showSendFail(view, text) {
  const p = composerParts(view);
  if (!p) return;
  p.failMsg.textContent = 'falló: ' + text;
  show(p.fail, true);
}

export function hideSendFail(view) {
  const p = composerParts(view);
  if (p) show(p.fail, false);
}

async function retryLast(view) {
  const p = composerParts(view);
  if (!p) return;
  if (!view.lastPrompt) {
    hideSendFail(view);
    return;
  }
  p.failRetry.disabled = true;
  p.failRetry.textContent = 'reintentando…';
  try {
    await api('/sessions/' + view.id + '/prompt', { method: 'POST', body: { text: view.lastPrompt } });
    view.lastPromptAt = Date.now();
    hideSendFail(view);
  } catch (e) {
    toast(msgOf(e));
  }
  p.failRetry.disabled = false;
  p.failRetry.textContent = 'reintentar';
}

// ---- wiring ----

function onKey(view, ev) {
  if (ev.isComposing) return;
  const p = composerParts(view);
  if (view.slashOpen) {
    const n = view.slashList.length;
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      if (n) markSlashSel(view, (view.slashIdx + (ev.key === 'ArrowDown' ? 1 : n - 1) + n) % n);
      return;
    }
    if (ev.key === 'Enter' || ev.key === 'Tab') {
      const cmd = view.slashList[view.slashIdx];
      if (cmd) {
        ev.preventDefault();
        pickSlash(view, cmd.name);
        return;
      }
      closeSlash(view);
      if (ev.key === 'Enter' && !ev.shiftKey) {
        ev.preventDefault();
        send(view.id);
      }
      return;
    }
    if (ev.key === 'Escape') {
      // Only the popup closes: the find bar, panels and drawer keep theirs for the next Escape.
      ev.preventDefault();
      ev.stopPropagation();
      closeSlash(view);
      return;
    }
  }
  if (ev.key === 'Enter' && !ev.shiftKey) {
    ev.preventDefault();
    send(view.id);
  }
  if (p && ev.key === 'Enter' && ev.shiftKey) requestAnimationFrame(p.grow);
}

/** Looks up an existing child by class or creates it inside `parent`. */
function ensure(parent, cls, make) {
  let e = parent.querySelector(':scope > .' + cls);
  if (!e) {
    e = make();
    parent.append(e);
  }
  return e;
}

/** Fills the composer containers of a new chat view and wires them. */
export function wireComposer(view) {
  const bar = partOf(view, 'barwrap');
  if (!bar) return;
  if (!Array.isArray(view.pendImgs)) view.pendImgs = [];
  if (!Array.isArray(view.slashList)) view.slashList = [];
  if (typeof view.slashIdx !== 'number') view.slashIdx = -1;
  const tray = ensure(bar, 'imgtray', () => el('div', { className: 'imgtray hidden' }));
  const pbar = ensure(bar, 'promptbar', () => el('div', { className: 'promptbar' }));
  const ta = ensure(pbar, 'prompt', () =>
    el('textarea', {
      className: 'prompt',
      attrs: {
        rows: '1',
        placeholder: 'mensaje… (Enter envía, Shift+Enter salto, / comandos)',
        'aria-label': 'mensaje',
      },
    }),
  );
  const sendBtn = ensure(pbar, 'sendbtn', () =>
    el('button', {
      className: 'sendbtn',
      text: '➤',
      title: 'enviar',
      attrs: { type: 'button', 'aria-label': 'enviar' },
    }),
  );
  const cancel = ensure(pbar, 'cancelbtn', () =>
    el('button', {
      className: 'cancelbtn',
      text: '■',
      title: 'cancelar turno',
      attrs: { type: 'button', 'aria-label': 'cancelar' },
    }),
  );
  const pop = ensure(bar, 'slashpop', () =>
    el('div', { className: 'slashpop hidden', attrs: { role: 'listbox', 'aria-label': 'comandos' } }),
  );
  const note =
    partOf(view, 'sessnote') || bar.parentNode.insertBefore(el('div', { className: 'sessnote hidden' }), bar);
  const fail =
    partOf(view, 'sendfail') || bar.parentNode.insertBefore(el('div', { className: 'sendfail hidden' }), bar);
  const failMsg = ensure(fail, 'sf-msg', () => el('span', { className: 'sf-msg' }));
  const failRetry = ensure(fail, 'sf-retry', () =>
    el('button', { className: 'sf-retry', text: 'reintentar', attrs: { type: 'button' } }),
  );
  const failX = ensure(fail, 'sf-x', () =>
    el('button', {
      className: 'sf-x',
      text: '✕',
      title: 'descartar',
      attrs: { type: 'button', 'aria-label': 'descartar' },
    }),
  );
  show(fail, false);
  const p = { bar: pbar, ta, send: sendBtn, cancel, tray, pop, note, fail, failMsg, failRetry, grow: () => grow(ta) };
  setComposerParts(view, p);

  ta.addEventListener('input', () => {
    grow(ta);
    view.slashIdx = 0;
    refreshSlash(view);
  });
  ta.addEventListener('keydown', (e) => onKey(view, e));
  ta.addEventListener('blur', () => setTimeout(() => closeSlash(view), 120));
  ta.addEventListener('paste', (e) => onPaste(view, e));
  sendBtn.addEventListener('click', () => send(view.id));
  cancel.addEventListener('click', () => cancelTurn(view));
  failRetry.addEventListener('click', () => retryLast(view));
  failX.addEventListener('click', () => hideSendFail(view));
  updateComposer(view);
}

provide({
  wireComposer,
  updateComposer,
  flashNote,
  showSendFail,
  hideSendFail,
  restoreCancel,
  refreshSlash,
  closeSlash,
  send,
  postPrompt,
  addImage,
  renderImgTray,
});
