// Node RPC toward node agents through the host's node bridge: one runtime record per registry
// node (status, last error, waiting requests, request ids), request lines with timers, method
// synonyms for older and other peers, and the matching of responses to their callers.

import { fail, isObj, toError } from './util.js';

export const METHOD_ALIASES = {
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
export function isMissingMethod(message) {
  const text = String(message == null ? '' : message);
  return text.startsWith('metodo desconocido: ') || MISSING_METHOD_RE.test(text);
}

/** Error text of a Node RPC response's `error` member. */
export function rpcErrorText(error) {
  if (typeof error === 'string') return error;
  if (isObj(error) && typeof error.message === 'string') return error.message;
  return JSON.stringify(error);
}

const DEFAULT_TIMEOUT_MS = 300000;

/**
 * A fresh text for the front of this page load's request ids. Node connections outlive a reload
 * of the page, so a reply to a request of the previous load can still arrive; with ids counted
 * from 1 on every load it would be taken for the answer to a new request.
 */
export function loadPrefix(random) {
  const bytes = new Uint8Array(6);
  if (random && typeof random.getRandomValues === 'function') random.getRandomValues(bytes);
  else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  return Array.from(bytes, (b) => b.toString(36).padStart(2, '0')).join('') + '-';
}

/**
 * Node RPC over `invoke` (host-bridge.js). `timers` gives setTimeout and clearTimeout (the window's,
 * so tests can mock them); request ids are `idPrefix` followed by the node's count. Runtime records
 * are created on first use and dropped with `drop`.
 */
export function createNodeRpc({ invoke, timers, idPrefix }) {
  const prefix = typeof idPrefix === 'string' ? idPrefix : loadPrefix(globalThis.crypto);
  const runtime = new Map();
  // Errors that a node answered with (as opposed to timeouts and failed sends): they prove that
  // the node knows the method it was asked.
  const answered = new WeakSet();

  /** The runtime record of a registry node, created on first use. */
  function record(nodeId) {
    let r = runtime.get(nodeId);
    if (!r) {
      // `methods`: asked name → the synonym this node answered, so later calls go straight to it.
      r = { status: 'off', lastErr: '', reqs: new Map(), seq: 0, intentional: false, methods: new Map() };
      runtime.set(nodeId, r);
    }
    return r;
  }

  /** One request under exactly this method name; resolves with the result, fails with an Error. */
  function call(nodeId, method, params, timeoutMs) {
    const ms = timeoutMs === undefined ? DEFAULT_TIMEOUT_MS : timeoutMs;
    const r = record(nodeId);
    const id = prefix + ++r.seq;
    return new Promise((resolve, reject) => {
      const timer = timers.setTimeout(() => {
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
        timers.clearTimeout(timer);
        reject(toError(e));
      });
    });
  }

  /**
   * A call under the method's synonyms in turn, past "missing method" failures. The name a node
   * answered to is tried first next time: against the node agent a session create would otherwise
   * cost two failed round trips every time.
   */
  async function rpc(nodeId, method, params, timeoutMs) {
    const names = METHOD_ALIASES[method] || [method];
    const r = record(nodeId);
    const known = r.methods.get(method);
    const order = known ? [known].concat(names.filter((n) => n !== known)) : names;
    let last;
    for (const name of order) {
      try {
        const result = await call(nodeId, name, params, timeoutMs);
        r.methods.set(method, name);
        return result;
      } catch (e) {
        last = e;
        if (!isMissingMethod(e.message)) {
          if (answered.has(e)) r.methods.set(method, name);
          throw e;
        }
        if (known === name) r.methods.delete(method);
      }
    }
    throw last;
  }

  /** Hands a parsed response line to its waiting caller; false when `msg` is no response. */
  function takeResponse(nodeId, msg) {
    if (msg.id === undefined || msg.id === null || !('result' in msg || 'error' in msg)) return false;
    const r = runtime.get(nodeId);
    const w = r && r.reqs.get(msg.id);
    if (!w) return true;
    r.reqs.delete(msg.id);
    timers.clearTimeout(w.timer);
    if (msg.error !== undefined && msg.error !== null) {
      const err = fail(rpcErrorText(msg.error));
      answered.add(err);
      w.reject(err);
    } else w.resolve(msg.result);
    return true;
  }

  /** Fails every waiting request of the node with `text`. */
  function failWaiting(nodeId, text) {
    const r = runtime.get(nodeId);
    if (!r) return;
    for (const [id, w] of r.reqs) {
      r.reqs.delete(id);
      timers.clearTimeout(w.timer);
      w.reject(fail(text));
    }
  }

  return {
    record,
    has: (nodeId) => runtime.has(nodeId),
    get: (nodeId) => runtime.get(nodeId),
    drop: (nodeId) => runtime.delete(nodeId),
    call,
    rpc,
    takeResponse,
    failWaiting,
  };
}
