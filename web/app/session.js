// Boot, login and logout of the page.
import { $ } from './dom.js';
import { S, TOKEN_KEY } from './state.js';
import { setItem } from './store.js';
import { hooks } from './hooks.js';
import { err, hidePanels, loggedIn, setWsDot } from './ui.js';

/** Enters the logged-in page: empty view, event stream, sessions, views, permissions, metadata. */
export async function boot() {
  loggedIn(true);
  hooks.activate(null);
  hooks.connectWs();
  try {
    await hooks.refresh();
  } catch (e) {
    if (e && e.message !== 'auth expirada') err(e.message);
  }
  hooks.restoreTabs();
  Promise.resolve()
    .then(() => hooks.loadPerms())
    .catch(() => {});
  hooks.loadMeta();
}

/** Web mode: sends the password and boots with the token it gets back. */
export async function doLogin() {
  err('');
  const pw = $('pw');
  let res;
  try {
    res = await fetch('/api/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password: pw ? pw.value : '' }),
    });
  } catch (e) {
    err('sin conexión con el daemon');
    return;
  }
  if (!res.ok) {
    err(res.status === 429 ? 'demasiados intentos, esperá un poco' : 'login falló (' + res.status + ')');
    return;
  }
  let data;
  try {
    data = await res.json();
  } catch (e) {
    err('sin conexión con el daemon');
    return;
  }
  if (!data || typeof data.token !== 'string' || !data.token) {
    err('sin conexión con el daemon');
    return;
  }
  S.token = data.token;
  setItem(TOKEN_KEY, S.token);
  if (pw) pw.value = '';
  await boot();
}

/** Back to the login card: forgets the in-memory token and every view and piece of session state. */
export function showLogin() {
  S.token = '';
  S.wsUp = false;
  // The page's own stream object closes without a close event: nothing else turns the dot off.
  setWsDot('off');
  if (S.ws) {
    try {
      S.ws.close();
    } catch (e) {
      /* already closed */
    }
  }
  for (const view of S.tabs.values()) {
    try {
      hooks.disposeView(view);
    } catch (e) {
      console.error(e);
    }
    const root = view && (view.root || view.el);
    if (root && typeof root.remove === 'function') root.remove();
  }
  S.tabs.clear();
  S.tabOrder.length = 0;
  S.active = null;
  S.perms.clear();
  S.unread.clear();
  S.recentErrors.length = 0;
  S.sessMeta.clear();
  hooks.closePalette();
  hidePanels();
  hooks.updateAttn();
  loggedIn(false);
}
