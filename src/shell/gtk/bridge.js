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
  // @bridge-core@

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

  // Called by the host with a JSON text: an array of [event, payload] pairs, oldest first.
  function deliver(batch) {
    let events;
    try {
      events = JSON.parse(batch);
    } catch (err) {
      return;
    }
    if (Array.isArray(events)) deliverEvents(events);
  }

  publishHostBridge(invoke);
  Object.defineProperty(window, '__QVN_HOST_DELIVER__', { value: deliver, enumerable: false, configurable: false, writable: false });
})
