// Page entry: wires the frame and starts the page. Feature modules are imported here so that
// they install their extension points before start-up runs.
import { $ } from './dom.js';
import { S, QVN_EMBED, EMBED_TOKEN, loadSettings, applySettings, readToken } from './state.js';
import { hooks } from './hooks.js';
import { api } from './api.js';
import { boot, doLogin, showLogin } from './session.js';
import { toast, togglePanel, hidePanels, closeDrawer, toggleSidebar, onOutsidePointer } from './ui.js';
// Modules are evaluated in import order and each one's provide() replaces what came before, so
// the frame's defaults come first and the feature modules after them.
import './defaults.js';
import './chat-main.js';
import './session-list.js';
import './session-meta.js';
import './new-session.js';
import './permissions.js';
import './attention.js';
import './composer.js';
import './panels.js';
import './doctor.js';
import './search.js';

const on = (id, type, fn) => {
  const e = $(id);
  if (e) e.addEventListener(type, fn);
};

function refreshAll() {
  Promise.all([hooks.refresh(), hooks.loadPerms()]).then(
    () => toast('actualizado', 'ok'),
    (e) => toast(e && e.message ? e.message : String(e)),
  );
}

export function start() {
  loadSettings();
  applySettings();
  S.token = readToken();
  if (QVN_EMBED) globalThis.QVN.onNodesChanged(() => hooks.nodesChanged());

  on('menuBtn', 'click', toggleSidebar);
  on('sbOverlay', 'click', closeDrawer);
  on('bellBtn', 'click', () => togglePanel('attn'));
  on('setBtn', 'click', () => togglePanel('set'));
  on('rulesBtn', 'click', () => togglePanel('rules'));
  on('refreshBtn', 'click', refreshAll);
  on('filter', 'input', () => hooks.renderList());
  on('loginBtn', 'click', doLogin);
  on('pw', 'keydown', (e) => {
    if (e.key === 'Enter') doLogin();
  });
  document.addEventListener('pointerdown', onOutsidePointer);

  const toasts = $('toasts');
  if (toasts) {
    toasts.setAttribute('aria-live', 'polite');
    toasts.setAttribute('role', 'status');
  }
  const list = $('list');
  if (list) {
    list.setAttribute('role', 'listbox');
    list.setAttribute('aria-label', 'sesiones');
  }

  for (const create of hooks.startup) {
    try {
      create();
    } catch (e) {
      console.error(e);
    }
  }
  setInterval(() => hooks.renderList(), 60000);

  if (QVN_EMBED) {
    S.token = EMBED_TOKEN;
    boot();
  } else if (S.token) {
    boot();
  } else {
    showLogin();
  }
}

// Diagnosis and later modules reach the frame through this object.
globalThis.QVN_UI = { S, api, hooks, toast, hidePanels, boot, showLogin };

start();
