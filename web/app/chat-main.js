// The chat modules: importing this file installs the chat views, the event stream, the session
// views and the header into the page's extension points.
import { provide } from './hooks.js';
import { makeBubble, turnSep, maybeScrollTv } from './chat-view.js';
import { closeBlock } from './render-update.js';
import './event-stream.js';
import './views.js';
import './header.js';

provide({ makeBubble, turnSep, maybeScrollTv, closeBlock });

// Diagnosis and the page's tests reach the chat modules through this object.
import { S } from './state.js';
import { onWs, clock } from './event-stream.js';
import { renderUpdate } from './render-update.js';
import { resetTv } from './chat-view.js';
import { fetchDetails } from './views.js';
globalThis.QVN_CHAT = { S, onWs, clock, renderUpdate, resetTv, fetchDetails };
