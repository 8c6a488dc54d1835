// Host bridge of the desktop window. Injected into the main frame only, at document start,
// before every page script; the host appends the call with its settings object.
// Requests travel over the "qvnHost" script message handler and carry the per-process token,
// which only this main-frame script knows, so a frame that posts on its own is refused.
(function installHostBridge(settings) {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.qvnHost;
  if (!channel || window.__QVN_HOST__) return;
  // Captured now so that later page code that replaces window.webkit cannot reroute requests.
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  function invoke(command, args) {
    let encoded;
    try {
      encoded = JSON.stringify(args === undefined ? {} : args);
    } catch (err) {
      return Promise.reject(errorText(err));
    }
    const request = { token: settings.token, command: String(command), args: encoded === undefined ? 'null' : encoded };
    return post(request).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
        return answer.result === undefined ? null : answer.result;
      },
      (err) => {
        throw errorText(err);
      },
    );
  }

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject('el manejador no es una función');
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    // A wrapper per registration so the same function listened twice gets two deliveries and
    // each unlisten removes exactly its own.
    const entry = (message) => handler(message);
    set.add(entry);
    return Promise.resolve(() => {
      set.delete(entry);
    });
  }

  // Called by the host with a JSON text: an array of [event, payload] pairs, oldest first.
  function deliver(batch) {
    let events;
    try {
      events = JSON.parse(batch);
    } catch (err) {
      return;
    }
    if (!Array.isArray(events)) return;
    for (const item of events) {
      if (!Array.isArray(item)) continue;
      const set = listeners.get(item[0]);
      if (!set) continue;
      for (const entry of Array.from(set)) {
        try {
          entry({ event: item[0], payload: item[1] });
        } catch (err) {
          // One faulty listener must not keep the others, or the later events, from arriving.
          setTimeout(() => {
            throw err;
          });
        }
      }
    }
  }

  const host = Object.freeze({
    invoke,
    listen,
    info: Object.freeze({
      version: settings.version,
      nodeScript: settings.nodeScript,
      platform: settings.platform,
    }),
  });
  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, '__QVN_HOST__', Object.assign({ value: host }, fixed));
  Object.defineProperty(window, '__QVN_HOST_INTERNAL__', Object.assign({ value: Object.freeze({ invoke }) }, fixed));
  Object.defineProperty(window, '__QVN_HOST_DELIVER__', Object.assign({ value: deliver }, fixed));
})
