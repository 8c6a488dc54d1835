// The host's script bridge: the one place that touches the object the host shell puts into the
// page. Everything else asks this module to invoke a host command or listen to a host event.

import { fail, isObj, toError } from './util.js';

/**
 * The bridge of `win`: `embedded` (the host offers command invocation), `info` (what the host
 * tells about itself, {} when nothing), `invoke(command, args)` → promise failing with an Error,
 * `listen(event, handler)` → promise of an unlisten function (a no-op without the bridge).
 */
export function createHostBridge(win) {
  const host = win.__QVN_HOST__;
  const embedded = !!(host && typeof host.invoke === 'function');
  const info = (host && isObj(host.info) && host.info) || {};

  function invoke(command, args) {
    if (!embedded) return Promise.reject(fail('invoke no disponible'));
    try {
      return Promise.resolve(host.invoke(command, args || {})).catch((e) => {
        throw toError(e);
      });
    } catch (e) {
      return Promise.reject(toError(e));
    }
  }

  function listen(event, handler) {
    if (!host || typeof host.listen !== 'function') return Promise.resolve(() => {});
    try {
      return Promise.resolve(host.listen(event, handler));
    } catch (e) {
      return Promise.resolve(() => {});
    }
  }

  return { embedded, info, invoke, listen };
}
