// Connection layer of the page: one request and event interface (window.QVN) whether the page
// runs inside the host shell (nodes reached through the host's node bridge) or in a browser
// against a web-mode server. This file is the only place that touches the host bridge.
//
// Loaded as a plain script in the page; in Node.js (tests) it exports createQvn(win, options)
// so the same code runs against a test double of the window.
(function (root, factory) {
  'use strict';
  const lib = factory();
  if (typeof module === 'object' && module.exports) module.exports = lib;
  else if (root && root.document) root.QVN = lib.createQvn(root);
})(typeof window !== 'undefined' ? window : globalThis, function () {
  'use strict';

  const NODES_KEY = 'qvn_nodes';
  const ACCOUNT_KEY = 'qvn_account';
  const RULES_KEY = 'qvn_rules_global';
  const DEFAULT_PORT = 7901;
  const DEFAULT_VAULT = 'https://vault.quorvane.app';

  // Installation settings of the factory list's sample LAN node.
  const SAMPLE_NODE = { id: 'servidor', name: 'servidor (LAN)', ssh: 'usuario@192.168.1.10' };

  const METHOD_ALIASES = {
    'sessions.list': ['sessions.list', 'session.list', 'list'],
    'sessions.create': ['sessions.create', 'session.new', 'sessions.new'],
    'sessions.get': ['sessions.get', 'session.get', 'sessions.info'],
    'sessions.delete': ['sessions.delete', 'session.delete'],
    'sessions.prompt': ['sessions.prompt', 'session.prompt', 'prompt'],
    'sessions.cancel': ['sessions.cancel', 'session.cancel'],
    'sessions.unload': ['sessions.unload', 'session.unload', 'sessions.close'],
    'sessions.mode': ['sessions.mode', 'sessions.setMode', 'session.set_mode'],
    'sessions.config': ['sessions.config', 'sessions.setConfig', 'session.set_config_option'],
    'sessions.history': ['sessions.history', 'session.history', 'history'],
    'sessions.subscribe': ['sessions.subscribe', 'session.subscribe', 'subscribe'],
    'sessions.unsubscribe': ['sessions.unsubscribe', 'session.unsubscribe', 'unsubscribe'],
    'permissions.list': ['permissions.list', 'permission.list'],
    'permissions.respond': ['permissions.respond', 'permission.respond', 'permissions.resolve'],
    'meta.list': ['meta.list', 'meta.get'],
    'meta.set': ['meta.set', 'meta.put'],
    'rules.get': ['rules.get'],
    'rules.set': ['rules.set'],
    'rules.applyGlobal': ['rules.applyGlobal'],
  };

  // Peers word a missing method in many ways; only these count, so that a real failure (for
  // example "session not found") is reported as it is instead of trying the next synonym.
  const MISSING_METHOD_RE = /method.?(?:not.?found|unknown)|unknown.?method|no.?implement|unsupported/i;

  /** True when an error text says that the peer has no such method. */
  function isMissingMethod(message) {
    const text = String(message == null ? '' : message);
    return text.startsWith('metodo desconocido: ') || MISSING_METHOD_RE.test(text);
  }

  /** An Error whose message is the given text, optionally carrying an HTTP status. */
  function fail(text, status) {
    const e = new Error(String(text));
    if (status !== undefined) e.status = status;
    return e;
  }

  function toError(x) {
    if (x instanceof Error) return x;
    if (x && typeof x === 'object' && typeof x.message === 'string') return fail(x.message);
    return fail(typeof x === 'string' ? x : JSON.stringify(x));
  }

  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const present = (v) => v !== undefined && v !== null;
  const bareId = (id) => String(id).split('~').pop();

  /** Error text of a Node RPC response's `error` member. */
  function rpcErrorText(error) {
    if (typeof error === 'string') return error;
    if (isObj(error) && typeof error.message === 'string') return error.message;
    return JSON.stringify(error);
  }

  /** Type and fields of an event candidate in any of the three accepted forms, or null. */
  function eventParts(msg) {
    let type = present(msg.event) && msg.event !== '' ? msg.event : msg.type;
    let fields;
    if (isObj(msg.data)) fields = msg.data;
    else if (present(msg.method) && isObj(msg.params)) {
      fields = msg.params;
      if (!present(type) || type === '') type = msg.method;
    } else {
      fields = Object.assign({}, msg);
      delete fields.event;
      delete fields.type;
    }
    if (!present(type) || type === '') return null;
    return { type: String(type), fields };
  }

  /** Session reference of the UI → { node, sid }. */
  function splitSessionRef(ref, hints, fallbackNode) {
    const text = String(ref);
    const cut = text.indexOf('~');
    if (cut >= 0) return { node: text.slice(0, cut), sid: text.slice(cut + 1) };
    return { node: hints[text] || fallbackNode, sid: text };
  }

  /** Permission reference of the UI → { node, sid, requestId }; request ids may contain "~". */
  function splitPermRef(ref, hints, fallbackNode) {
    const text = String(ref);
    const parts = text.split('~');
    if (parts.length >= 3) return { node: parts[0], sid: parts[1], requestId: parts.slice(2).join('~') };
    return { node: hints[text] || fallbackNode, sid: null, requestId: text };
  }

  /** Id for a new registry entry from its name (else ssh destination), unique within `taken`. */
  function makeNodeId(partial, taken, now) {
    const base = String(partial.name || partial.ssh || 'nodo')
      .toLowerCase()
      .replace(/[^a-z0-9_-]+/g, '-')
      .replace(/^-+|-+$/g, '');
    let t = now();
    let id = base || 'n' + t.toString(36);
    if (!taken(id)) return id;
    // Two adds within one millisecond would otherwise produce the same suffix.
    while (taken(base + '-' + t.toString(36))) t += 1;
    return base + '-' + t.toString(36);
  }

  const VALID_NODE_ID = /^[A-Za-z0-9_-]+$/;

  function createQvn(win, options) {
    const opts = options || {};
    const now = opts.now || (() => Date.now());
    const setT = (fn, ms) => (win.setTimeout || setTimeout)(fn, ms);
    const clearT = (t) => (win.clearTimeout || clearTimeout)(t);
    const vaultBase = String(opts.vaultUrl || (win.__QVN_CONFIG__ && win.__QVN_CONFIG__.vaultUrl) || DEFAULT_VAULT)
      .replace(/\/+$/, '');

    // ---- host bridge ----
    const host = win.__QVN_HOST__;
    const embeddedMode = !!(host && typeof host.invoke === 'function');

    function invoke(command, args) {
      if (!embeddedMode) return Promise.reject(fail('invoke no disponible'));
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

    // ---- storage (every access guarded: storage may be missing or full) ----
    function readStore(key) {
      try {
        return win.localStorage ? win.localStorage.getItem(key) : null;
      } catch (e) {
        return null;
      }
    }
    function writeStore(key, value) {
      try {
        if (value === null) win.localStorage.removeItem(key);
        else win.localStorage.setItem(key, value);
      } catch (e) {
        /* storage unavailable: the value lives on in memory */
      }
    }

    // ---- node registry and runtime records ----
    const hostInfo = (host && isObj(host.info) && host.info) || {};

    function factoryList() {
      const script = typeof hostInfo.nodeScript === 'string' && hostInfo.nodeScript ? hostInfo.nodeScript : 'qvn-node.cjs';
      return [
        { id: 'local', name: 'esta PC', kind: 'local', auto: true, cmd: 'node "' + script + '"' },
        { id: SAMPLE_NODE.id, name: SAMPLE_NODE.name, kind: 'ssh', ssh: SAMPLE_NODE.ssh, cmd: '~/qvn-node' },
      ];
    }

    function loadRegistry() {
      let list = null;
      try {
        list = JSON.parse(readStore(NODES_KEY));
      } catch (e) {
        list = null;
      }
      if (!Array.isArray(list)) return factoryList();
      list = list.filter((e) => isObj(e) && typeof e.id === 'string' && e.id !== '');
      return list.length ? list : factoryList();
    }

    let registry = loadRegistry();
    const runtime = new Map();
    const listeners = [];
    const sockets = new Set();
    const sessNode = Object.create(null);
    const permNode = Object.create(null);

    const entryOf = (id) => registry.find((e) => e.id === id);

    function rt(id) {
      let r = runtime.get(id);
      if (!r) {
        r = { status: 'off', lastErr: '', reqs: new Map(), seq: 0, intentional: false };
        runtime.set(id, r);
      }
      return r;
    }

    function notifyNodes() {
      for (const cb of listeners.slice()) {
        try {
          cb();
        } catch (e) {
          /* one failing listener must not stop the others */
        }
      }
    }

    // Private key content stays in memory only: it is never written to storage.
    function saveRegistry() {
      const clean = registry.map((e) => {
        const c = Object.assign({}, e);
        delete c.keyData;
        return c;
      });
      writeStore(NODES_KEY, JSON.stringify(clean));
    }

    function changed() {
      saveRegistry();
      notifyNodes();
    }

    function connectedNodes() {
      return registry.filter((e) => runtime.has(e.id) && runtime.get(e.id).status === 'ok').map((e) => e.id);
    }
    function firstNode() {
      const c = connectedNodes();
      if (c.length) return c[0];
      return registry.length ? registry[0].id : 'local';
    }

    function failWaiting(r, text) {
      for (const [id, w] of r.reqs) {
        r.reqs.delete(id);
        clearT(w.timer);
        w.reject(fail(text));
      }
    }

    // ---- Node RPC ----
    function rpcRaw(nodeId, method, params, timeoutMs) {
      const ms = timeoutMs === undefined ? 300000 : timeoutMs;
      const r = rt(nodeId);
      const id = ++r.seq;
      return new Promise((resolve, reject) => {
        const timer = setT(() => {
          if (r.reqs.get(id) !== waiter) return;
          r.reqs.delete(id);
          reject(fail('timeout esperando ' + method + ' (' + nodeId + ')'));
        }, ms);
        const waiter = { resolve, reject, timer };
        r.reqs.set(id, waiter);
        const line = JSON.stringify({ id, method, params: params || {} });
        invoke('node_send', { nodeId, line }).catch((e) => {
          if (r.reqs.get(id) !== waiter) return;
          r.reqs.delete(id);
          clearT(timer);
          reject(toError(e));
        });
      });
    }

    async function rpc(nodeId, method, params, timeoutMs) {
      const names = METHOD_ALIASES[method] || [method];
      let last;
      for (const name of names) {
        try {
          return await rpcRaw(nodeId, name, params, timeoutMs);
        } catch (e) {
          last = e;
          if (!isMissingMethod(e.message)) throw e;
        }
      }
      throw last;
    }

    // ---- normalisation ----
    function composite(node, sessionId) {
      const sid = bareId(sessionId);
      sessNode[sid] = node;
      return node + '~' + sid;
    }
    function permRef(node, comp, requestId) {
      permNode[String(requestId)] = node;
      return comp + '~' + requestId;
    }

    /** Node event (any accepted form) → socket message with registry ids, or null. */
    function normEvent(node, msg) {
      const parts = eventParts(msg);
      if (!parts) return null;
      const f = Object.assign({}, parts.fields);
      f.node = node;
      const rawSid = present(f.sessionId) ? f.sessionId : f.sid;
      let comp = null;
      if (present(rawSid) && rawSid !== '') {
        comp = composite(node, rawSid);
        f.sessionId = comp;
      }
      if ((parts.type === 'permission_request' || parts.type === 'permission_resolved') && comp &&
          present(f.requestId) && !String(f.requestId).includes('~')) {
        f.requestId = permRef(node, comp, f.requestId);
      }
      if (Array.isArray(f.pendingPerms) && comp) {
        f.pendingPerms = f.pendingPerms.map((p) => {
          if (!isObj(p) || !present(p.requestId) || String(p.requestId).includes('~')) return p;
          return Object.assign({}, p, { requestId: permRef(node, comp, p.requestId) });
        });
      }
      return Object.assign({ type: parts.type }, f);
    }

    function normSession(node, s) {
      if (!isObj(s)) return null;
      const raw = present(s.id) ? s.id : present(s.sessionId) ? s.sessionId : s.sid;
      if (!present(raw)) return null;
      const comp = composite(node, raw);
      return Object.assign({}, s, { node, key: comp, id: comp, _sid: bareId(raw) });
    }

    function normPerm(node, p) {
      if (!isObj(p)) return null;
      const comp = composite(node, present(p.sessionId) ? p.sessionId : '');
      if (!present(p.requestId)) return Object.assign({}, p, { node, sessionId: comp });
      const ref = String(p.requestId).includes('~') ? String(p.requestId) : permRef(node, comp, p.requestId);
      return Object.assign({}, p, { node, sessionId: comp, key: ref, requestId: ref });
    }

    // ---- lines from nodes ----
    function emitSocket(msg) {
      const text = JSON.stringify(msg);
      for (const s of Array.from(sockets)) {
        if (typeof s.onmessage !== 'function') continue;
        try {
          s.onmessage({ data: text });
        } catch (e) {
          /* the UI's handler failing must not stop delivery to other sockets */
        }
      }
    }

    function handleLine(nodeId, line) {
      let msg;
      try {
        msg = JSON.parse(line);
      } catch (e) {
        return;
      }
      if (!isObj(msg)) return;
      if (present(msg.id) && ('result' in msg || 'error' in msg)) {
        const r = runtime.get(nodeId);
        const w = r && r.reqs.get(msg.id);
        if (!w) return;
        r.reqs.delete(msg.id);
        clearT(w.timer);
        if (present(msg.error)) w.reject(fail(rpcErrorText(msg.error)));
        else w.resolve(msg.result);
        return;
      }
      const ev = normEvent(nodeId, msg);
      if (ev) emitSocket(ev);
    }

    const known = (id) => !!entryOf(id) || runtime.has(id);

    function onHostMsg(e) {
      const p = e && e.payload;
      if (!p || !present(p.nodeId) || !known(p.nodeId)) return;
      handleLine(p.nodeId, typeof p.line === 'string' ? p.line : '');
    }
    function onHostErr(e) {
      const p = e && e.payload;
      if (!p || !present(p.nodeId) || !known(p.nodeId)) return;
      rt(p.nodeId).lastErr = String(p.line == null ? '' : p.line).slice(0, 300);
      notifyNodes();
    }
    function onHostDead(e) {
      const p = e && e.payload;
      if (!p || !present(p.nodeId) || !runtime.has(p.nodeId)) return;
      const r = runtime.get(p.nodeId);
      if (r.intentional) {
        r.intentional = false;
        return;
      }
      r.status = 'dead';
      failWaiting(r, 'el proceso del nodo terminó');
      notifyNodes();
      emitSocket({ type: 'sessions_changed' });
    }

    // ---- embedded REST-shaped paths ----
    const REF = '([A-Za-z0-9_~-]+)';
    const NODE = '([A-Za-z0-9_-]+)';
    const route = (method, pattern, run) => ({ method, re: new RegExp('^' + pattern + '$'), run });

    function sessionCall(method, timeout, paramsOf) {
      return (m, body) => {
        const ref = splitSessionRef(m[1], sessNode, firstNode());
        const params = Object.assign({ sessionId: ref.sid }, paramsOf ? paramsOf(body) : {});
        return rpc(ref.node, method, params, timeout);
      };
    }

    async function onEveryNode(nodes, method, params, timeout) {
      return Promise.all(nodes.map((node) =>
        rpc(node, method, params, timeout).then((value) => ({ node, ok: true, value }), (error) => ({ node, ok: false, error }))));
    }

    async function pushGlobal(nodes, text) {
      const answers = await onEveryNode(nodes, 'rules.applyGlobal', { text }, 30000);
      return answers.map((a) => (a.ok ? { node: a.node, ok: true } : { node: a.node, ok: false, error: a.error.message }));
    }

    const storedRules = () => {
      const t = readStore(RULES_KEY);
      return typeof t === 'string' ? t : '';
    };

    const ROUTES = [
      route('GET', '/sessions', async () => {
        const answers = await onEveryNode(connectedNodes(), 'sessions.list', {}, 60000);
        const sessions = [];
        for (const a of answers) {
          if (!a.ok) {
            if (runtime.has(a.node)) rt(a.node).lastErr = a.error.message;
            continue;
          }
          const list = Array.isArray(a.value) ? a.value : a.value && Array.isArray(a.value.sessions) ? a.value.sessions : [];
          for (const s of list) {
            const n = normSession(a.node, s);
            if (n) sessions.push(n);
          }
        }
        return { sessions };
      }),
      route('POST', '/sessions', async (m, body) => {
        const node = body && body.node ? String(body.node) : firstNode();
        const res = await rpc(node, 'sessions.create', { cwd: body && body.cwd, prompt: body && body.prompt }, 300000);
        const raw = isObj(res) ? (present(res.sessionId) ? res.sessionId : res.id) : undefined;
        if (!present(raw)) return res;
        const comp = composite(node, raw);
        return Object.assign({}, res, { sessionId: comp, key: comp });
      }),
      route('GET', '/sessions/' + REF, sessionCall('sessions.get', 300000)),
      route('DELETE', '/sessions/' + REF, sessionCall('sessions.delete', 120000)),
      route('POST', '/sessions/' + REF + '/prompt', sessionCall('sessions.prompt', 120000, (b) => ({ text: b && b.text, blocks: b && b.blocks }))),
      route('POST', '/sessions/' + REF + '/cancel', sessionCall('sessions.cancel', 30000)),
      route('POST', '/sessions/' + REF + '/unload', sessionCall('sessions.unload', 60000)),
      route('POST', '/sessions/' + REF + '/mode', sessionCall('sessions.mode', 120000, (b) => ({ modeId: b && b.modeId }))),
      route('POST', '/sessions/' + REF + '/config', sessionCall('sessions.config', 120000, (b) => ({ configId: b && b.configId, value: b && b.value }))),
      route('GET', '/sessions/' + REF + '/history', sessionCall('sessions.history', 60000)),
      route('GET', '/permissions', async () => {
        const answers = await onEveryNode(connectedNodes(), 'permissions.list', {}, 30000);
        const pending = [];
        for (const a of answers) {
          if (!a.ok) continue;
          const v = a.value;
          const list = Array.isArray(v) ? v : isObj(v) && Array.isArray(v.pending) ? v.pending : isObj(v) && Array.isArray(v.permissions) ? v.permissions : [];
          for (const p of list) {
            const n = normPerm(a.node, p);
            if (n) pending.push(n);
          }
        }
        return { pending };
      }),
      route('POST', '/permissions/([^/]+)', (m, body) => {
        let raw = m[1];
        try {
          raw = decodeURIComponent(raw);
        } catch (e) {
          /* not percent-encoded: taken as it is */
        }
        const ref = splitPermRef(raw, permNode, firstNode());
        const params = { requestId: ref.requestId, outcome: body && body.outcome };
        // Every agent process numbers its requests from 1: without the session a node agent
        // could not tell whose request "1" is meant.
        if (ref.sid !== null) params.sessionId = ref.sid;
        return rpc(ref.node, 'permissions.respond', params, 30000);
      }),
      route('GET', '/meta', async () => {
        const answers = await onEveryNode(connectedNodes(), 'meta.list', {}, 30000);
        const meta = {};
        for (const a of answers) {
          if (!a.ok || !isObj(a.value)) continue;
          const map = isObj(a.value.meta) ? a.value.meta : a.value;
          for (const k of Object.keys(map)) meta[a.node + '~' + bareId(k)] = map[k];
        }
        return { meta };
      }),
      route('PUT', '/meta/' + REF, (m, body) => {
        const ref = splitSessionRef(m[1], sessNode, firstNode());
        const params = Object.assign({ sessionId: ref.sid, key: ref.node + '~' + ref.sid }, isObj(body) ? body : {});
        return rpc(ref.node, 'meta.set', params, 30000);
      }),
      route('GET', '/rules/global', async () => ({ text: storedRules() })),
      route('PUT', '/rules/global', async (m, body) => {
        const text = body && present(body.text) ? String(body.text) : '';
        writeStore(RULES_KEY, text);
        if (!(body && body.push === true)) return { ok: true };
        return { ok: true, pushed: await pushGlobal(connectedNodes(), text) };
      }),
      route('POST', '/rules/push', async (m, body) => {
        let nodes = connectedNodes();
        if (body && body.node) nodes = nodes.filter((n) => n === String(body.node));
        return { pushed: await pushGlobal(nodes, storedRules()) };
      }),
      route('GET', '/rules/' + NODE, (m) => rpc(m[1], 'rules.get', {}, 30000)),
      route('PUT', '/rules/' + NODE, (m, body) => rpc(m[1], 'rules.set', { text: body && body.text }, 30000)),
    ];

    /** REST-shaped request answered through the node agents; rejects with an Error. */
    async function embeddedApi(path, options) {
      const o = options || {};
      const method = String(o.method || 'GET').toUpperCase();
      const p = String(path);
      for (const r of ROUTES) {
        if (r.method !== method) continue;
        const m = r.re.exec(p);
        if (m) return r.run(m, o.body);
      }
      throw fail('sin endpoint para ' + method + ' ' + p);
    }

    function embeddedSocket() {
      const sock = {
        readyState: 1,
        onopen: null,
        onmessage: null,
        onclose: null,
        onerror: null,
        send(text) {
          let msg;
          try {
            msg = JSON.parse(text);
          } catch (e) {
            return;
          }
          if (!isObj(msg) || !present(msg.sessionId)) return;
          const ref = splitSessionRef(msg.sessionId, sessNode, firstNode());
          const comp = ref.node + '~' + ref.sid;
          if (msg.type === 'subscribe') {
            rpc(ref.node, 'sessions.subscribe', { sessionId: ref.sid }, 300000).then(
              (res) => {
                if (isObj(res) && (present(res.events) || present(res.backlog))) {
                  // Normalised like a backlog event, so that its permissions carry references too.
                  emitSocket(normEvent(ref.node, { type: 'backlog', sessionId: ref.sid, events: res.events || res.backlog || [], pendingPerms: res.pendingPerms }));
                }
              },
              (e) => emitSocket({ type: 'session_error', node: ref.node, sessionId: comp, error: e.message }));
          } else if (msg.type === 'unsubscribe') {
            rpc(ref.node, 'sessions.unsubscribe', { sessionId: ref.sid }, 30000).catch(() => {});
          }
        },
        close() {
          sock.readyState = 3;
          sockets.delete(sock);
        },
      };
      sockets.add(sock);
      Promise.resolve().then(() => {
        if (sock.readyState === 1 && typeof sock.onopen === 'function') sock.onopen({ type: 'open' });
      });
      return sock;
    }

    // ---- web mode ----
    async function httpApi(path, options, token) {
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
      let data = null;
      try {
        const text = await res.text();
        data = text ? JSON.parse(text) : null;
      } catch (e) {
        data = null;
      }
      if (!res.ok) throw fail((isObj(data) && data.error) || 'HTTP ' + res.status, res.status);
      return data;
    }

    function httpSocket(token) {
      const loc = win.location;
      const url = (loc.protocol === 'https:' ? 'wss://' : 'ws://') + loc.host + '/ws?token=' + encodeURIComponent(token || '');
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

    // ---- node registry operations ----
    function specOf(e, fields, extra) {
      const spec = {};
      for (const f of fields) if (present(e[f])) spec[f] = e[f];
      for (const f of Object.keys(extra)) {
        if (present(extra[f])) spec[f] = extra[f];
        else delete spec[f];
      }
      return spec;
    }
    const fwdSpec = (e, keyData) => specOf(e, ['id', 'name', 'ssh', 'key', 'port'], { kind: 'sshfwd', keyData });
    const generalSpec = (e, keyData) =>
      specOf(e, ['id', 'name', 'cmd', 'ssh', 'key', 'cwd', 'args', 'port'], { kind: e.kind || 'local', keyData });
    const provisionSpec = (e, keyData) => specOf(e, ['id', 'ssh', 'key'], { keyData, port: present(e.port) ? e.port : DEFAULT_PORT });

    async function keyContent(e) {
      if (present(e.keyData) && e.keyData !== '') return e.keyData;
      if (!e.keyId) return undefined;
      try {
        const k = await vault.pullKey(e.keyId);
        return isObj(k) && typeof k.data === 'string' ? k.data : undefined;
      } catch (err) {
        return undefined;
      }
    }

    const nodes = {
      list() {
        return registry.map((e) => {
          const c = Object.assign({}, e);
          delete c.keyData;
          const r = runtime.get(e.id);
          c.status = r ? r.status : 'off';
          c.lastErr = r ? r.lastErr : '';
          return c;
        });
      },
      add(partial) {
        const p = isObj(partial) ? partial : {};
        const id = makeNodeId(p, (x) => !!entryOf(x), now);
        const entry = Object.assign({}, p, { id, name: p.name || id });
        if (entry.kind === 'ssh' && !entry.ssh) throw fail('falta el destino ssh (user@host)');
        if (!entry.cmd) entry.cmd = entry.kind === 'ssh' ? 'qvn-node' : 'node node/qvn-node.js';
        registry.push(entry);
        changed();
        return Object.assign({}, entry);
      },
      update(id, patch) {
        const e = entryOf(id);
        if (!e || !isObj(patch)) return;
        for (const k of Object.keys(patch)) {
          if (k === 'id') continue; // the id names the runtime record and the host connection
          if (patch[k] === undefined) delete e[k];
          else e[k] = patch[k];
        }
        changed();
      },
      remove(id) {
        const e = entryOf(id);
        if (!e) return;
        const r = runtime.get(id);
        if (r && (r.status === 'ok' || r.status === 'connecting')) {
          r.intentional = true;
          r.status = 'off';
          invoke('node_disconnect', { nodeId: id }).catch(() => {});
        }
        registry = registry.filter((x) => x !== e);
        runtime.delete(id);
        changed();
      },
      async connect(id) {
        const e = entryOf(id);
        if (!e) return;
        const r = rt(id);
        if (r.status === 'ok' || r.status === 'connecting') return;
        r.status = 'connecting';
        r.intentional = false;
        r.lastErr = '';
        notifyNodes();
        // A disconnect or removal while connecting wins over a late success.
        const stillMine = () => runtime.get(id) === r && r.status === 'connecting';
        try {
          const keyData = await keyContent(e);
          if (e.kind === 'ssh' || e.kind === 'sshfwd') {
            const spec = fwdSpec(e, keyData);
            try {
              await invoke('node_connect', { nodeSpec: spec });
            } catch (first) {
              r.lastErr = 'instalando daemon…';
              notifyNodes();
              await invoke('node_provision', { nodeSpec: provisionSpec(e, keyData) });
              await invoke('node_connect', { nodeSpec: spec });
            }
            if (e.kind === 'ssh') {
              e.kind = 'sshfwd';
              if (!present(e.port)) e.port = DEFAULT_PORT;
              saveRegistry();
            }
          } else {
            await invoke('node_connect', { nodeSpec: generalSpec(e, keyData) });
          }
          if (!stillMine()) return;
          r.status = 'ok';
          notifyNodes();
          emitSocket({ type: 'sessions_changed' });
        } catch (err) {
          const er = toError(err);
          if (stillMine()) {
            r.status = 'dead';
            r.lastErr = er.message;
            notifyNodes();
          }
          throw er;
        }
      },
      async disconnect(id) {
        const r = rt(id);
        r.intentional = true;
        const done = invoke('node_disconnect', { nodeId: id }).catch(() => {});
        r.status = 'off';
        failWaiting(r, 'desconectado');
        notifyNodes();
        emitSocket({ type: 'sessions_changed' });
        await done;
      },
      async provision(id) {
        const e = entryOf(id);
        if (!e) throw fail('nodo desconocido');
        const keyData = await keyContent(e);
        return invoke('node_provision', { nodeSpec: provisionSpec(e, keyData) });
      },
    };

    // ---- account service ----
    function readAccount() {
      try {
        const a = JSON.parse(readStore(ACCOUNT_KEY));
        return isObj(a) ? a : null;
      } catch (e) {
        return null;
      }
    }

    async function vaultRequest(method, path, body, isLogin) {
      const headers = { 'Content-Type': 'application/json' };
      if (!isLogin) {
        const a = readAccount();
        headers.Authorization = 'Bearer ' + (a && a.token ? a.token : '');
      }
      const init = { method, headers };
      if (body !== undefined) init.body = JSON.stringify(body);
      let res;
      try {
        res = await win.fetch(vaultBase + path, init);
      } catch (e) {
        throw isLogin ? toError(e) : fail('vault inalcanzable');
      }
      let data = {};
      try {
        data = JSON.parse(await res.text());
      } catch (e) {
        data = {};
      }
      if (!res.ok) {
        const text = isObj(data) && data.error ? data.error : isLogin ? 'login falló' : 'HTTP ' + res.status;
        throw fail(text, res.status);
      }
      return data;
    }

    const keyPath = (id) => '/keys/' + encodeURIComponent(String(id));

    const vault = {
      account: () => readAccount(),
      async login(email, pass) {
        const data = await vaultRequest('POST', '/auth', { email, pass }, true);
        const acc = { email: isObj(data) ? data.email : undefined, token: isObj(data) ? data.token : undefined };
        writeStore(ACCOUNT_KEY, JSON.stringify(acc));
        return acc;
      },
      async logout() {
        try {
          await vaultRequest('POST', '/logout');
        } catch (e) {
          /* the account is forgotten locally whatever the service says */
        } finally {
          writeStore(ACCOUNT_KEY, null);
        }
      },
      pullNodes: () => vaultRequest('GET', '/nodes'),
      pushNodes: (list) => vaultRequest('PUT', '/nodes', { nodes: list }),
      listKeys: () => vaultRequest('GET', '/keys'),
      pullKey: (id) => vaultRequest('GET', keyPath(id)),
      putKey: (id, name, data) => vaultRequest('PUT', keyPath(id), { name, data }),
      delKey: (id) => vaultRequest('DELETE', keyPath(id)),
      async importNodes() {
        const data = await vault.pullNodes();
        const remote = isObj(data) && Array.isArray(data.nodes) ? data.nodes : [];
        const added = [];
        for (const n of remote) {
          // An id outside the node-id alphabet could not be addressed in paths and would reach
          // the host as a key file name; such entries are skipped.
          if (!isObj(n) || typeof n.id !== 'string' || !VALID_NODE_ID.test(n.id) || entryOf(n.id)) continue;
          const entry = Object.assign({}, n);
          if (!entry.kind) entry.kind = 'sshfwd';
          if (!entry.name) entry.name = entry.id;
          registry.push(entry);
          added.push(entry.id);
        }
        if (added.length) changed();
        return added;
      },
      async exportNodes() {
        const list = registry.filter((e) => e.kind === 'sshfwd').map((e) => ({
          id: e.id,
          name: e.name,
          kind: 'sshfwd',
          ssh: e.ssh,
          port: present(e.port) ? e.port : DEFAULT_PORT,
          keyId: present(e.keyId) ? e.keyId : null,
        }));
        await vault.pushNodes(list);
        return list.length;
      },
    };

    const QVN = {
      embedded: () => embeddedMode,
      api: (path, options, token) => (embeddedMode ? embeddedApi(path, options) : httpApi(path, options, token)),
      createSocket: (token) => (embeddedMode ? embeddedSocket() : httpSocket(token)),
      nodes,
      vault,
      updateInstall: () => invoke('update_install', {}),
      restartApp: () => invoke('app_restart', {}),
      onUpdateAvailable(cb) {
        return listen('update-available', (e) => {
          const p = e && e.payload;
          cb(p && present(p.version) ? p.version : '');
        });
      },
      nodeLabel(id) {
        const e = entryOf(id);
        return (e && e.name) || id || '';
      },
      onNodesChanged(cb) {
        if (typeof cb === 'function') listeners.push(cb);
      },
      _state: (id) => rt(id),
    };

    if (embeddedMode) {
      // Lines may only arrive after node_connect, but wait for the listeners anyway so that no
      // early "node-err" of a starting node agent is missed.
      QVN.ready = Promise.allSettled([
        listen('node-msg', onHostMsg),
        listen('node-err', onHostErr),
        listen('node-dead', onHostDead),
      ]).then(() =>
        Promise.allSettled(registry.filter((e) => e.auto === true).map((e) => nodes.connect(e.id))));
    } else {
      QVN.ready = Promise.resolve();
    }
    return QVN;
  }

  return { createQvn, METHOD_ALIASES, isMissingMethod, splitSessionRef, splitPermRef, makeNodeId, eventParts };
});
