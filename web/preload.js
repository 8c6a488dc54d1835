// Notification script: injected by the host before the page's own scripts. It watches the node
// bridge's host events and asks the host for a desktop notification when an agent asks for a
// permission, when a session finishes its turn and when a node connection ends. It sends nothing
// to any node and keeps no connection of its own. A permission's notification carries the
// request's options as buttons and is named by the request's reference, the same one the page
// answers under; it is withdrawn once the node reports the request resolved, by whichever client.
//
// In Node.js (tests) it exports installPreload(win) instead of running.
(function (root, factory) {
  'use strict';
  const lib = factory();
  if (typeof module === 'object' && module.exports) module.exports = lib;
  else if (root) lib.installPreload(root);
})(typeof window !== 'undefined' ? window : globalThis, function () {
  'use strict';

  const isObj = (v) => v !== null && typeof v === 'object';
  const given = (v) => v !== undefined && v !== null && v !== '';

  /** Short label of a session: the first 8 characters of its bare id, or "desconocida". */
  function sessionLabel(id) {
    if (!given(id)) return 'desconocida';
    return String(id).split('~').pop().slice(0, 8);
  }

  const firstChars = (text, n) => Array.from(String(text)).slice(0, n).join('');

  // Nearly every node line is a streamed update; parsing each one costs as much as the page's own
  // listener does. A line can only announce something when one of the event names is in it,
  // spelt out or hidden behind a \u escape.
  const mayAnnounce = (line) => line.includes('permission_') || line.includes('session_state') || line.includes('\\u');

  // Desktops draw few buttons; the rest of the options stay in the window's banner.
  const MAX_BUTTONS = 3;

  /** The reference the page keys a permission by: registry node, bare session id, request id. */
  function permissionTag(nodeId, data) {
    const sid = given(data.sessionId) ? data.sessionId : data.sid;
    if (!given(nodeId) || !given(sid) || !given(data.requestId)) return null;
    const rid = String(data.requestId);
    if (rid.includes('~')) return rid;
    return nodeId + '~' + String(sid).split('~').pop() + '~' + rid;
  }

  /** Buttons of a permission's notification: the click on it, then the first options in order. */
  function permissionActions(params) {
    const options = isObj(params) && Array.isArray(params.options) ? params.options : [];
    const buttons = options
      .filter((o) => isObj(o) && given(o.optionId))
      .slice(0, MAX_BUTTONS)
      .map((o) => ({ id: 'opt:' + o.optionId, label: String(given(o.name) ? o.name : o.optionId) }));
    return [{ id: 'default', label: 'Abrir' }].concat(buttons);
  }

  /**
   * Decides what a node line announces: null, { title, body } with `tag` and `actions` for a
   * permission, or { close: tag } when a permission was resolved. `last` is the state table.
   */
  function noticeForLine(payload, last) {
    if (!isObj(payload) || !given(payload.line)) return null;
    if (!mayAnnounce(String(payload.line))) return null;
    let msg;
    try {
      msg = JSON.parse(payload.line);
    } catch (e) {
      return null;
    }
    if (!isObj(msg)) return null;
    if ('id' in msg && ('result' in msg || 'error' in msg)) return null;
    const type = given(msg.event) ? msg.event : msg.type;
    if (!given(type)) return null;
    const data = isObj(msg.data) ? msg.data : msg;
    // The data's own `node` names an agent target inside the node; the bridge's id names the node.
    const tag = permissionTag(payload.nodeId, data);
    if (given(payload.nodeId) && !('node' in data)) data.node = payload.nodeId;

    if (type === 'permission_request') {
      let body = 'La sesión ' + sessionLabel(data.sessionId) + ' pide aprobación';
      const tool = isObj(data.params) ? data.params.toolCall : null;
      if (isObj(tool)) {
        const what = given(tool.title) ? tool.title : given(tool.kind) ? tool.kind : null;
        if (what !== null) body += ' · ' + firstChars(what, 80);
      }
      const notice = { title: 'Permiso requerido', body };
      if (tag !== null) {
        notice.tag = tag;
        notice.actions = permissionActions(data.params);
      }
      return notice;
    }
    if (type === 'permission_resolved') return tag === null ? null : { close: tag };
    if (type === 'session_state' && data.sessionId !== undefined && data.sessionId !== null) {
      const key =
        data.node !== undefined && data.node !== null ? data.node + '~' + data.sessionId : String(data.sessionId);
      const prev = last.get(key);
      last.set(key, data.state);
      if (prev === 'running' && data.state === 'idle') {
        return { title: 'Turno completado', body: 'Sesión ' + sessionLabel(data.sessionId) + ' quedó idle' };
      }
    }
    return null;
  }

  function noticeForDead(payload) {
    if (!isObj(payload) || payload.nodeId === undefined || payload.nodeId === null) return null;
    return { title: 'Nodo desconectado', body: 'El nodo ' + payload.nodeId + ' terminó' };
  }

  /** Starts listening on the window's host bridge; does nothing without one. */
  function installPreload(win) {
    const host = win.__QVN_HOST__;
    if (!host || typeof host.listen !== 'function') return false;
    const last = new Map();

    // A machine without a notification service refuses every notice: say so once on the console
    // and drop the rest quietly, so that refusals never surface as page errors.
    let refusalLogged = false;
    function dropRefusal(e) {
      if (refusalLogged) return;
      refusalLogged = true;
      try {
        if (win.console && typeof win.console.warn === 'function')
          win.console.warn('notificación no mostrada:', e && e.message ? e.message : e);
      } catch (err) {
        /* nothing else to do */
      }
    }

    function notify(n) {
      if (!n) return;
      let command = 'notify';
      let args = { title: n.title, body: n.body };
      if (n.close !== undefined) {
        command = 'notify_close';
        args = { tag: n.close };
      } else if (n.tag !== undefined) {
        args.tag = n.tag;
        args.actions = n.actions;
      }
      try {
        let p = null;
        if (typeof host.invoke === 'function') p = host.invoke(command, args);
        else if (win.__QVN_HOST_INTERNAL__ && typeof win.__QVN_HOST_INTERNAL__.invoke === 'function') {
          p = win.__QVN_HOST_INTERNAL__.invoke(command, args);
        }
        if (p && typeof p.then === 'function') p.then(null, dropRefusal);
      } catch (e) {
        dropRefusal(e);
      }
    }

    const guarded = (fn) => (e) => {
      try {
        notify(fn(e && e.payload));
      } catch (err) {
        /* unrecognised shapes are ignored */
      }
    };
    try {
      host.listen(
        'node-msg',
        guarded((p) => noticeForLine(p, last)),
      );
      host.listen('node-dead', guarded(noticeForDead));
    } catch (e) {
      /* without a working listen there is nothing to watch */
    }
    return true;
  }

  return { installPreload, noticeForLine, noticeForDead, sessionLabel };
});
