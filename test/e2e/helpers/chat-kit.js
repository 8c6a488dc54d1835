'use strict';
// Pieces of the chat view tests: a page in the host with one node agent running the scripted
// agent, sessions made and prompted through the page, and waits on the page's own state.

const { openBrowser, nodeHome, startHost, seedRegistry } = require('./page-kit.js');

/** The page with node "pc" connected; gives { page, context, problems, host, home }. */
async function chatPage(t, { viewport, theme } = {}) {
  const home = nodeHome(t, 'pc');
  const host = await startHost(t);
  const b = await openBrowser(t, { viewport });
  await seedRegistry(b.context, [{ id: 'pc', name: 'pc', kind: 'local', auto: true, cmd: home.cmd }]);
  if (theme) {
    await b.context.addInitScript((th) => {
      if (!localStorage.getItem('qvn_settings')) localStorage.setItem('qvn_settings', JSON.stringify({ theme: th }));
    }, theme);
  }
  // Every message the page sends on its event stream, for subscribe checks.
  await b.context.addInitScript(() => {
    window.__sent = [];
    let qvn;
    Object.defineProperty(window, 'QVN', {
      configurable: true,
      get: () => qvn,
      set(real) {
        qvn = new Proxy(real, {
          get(target, key) {
            if (key !== 'createSocket') return target[key];
            return (tok) => {
              const sock = target.createSocket(tok);
              const send = sock.send;
              sock.send = (text) => {
                window.__sent.push(JSON.parse(text));
                return send.call(sock, text);
              };
              return sock;
            };
          },
        });
      },
    });
  });
  await b.page.goto(host.url);
  await until(b.page, () => window.QVN && QVN._state('pc').status === 'ok' && window.QVN_CHAT);
  return Object.assign(b, { host, home });
}

const until = (page, fn, arg, timeout = 30000) => page.waitForFunction(fn, arg, { timeout, polling: 50 });

/** Creates a session on the node and refreshes the list; gives its composite id. */
async function newSession(page) {
  return page.evaluate(async () => {
    const r = await QVN_UI.api('/sessions', { method: 'POST', body: { cwd: '/tmp', node: 'pc' } });
    await QVN_UI.hooks.refresh();
    return r.sessionId;
  });
}

async function prompt(page, id, text) {
  await page.evaluate(
    ([sid, tx]) =>
      QVN_UI.api('/sessions/' + encodeURIComponent(sid) + '/prompt', { method: 'POST', body: { text: tx } }),
    [id, text],
  );
}

/** Waits until the cached record of the session reaches a state. */
async function waitState(page, id, state) {
  await until(
    page,
    ([sid, st]) => {
      const r = QVN_UI.S.sessions.find((s) => s.id === sid);
      return r && r.state === st;
    },
    [id, state],
  );
}

module.exports = { chatPage, newSession, prompt, waitState, until };
