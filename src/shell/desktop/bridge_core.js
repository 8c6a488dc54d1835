// The part of the host bridge both shells share: listeners, event delivery and the page globals.
// The build pastes this text into each shell's bridge script at the "@bridge-core@" line, inside
// that script's function, so nothing here leaks into the page's global scope.

  const listeners = new Map();
  // Per event name: an array of its listeners, or null for none; dropped when they change.
  const snapshots = new Map();

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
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
    snapshots.delete(name);
    return Promise.resolve(() => {
      if (set.delete(entry)) snapshots.delete(name);
    });
  }

  // The listeners of an event as they are now. A change makes a new array rather than altering
  // this one, so a delivery already walking it is not disturbed, and the next event sees the
  // change; a stream of node lines then costs no copy of the listener set per line.
  function listenersOf(name) {
    let list = snapshots.get(name);
    if (list === undefined) {
      const set = listeners.get(name);
      list = set && set.size > 0 ? Array.from(set) : null;
      snapshots.set(name, list);
    }
    return list;
  }

  // Hands an array of [event, payload] pairs, oldest first, to the listeners of each event.
  function deliverEvents(events) {
    for (const item of events) {
      if (!Array.isArray(item)) continue;
      const list = listenersOf(item[0]);
      if (!list) continue;
      for (const entry of list) {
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

  // Defines the fixed page globals: the host bridge, its info and the internal invoke entry.
  function publishHostBridge(invoke) {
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
  }
