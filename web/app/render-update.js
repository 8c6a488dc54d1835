// Drawing one session update into a chat view: streamed user, agent and thought text, tool
// calls and their updates, plans, mode and command announcements.
//
// Streamed agent text is markdown and arrives in small chunks. Drawing the whole bubble again at
// every chunk costs time proportional to the message so far; instead the text is drawn at most
// once per frame, and only its still-growing tail: the part that can no longer render
// differently (mdStableCut) is drawn once and kept.
import { el } from './dom.js';
import { S, sessionById } from './state.js';
import { hooks } from './hooks.js';
import { metaTs, META_NS, setTimeEl } from './util.js';
import { mdRender, mdStableCut } from './markdown.js';
import {
  makeBubble,
  turnSep,
  daySep,
  clampCheck,
  armTyping,
  hideTyping,
  scheduleFrame,
  appendItem,
  lastItem,
} from './chat-view.js';
import { toolCard, fillToolBody, setToolStatus, renderPlanUpdate } from './tool-cards.js';

export { toggleGroup } from './tool-cards.js';

const CONTENT_KINDS = new Set([
  'user_message_chunk',
  'agent_message_chunk',
  'agent_thought_chunk',
  'tool_call',
  'tool_call_update',
  'plan',
]);

/** Below this many characters the growing tail is simply drawn again. */
export const TAIL_KEEP = 1024;

const chunkText = (u) => {
  const c = u.content;
  if (c && typeof c === 'object' && !Array.isArray(c) && c.text !== undefined && c.text !== null) return String(c.text);
  return '';
};

/**
 * Draws the streamed agent text that arrived since the last drawing. Finished lines are drawn
 * once into blocks of their own; only the block of the still-growing tail is drawn again, so
 * neither the markup nor the layout work grows with the message.
 */
export function flushBlock(view) {
  const b = view.openBlock;
  if (!b || !b.dirty) return;
  b.dirty = false;
  if (b.kind !== 'agent') return;
  let tail = b.buf.slice(b.keptLen);
  const cut = mdStableCut(tail, TAIL_KEEP, { linesOnly: true });
  if (cut > 0) {
    if (b.keptLen === 0) b.txtEl.replaceChildren();
    const seg = document.createElement('div');
    seg.innerHTML = mdRender(tail.slice(0, cut));
    if (b.tailEl) b.tailEl.before(seg);
    else b.txtEl.append(seg);
    b.keptLen += cut;
    tail = tail.slice(cut);
  }
  if (b.keptLen === 0) {
    b.txtEl.innerHTML = mdRender(tail);
  } else {
    if (!b.tailEl) {
      b.tailEl = document.createElement('div');
      b.txtEl.append(b.tailEl);
    }
    b.tailEl.innerHTML = mdRender(tail);
  }
  clampCheck(b.el, b.txtEl, b.buf);
}

/** Ends the open block (drawing what it still owes) so the next chunk starts a new one. */
export function closeBlock(view) {
  if (view.openBlock) flushBlock(view);
  view.openBlock = null;
}

function userChunk(view, u, date) {
  const meta = u._meta && typeof u._meta === 'object' ? u._meta : {};
  const sub = meta[META_NS + '/messageSubIndex'];
  let b = view.openBlock;
  if (sub === 0 || !b || b.kind !== 'user') {
    closeBlock(view);
    const echo = view.lastEcho;
    if (echo && echo.el !== lastItem(view)) view.lastEcho = null;
    if (view.lastEcho) {
      // The agent's copy of the message this page echoed: keep the bubble, take the agent's time.
      const e = view.lastEcho;
      setTimeEl(e.timeEl, date);
      b = { kind: 'user', el: e.el, txtEl: e.txtEl, buf: '', echoImgs: e.echoImgs || null };
      view.lastEcho = null;
    } else {
      turnSep(view);
      const nb = makeBubble(view, 'user', date);
      b = { kind: 'user', el: nb.el, txtEl: nb.txtEl, buf: '' };
    }
    view.openBlock = b;
  }
  b.buf += chunkText(u);
  b.txtEl.textContent = b.buf;
  if (b.echoImgs) b.txtEl.append(b.echoImgs);
  clampCheck(b.el, b.txtEl, b.buf);
}

function agentChunk(view, u, date) {
  let b = view.openBlock;
  if (!b || b.kind !== 'agent') {
    closeBlock(view);
    const nb = makeBubble(view, 'agent', date);
    b = { kind: 'agent', el: nb.el, txtEl: nb.txtEl, buf: '', keptLen: 0, tailEl: null, dirty: false };
    view.openBlock = b;
  }
  const text = chunkText(u);
  if (!text) return;
  b.buf += text;
  b.dirty = true;
  scheduleFrame(view);
}

function thoughtChunk(view, u, date) {
  let b = view.openBlock;
  if (!b || b.kind !== 'thought') {
    closeBlock(view);
    daySep(view, date);
    const body = el('div', { className: 'body' });
    const det = el('details', { className: 'thought' }, el('summary', { text: 'pensamiento' }), body);
    appendItem(view, det);
    b = { kind: 'thought', el: det, txtEl: body, buf: '' };
    view.openBlock = b;
  }
  b.buf += chunkText(u);
  b.txtEl.textContent = b.buf;
}

/** Draws one session update. */
export function renderUpdate(view, u) {
  if (!view || !u || typeof u !== 'object' || Array.isArray(u)) return;
  const kind = u.sessionUpdate;
  if (view.live && !view.rendering) {
    view.lastEventAt = Date.now();
    hideTyping(view, false);
    const rec = sessionById(view.id);
    if (rec && rec.state === 'running') armTyping(view);
    if (CONTENT_KINDS.has(kind)) view.turnHadNew = true;
  }
  const date = metaTs(u);
  switch (kind) {
    case 'user_message_chunk':
      userChunk(view, u, date);
      break;
    case 'agent_message_chunk':
      agentChunk(view, u, date);
      break;
    case 'agent_thought_chunk':
      thoughtChunk(view, u, date);
      break;
    case 'tool_call': {
      closeBlock(view);
      const card = toolCard(view, u, date);
      if (u.toolCallId !== undefined && u.toolCallId !== null) view.toolEls.set(String(u.toolCallId), card);
      break;
    }
    case 'tool_call_update': {
      const key = u.toolCallId === undefined || u.toolCallId === null ? null : String(u.toolCallId);
      let card = key === null ? null : view.toolEls.get(key);
      if (!card) {
        closeBlock(view);
        card = toolCard(
          view,
          { toolCallId: u.toolCallId, kind: u.kind, title: u.title || 'tool', status: u.status },
          date,
        );
        if (key !== null) view.toolEls.set(key, card);
      }
      if (u.status !== undefined && u.status !== null && u.status !== '') setToolStatus(card, String(u.status));
      fillToolBody(card, u);
      break;
    }
    case 'plan':
      closeBlock(view);
      renderPlanUpdate(view, u, date);
      break;
    case 'current_mode_update':
      if (u.currentModeId !== undefined && u.currentModeId !== null) {
        view.modes = Object.assign({}, view.modes || {}, { currentModeId: u.currentModeId });
        if (S.active === view.id) {
          const sel = document.getElementById('modeSel');
          if (sel && Array.from(sel.options).some((o) => o.value === String(u.currentModeId)))
            sel.value = String(u.currentModeId);
        }
      }
      break;
    case 'available_commands_update':
      view.commands = Array.isArray(u.availableCommands) ? u.availableCommands : [];
      if (view.slashOpen) hooks.refreshSlash(view);
      break;
    default:
      break;
  }
}
