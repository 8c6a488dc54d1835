// The chat view of one session: its object, its element tree, bubbles, separators, scrolling,
// the typing indicator, loading, reset, chunked drawing and the delegated clicks of its list.
// Agent text only ever reaches the DOM as text, or as HTML made by mdRender (which escapes).
import { el, show } from './dom.js';
import { S, sessionById } from './state.js';
import { hooks } from './hooks.js';
import { dayKey, dayLabel, setTimeEl, ts } from './util.js';
import { mdRender } from './markdown.js';
import { copyText } from './copy.js';
import { flushBlock, toggleGroup } from './render-update.js';
import { renderUpdate } from './render-update.js';

export const CLAMP_MIN_CHARS = 900;
export const CLAMP_MIN_PX = 320;
export const STICK_PX = 80;
export const FAB_PX = 200;
export const TYPING_MS = 2000;
export const CHUNK_LIMIT = 800;
export const CHUNK_SIZE = 100;
/** Items of the list per block (see appendItem). */
export const BLOCK_ITEMS = 40;

/** Full text of output blocks, for copying what the screen may show cut. */
export const fullText = new WeakMap();

/** Builds a chat view object and its element tree. */
export function makeChatView(id, live = true) {
  const msgs = el('div', { className: 'msgs', attrs: { role: 'log', 'aria-live': 'off' } });
  const findbar = el('div', { className: 'findbar hidden' });
  const fab = el('button', {
    className: 'scrollfab hidden',
    text: '↓',
    title: 'ir al final',
    attrs: { type: 'button', 'aria-label': 'ir al final' },
  });
  const typing = el('div', { className: 'typing hidden', text: 'escribiendo…' });
  const loadhint = el('div', { className: 'loadhint hidden', text: 'cargando historial…' });
  const permsEl = el('div', { className: 'perms hidden' });
  const noteEl = el('div', { className: 'sessnote hidden' });
  const sendfailEl = el('div', { className: 'sendfail hidden' });
  const pvctaEl = el('div', { className: 'pvcta hidden' });
  const barwrap = el('div', { className: 'barwrap' });
  const root = el(
    'div',
    { className: 'chatview', attrs: { 'data-sid': id } },
    msgs,
    findbar,
    fab,
    typing,
    loadhint,
    permsEl,
    noteEl,
    sendfailEl,
    pvctaEl,
    barwrap,
  );

  const view = {
    id,
    live: live !== false,
    openBlock: null,
    planEl: null,
    toolEls: new Map(),
    lastEcho: null,
    stick: true,
    modes: null,
    model: null,
    loading: false,
    commands: null,
    lastDay: 0,
    slashOpen: false,
    slashIdx: -1,
    slashList: [],
    slashFoot: null,
    lastPrompt: null,
    lastPromptAt: 0,
    turnStart: 0,
    turnHadNew: false,
    rendering: false,
    chunking: false,
    pendingUpdates: [],
    renderGen: 0,
    lastEventAt: 0,
    typingT: null,
    cancelT: null,
    noteT: null,
    cancelling: false,
    pendImgs: [],
    hits: [],
    hitIdx: -1,
    detailsErrAt: 0,
    // Elements (the composer, permission and find modules fill their own containers).
    root,
    msgs,
    findbar,
    fab,
    typing,
    loadhint,
    permsEl,
    noteEl,
    sendfailEl,
    pvctaEl,
    barwrap,
    // Frame-coalesced drawing of the streamed block and of scrolling.
    frameT: null,
    wantScroll: false,
    wantScrollForce: false,
  };

  msgs.addEventListener('scroll', () => {
    view.stick = distanceFromBottom(view) < STICK_PX;
    updateFab(view);
  });
  msgs.addEventListener('click', (ev) => onListClick(view, ev));
  fab.addEventListener('click', () => {
    view.stick = true;
    maybeScrollTv(view, true);
  });
  for (const wire of [hooks.wireComposer, hooks.wireFind]) {
    try {
      wire(view);
    } catch (e) {
      console.error(e);
    }
  }
  applyMode(view);
  return view;
}

/** Preview or live layout: the call to action or the composer. */
export function applyMode(view) {
  show(view.pvctaEl, !view.live);
  show(view.barwrap, view.live);
  show(view.noteEl, false);
}

function distanceFromBottom(view) {
  const m = view.msgs;
  return m.scrollHeight - m.scrollTop - m.clientHeight;
}

/** Shows the scroll-to-bottom button only when the list is well away from the bottom. */
export function updateFab(view) {
  show(view.fab, distanceFromBottom(view) > FAB_PX);
}

/** Runs the pending drawing of a view now (streamed text, then a requested scroll). */
export function flushFrame(view) {
  if (view.frameT) {
    cancelAnimationFrame(view.frameT.raf);
    clearTimeout(view.frameT.timer);
    view.frameT = null;
  }
  flushBlock(view);
  if (view.wantScroll) {
    const force = view.wantScrollForce;
    view.wantScroll = false;
    view.wantScrollForce = false;
    if (force || view.stick) view.msgs.scrollTop = view.msgs.scrollHeight;
    updateFab(view);
  }
}

/**
 * Draws once at the next frame whatever the view accumulated. A timer backs the frame up:
 * hidden pages get no animation frames.
 */
export function scheduleFrame(view) {
  if (view.frameT) return;
  const run = () => flushFrame(view);
  view.frameT = {
    raf: typeof requestAnimationFrame === 'function' ? requestAnimationFrame(run) : 0,
    timer: setTimeout(run, 250),
  };
}

/** Scrolls to the very bottom when forced or stuck (at the next frame), then updates the button. */
export function maybeScrollTv(view, force) {
  if (!view) return;
  view.wantScroll = true;
  if (force) view.wantScrollForce = true;
  scheduleFrame(view);
}

/**
 * Appends one item (bubble, thought, separator, tool group, plan...) to the list. Items live in
 * blocks of BLOCK_ITEMS, and only blocks are skipped off screen: the browser then tracks and lays
 * out one box per block at every frame instead of one per item, which in a conversation of
 * thousands of items made every frame cost tens of milliseconds.
 */
export function appendItem(view, node) {
  let block = view.msgs.lastElementChild;
  if (!block || !block.classList.contains('mblock') || block.childElementCount >= BLOCK_ITEMS) {
    // The last two blocks are always laid out (class "tail"): a positional selector instead would
    // restyle every block whenever one is added. A chunked drawing marks them only at its end
    // (settleTail), so that what it draws off screen is not laid out chunk after chunk.
    const older = block && block.previousElementSibling;
    if (older && !view.chunking) older.classList.remove('tail');
    block = el('div', { className: view.chunking ? 'mblock' : 'mblock tail' });
    view.msgs.append(block);
  }
  block.append(node);
  if (block.childElementCount >= BLOCK_ITEMS) block.classList.add('full');
  return node;
}

/** Marks the last two blocks as always laid out, after a chunked drawing. */
function settleTail(view) {
  view.chunking = false;
  const last = view.msgs.lastElementChild;
  for (const b of [last, last && last.previousElementSibling]) {
    if (b && b.classList.contains('mblock')) b.classList.add('tail');
  }
}

/** The last item of the list, or null. */
export function lastItem(view) {
  const last = view.msgs.lastElementChild;
  return last && last.classList.contains('mblock') ? last.lastElementChild : last;
}

/** Appends a day separator when the date falls on another day than the last one. */
export function daySep(view, date) {
  const k = dayKey(date);
  if (k === view.lastDay) return;
  view.lastDay = k;
  appendItem(view, el('div', { className: 'daysep' }, el('span', { text: dayLabel(date) })));
}

/** Appends a turn separator unless the list is empty or already ends with a separator. */
export function turnSep(view) {
  const last = lastItem(view);
  if (!last || last.classList.contains('turnsep') || last.classList.contains('daysep')) return;
  appendItem(view, el('div', { className: 'turnsep' }));
}

/** Adds a bubble (class "user" or "agent") dated `date`: { el, txtEl, timeEl }. */
export function makeBubble(view, cls, date) {
  daySep(view, date);
  const txtEl = el('div', { className: 'txt' });
  const timeEl = el('span', { className: 'time' });
  setTimeEl(timeEl, date);
  const b = el(
    'div',
    { className: 'msg ' + cls },
    txtEl,
    el('button', { className: 'more', text: 'ver más', attrs: { type: 'button' } }),
    el('button', {
      className: 'msgcopy',
      text: 'copiar',
      title: 'copiar mensaje',
      attrs: { type: 'button', 'aria-label': 'copiar mensaje' },
    }),
    timeEl,
  );
  appendItem(view, b);
  return { el: b, txtEl, timeEl };
}

/** Clamps a long, tall bubble (once); "ver más" undoes it for good. */
export function clampCheck(bubble, txtEl, text) {
  if (!bubble || bubble.dataset.expanded === '1' || bubble.classList.contains('clamped')) return;
  const s = text === undefined ? txtEl.textContent : text;
  if (!s || s.length < CLAMP_MIN_CHARS) return;
  if (txtEl.scrollHeight > CLAMP_MIN_PX) bubble.classList.add('clamped');
}

function expandBubble(bubble) {
  bubble.classList.remove('clamped');
  bubble.dataset.expanded = '1';
  const more = bubble.querySelector(':scope > .more');
  if (more) more.remove();
}

/** Shows the typing indicator 2 s from now if the session is still running then. */
export function armTyping(view) {
  clearTimeout(view.typingT);
  view.typingT = setTimeout(() => {
    view.typingT = null;
    const rec = sessionById(view.id);
    if (rec && rec.state === 'running') show(view.typing, true);
  }, TYPING_MS);
}

export function hideTyping(view, cancel) {
  show(view.typing, false);
  if (cancel) {
    clearTimeout(view.typingT);
    view.typingT = null;
  }
}

export function setLoading(view, on) {
  view.loading = !!on;
  show(view.loadhint, view.loading);
  view.msgs.classList.toggle('loading', view.loading);
}

/** Empties a view for a fresh drawing (backlog, reload, history) and aborts chunked drawing. */
export function resetTv(view) {
  if (view.frameT) {
    cancelAnimationFrame(view.frameT.raf);
    clearTimeout(view.frameT.timer);
    view.frameT = null;
  }
  view.wantScroll = false;
  view.wantScrollForce = false;
  view.msgs.replaceChildren();
  view.openBlock = null;
  view.planEl = null;
  view.toolEls = new Map();
  view.lastEcho = null;
  view.stick = true;
  view.lastDay = 0;
  view.renderGen += 1;
  view.rendering = false;
  view.chunking = false;
  view.pendingUpdates = [];
  view.turnStart = 0;
  view.turnHadNew = false;
  view.hits = [];
  view.hitIdx = -1;
  try {
    hooks.findClear(view);
    hooks.hideSendFail(view);
  } catch (e) {
    console.error(e);
  }
  hideTyping(view, true);
}

const isRegistered = (view) => S.tabs.get(view.id) === view;

/**
 * Draws `list` with `draw`; beyond 800 items in chunks of 100 in idle time. A reset, a disposal
 * or an unregistered view stops it silently (the completion then never runs).
 */
export function renderChunked(view, list, draw, done) {
  const items = Array.isArray(list) ? list : [];
  const run = (from, to) => {
    for (let i = from; i < to; i++) {
      try {
        draw(view, items[i]);
      } catch (e) {
        console.error(e);
      }
    }
  };
  if (items.length <= CHUNK_LIMIT) {
    run(0, items.length);
    if (done) done();
    return;
  }
  view.renderGen += 1;
  const gen = view.renderGen;
  view.chunking = true;
  let at = 0;
  const idle =
    typeof requestIdleCallback === 'function'
      ? (fn) => requestIdleCallback(fn, { timeout: 80 })
      : (fn) => setTimeout(fn, 0);
  const step = () => {
    if (view.renderGen !== gen || !isRegistered(view)) return;
    const to = Math.min(items.length, at + CHUNK_SIZE);
    run(at, to);
    at = to;
    // Draw the streamed text of this chunk now, so no later frame has to draw a whole backlog.
    flushBlock(view);
    if (at < items.length) {
      idle(step);
      return;
    }
    settleTail(view);
    if (done) done();
  };
  idle(step);
}

/** Draws one transcript event of a preview: { kind, text, ts }. */
export function renderPreviewEvent(view, ev) {
  if (!ev || typeof ev !== 'object') return;
  // Nodes that cannot read a transcript send their buffered updates instead: draw them as such.
  if (typeof ev.sessionUpdate === 'string') {
    renderUpdate(view, ev);
    return;
  }
  const t = ts(ev.ts);
  const date = new Date(t || Date.now());
  const text = ev.text === null || ev.text === undefined ? '' : String(ev.text);
  view.openBlock = null;
  if (ev.kind === 'tool') {
    daySep(view, date);
    const tm = el('span', { className: 'ptm' });
    setTimeEl(tm, date);
    appendItem(
      view,
      el('div', { className: 'pvtool' }, el('span', { className: 'ptx', text: '⚙ ' + (text || 'tool') }), tm),
    );
    return;
  }
  if (ev.kind === 'user') {
    turnSep(view);
    const b = makeBubble(view, 'user', date);
    b.txtEl.textContent = text;
    clampCheck(b.el, b.txtEl, text);
    return;
  }
  const b = makeBubble(view, 'agent', date);
  b.txtEl.innerHTML = mdRender(text);
  clampCheck(b.el, b.txtEl, text);
}

/** Text of a bubble without its inner "copiar" buttons. */
function bubbleText(bubble) {
  const txt = bubble.querySelector(':scope > .txt');
  if (!txt) return '';
  const copy = txt.cloneNode(true);
  for (const b of copy.querySelectorAll('button')) b.remove();
  for (const br of copy.querySelectorAll('br')) br.replaceWith('\n');
  for (const img of copy.querySelectorAll('.att-echo')) img.remove();
  return copy.textContent;
}

function onListClick(view, ev) {
  const t = ev.target instanceof Element ? ev.target : null;
  if (!t) return;
  const copyBtn = t.closest('.copybtn');
  if (copyBtn && view.msgs.contains(copyBtn)) {
    const box = copyBtn.closest('.copybox');
    const target = box && box.querySelector('code, .cmd, .tc-out');
    if (target) copyText(fullText.has(target) ? fullText.get(target) : target.textContent, copyBtn);
    return;
  }
  const msgCopy = t.closest('.msgcopy');
  if (msgCopy) {
    flushBlock(view);
    copyText(bubbleText(msgCopy.closest('.msg')), msgCopy);
    return;
  }
  const head = t.closest('.tg-head');
  if (head) {
    toggleGroup(head.parentElement);
    return;
  }
  const more = t.closest('.more');
  if (more) expandBubble(more.closest('.msg'));
}
