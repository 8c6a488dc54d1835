// Host bridge of the served UI: the same globals the desktop window has, carried over one WebSocket
// to the quorvane process that served this page. Loaded by index.html before every page script;
// the host appends the call with its settings object.
(function installHostBridge(settings) {
  'use strict';
  if (window.__QVN_HOST__) return;
  // @bridge-core@
  const pending = new Map();
  const unsent = [];
  let nextId = 1;
  let closed = null;

  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const socket = new WebSocket(scheme + location.host + settings.path);
  socket.addEventListener('open', () => {
    for (const text of unsent.splice(0)) socket.send(text);
  });
  socket.addEventListener('message', (ev) => {
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch (err) {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if (Array.isArray(msg.events)) {
      deliverEvents(msg.events);
      return;
    }
    const call = pending.get(msg.id);
    if (!call) return;
    pending.delete(msg.id);
    if (Object.prototype.hasOwnProperty.call(msg, 'error')) call.reject(errorText(msg.error));
    else call.resolve(msg.result === undefined ? null : msg.result);
  });
  let opened = false;
  socket.addEventListener('open', () => {
    opened = true;
  });
  socket.addEventListener('close', () => {
    closed = 'la conexión con quorvane se cerró';
    unsent.length = 0;
    let restarting = false;
    for (const [id, call] of pending) {
      // app_restart never answers: the page ends with the process that served it.
      if (call.command === 'app_restart') {
        restarting = true;
        continue;
      }
      pending.delete(id);
      call.reject(closed);
    }
    if (opened && !restarting) reloadWhenServed();
  });

  // The host drops a page that stops keeping up with its events rather than queue them without
  // bound. What it sent meanwhile never reached this page, so the page starts again from the host's
  // state once the host still serves it. A host that ended or restarted (its token then is void)
  // never answers the probe, and the page stays as it is.
  function reloadWhenServed() {
    let tries = 0;
    const probe = () => {
      tries += 1;
      let answered = false;
      const check = new WebSocket(scheme + location.host + settings.path);
      check.addEventListener('open', () => {
        answered = true;
        check.close();
        location.reload();
      });
      check.addEventListener('close', () => {
        if (!answered && tries < 5) setTimeout(probe, 300 * tries);
      });
    };
    setTimeout(probe, 100);
  }

  function invoke(command, args) {
    if (closed) return Promise.reject(closed);
    const id = nextId++;
    const name = String(command);
    let text;
    try {
      text = JSON.stringify({ id, command: name, args: args === undefined ? {} : args });
    } catch (err) {
      return Promise.reject(errorText(err));
    }
    return new Promise((resolve, reject) => {
      pending.set(id, { command: name, resolve, reject });
      if (socket.readyState === WebSocket.OPEN) socket.send(text);
      else unsent.push(text);
    });
  }

  publishHostBridge(invoke);
})
