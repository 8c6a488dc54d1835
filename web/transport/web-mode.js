// Web mode: the page was served by a web-mode server, so requests go to its "/api" and the socket
// is a real WebSocket on its "/ws".

import { fail, isObj } from './util.js';

/** REST-shaped request to the web-mode server; rejects with an Error (status 401 carried). */
export async function httpApi(win, path, options, token) {
  const o = options || {};
  const init = {
    method: o.method || 'GET',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + (token || '') },
  };
  if (o.body !== undefined) init.body = JSON.stringify(o.body);
  let res;
  try {
    res = await win.fetch('/api' + path, init);
  } catch (e) {
    throw fail('sin conexión con el daemon');
  }
  if (res.status === 401) throw fail('auth expirada', 401);
  let data;
  try {
    const text = await res.text();
    data = text ? JSON.parse(text) : null;
  } catch (e) {
    data = null;
  }
  if (!res.ok) throw fail((isObj(data) && data.error) || 'HTTP ' + res.status, res.status);
  return data;
}

/** A WebSocket to the server's "/ws" behind the socket object's shape. */
export function httpSocket(win, token) {
  const loc = win.location;
  const url =
    (loc.protocol === 'https:' ? 'wss://' : 'ws://') + loc.host + '/ws?token=' + encodeURIComponent(token || '');
  const ws = new win.WebSocket(url);
  const wrap = {
    onopen: null,
    onmessage: null,
    onclose: null,
    onerror: null,
    get readyState() {
      return ws.readyState;
    },
    send: (text) => ws.send(text),
    close: () => ws.close(),
  };
  for (const h of ['onopen', 'onmessage', 'onclose', 'onerror']) {
    ws[h] = (ev) => {
      if (typeof wrap[h] === 'function') wrap[h](ev);
    };
  }
  return wrap;
}
