// The chat modules: importing this file installs the chat views, the event stream, the session
// views and the header into the page's extension points.
import { provide } from './hooks.js';
import { S } from './state.js';
import { makeBubble, turnSep, maybeScrollTv, makeChatView, resetTv, renderPreviewEvent } from './chat-view.js';
import { closeBlock, renderUpdate } from './render-update.js';
import { mdRender } from './markdown.js';
import { onWs, clock } from './event-stream.js';
import { fetchDetails, activate } from './views.js';
import './header.js';

provide({ makeBubble, turnSep, maybeScrollTv, closeBlock });

/** A registered, active view that subscribes nothing (benchmarks and diagnosis). */
function mountView(id, live = true) {
  const view = makeChatView(id, live);
  S.tabs.set(id, view);
  S.tabOrder.push(id);
  document.getElementById('chathost').append(view.root);
  activate(id);
  return view;
}

// Diagnosis and the page's tests reach the chat modules through this object.
globalThis.QVN_CHAT = { S, onWs, clock, renderUpdate, renderPreviewEvent, resetTv, fetchDetails, mdRender, mountView };
