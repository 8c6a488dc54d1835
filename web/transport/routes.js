// The REST-shaped request paths of embedded mode, each turned into Node RPC calls on one node or
// on every connected node, with the answers merged and their ids made composite.

import { fail, isObj, present } from './util.js';
import { bareId, splitPermRef, splitSessionRef } from './refs.js';

const RULES_KEY = 'qvn_rules_global';
const REF = '([A-Za-z0-9_~-]+)';
const NODE = '([A-Za-z0-9_-]+)';

const route = (method, pattern, run) => ({ method, re: new RegExp('^' + pattern + '$'), run });

/** A node's answer to a list request: the array itself or the first of `fields` that holds one. */
function listIn(value, ...fields) {
  if (Array.isArray(value)) return value;
  for (const f of fields) if (isObj(value) && Array.isArray(value[f])) return value[f];
  return [];
}

/**
 * `embeddedApi(path, options)` over `nodeRpc` (node-rpc.js), the node `registry`
 * (node-registry.js), `hints` (refs.js), `normalizer` (events.js) and `storage` (storage.js).
 */
export function createRoutes({ nodeRpc, registry, hints, normalizer, storage }) {
  const rpc = nodeRpc.rpc;
  const sessionRef = (ref) => splitSessionRef(ref, hints.sessionNode, registry.firstNode());

  function sessionCall(method, timeout, paramsOf) {
    return (m, body) => {
      const ref = sessionRef(m[1]);
      const params = Object.assign({ sessionId: ref.sid }, paramsOf ? paramsOf(body || {}) : {});
      return rpc(ref.node, method, params, timeout);
    };
  }

  function onEveryNode(nodeIds, method, params, timeout) {
    return Promise.all(
      nodeIds.map((nodeId) =>
        rpc(nodeId, method, params, timeout).then(
          (value) => ({ nodeId, ok: true, value }),
          (error) => ({ nodeId, ok: false, error }),
        ),
      ),
    );
  }

  async function pushGlobal(nodeIds, text) {
    const answers = await onEveryNode(nodeIds, 'rules.applyGlobal', { text }, 30000);
    return answers.map((a) =>
      a.ok ? { node: a.nodeId, ok: true } : { node: a.nodeId, ok: false, error: a.error.message },
    );
  }

  const storedRules = () => {
    const t = storage.read(RULES_KEY);
    return typeof t === 'string' ? t : '';
  };

  const ROUTES = [
    route('GET', '/sessions', async () => {
      const answers = await onEveryNode(registry.connectedNodes(), 'sessions.list', {}, 60000);
      const sessions = [];
      for (const a of answers) {
        if (!a.ok) {
          if (nodeRpc.has(a.nodeId)) nodeRpc.get(a.nodeId).lastErr = a.error.message;
          continue;
        }
        const seen = new Set();
        for (const s of listIn(a.value, 'sessions')) {
          const n = normalizer.normSession(a.nodeId, s);
          if (!n) continue;
          seen.add(n._sid);
          sessions.push(n);
        }
        // The node's whole list: sessions it no longer has are gone.
        hints.keepSessions(a.nodeId, seen);
      }
      return { sessions };
    }),
    route('POST', '/sessions', async (m, body) => {
      const nodeId = body && body.node ? String(body.node) : registry.firstNode();
      const res = await rpc(nodeId, 'sessions.create', { cwd: body && body.cwd, prompt: body && body.prompt }, 300000);
      const raw = isObj(res) ? (present(res.sessionId) ? res.sessionId : res.id) : undefined;
      if (!present(raw)) return res;
      const comp = normalizer.session(nodeId, raw);
      return Object.assign({}, res, { sessionId: comp, key: comp });
    }),
    route('GET', '/sessions/' + REF, sessionCall('sessions.get', 300000)),
    route('DELETE', '/sessions/' + REF, async (m) => {
      const ref = sessionRef(m[1]);
      const res = await rpc(ref.node, 'sessions.delete', { sessionId: ref.sid }, 120000);
      hints.forgetSession(ref.node, ref.sid);
      return res;
    }),
    route(
      'POST',
      '/sessions/' + REF + '/prompt',
      sessionCall('sessions.prompt', 120000, (b) => ({ text: b.text, blocks: b.blocks })),
    ),
    route('POST', '/sessions/' + REF + '/cancel', sessionCall('sessions.cancel', 30000)),
    route('POST', '/sessions/' + REF + '/unload', sessionCall('sessions.unload', 60000)),
    route(
      'POST',
      '/sessions/' + REF + '/mode',
      sessionCall('sessions.mode', 120000, (b) => ({ modeId: b.modeId })),
    ),
    route(
      'POST',
      '/sessions/' + REF + '/config',
      sessionCall('sessions.config', 120000, (b) => ({ configId: b.configId, value: b.value })),
    ),
    route('GET', '/sessions/' + REF + '/history', sessionCall('sessions.history', 60000)),
    route('GET', '/permissions', async () => {
      const answers = await onEveryNode(registry.connectedNodes(), 'permissions.list', {}, 30000);
      const pending = [];
      for (const a of answers) {
        if (!a.ok) continue;
        const seen = new Set();
        for (const p of listIn(a.value, 'pending', 'permissions')) {
          const n = normalizer.normPerm(a.nodeId, p);
          if (!n) continue;
          if (present(p.requestId)) seen.add(String(p.requestId));
          pending.push(n);
        }
        hints.keepPerms(a.nodeId, seen);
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
      const ref = splitPermRef(raw, hints.permNode, registry.firstNode());
      const params = { requestId: ref.requestId, outcome: body && body.outcome };
      // Every agent process numbers its requests from 1: without the session a node agent
      // could not tell whose request "1" is meant.
      if (ref.sid !== null) params.sessionId = ref.sid;
      return rpc(ref.node, 'permissions.respond', params, 30000);
    }),
    route('GET', '/meta', async () => {
      const answers = await onEveryNode(registry.connectedNodes(), 'meta.list', {}, 30000);
      const meta = {};
      for (const a of answers) {
        if (!a.ok || !isObj(a.value)) continue;
        const map = isObj(a.value.meta) ? a.value.meta : a.value;
        for (const k of Object.keys(map)) meta[a.nodeId + '~' + bareId(k)] = map[k];
      }
      return { meta };
    }),
    route('PUT', '/meta/' + REF, (m, body) => {
      const ref = sessionRef(m[1]);
      const params = Object.assign({ sessionId: ref.sid, key: ref.node + '~' + ref.sid }, isObj(body) ? body : {});
      return rpc(ref.node, 'meta.set', params, 30000);
    }),
    route('GET', '/rules/global', async () => ({ text: storedRules() })),
    route('PUT', '/rules/global', async (m, body) => {
      const text = body && present(body.text) ? String(body.text) : '';
      storage.write(RULES_KEY, text);
      if (!(body && body.push === true)) return { ok: true };
      return { ok: true, pushed: await pushGlobal(registry.connectedNodes(), text) };
    }),
    route('POST', '/rules/push', async (m, body) => {
      let nodeIds = registry.connectedNodes();
      if (body && body.node) nodeIds = nodeIds.filter((n) => n === String(body.node));
      return { pushed: await pushGlobal(nodeIds, storedRules()) };
    }),
    route('GET', '/nodes/' + NODE + '/doctor', (m) => rpc(m[1], 'node.doctor', {}, 90000)),
    route('POST', '/search', async (m, body) => {
      const query = body && typeof body.query === 'string' ? body.query : '';
      const params = { query };
      if (body && present(body.limit)) params.limit = body.limit;
      const answers = await onEveryNode(registry.connectedNodes(), 'transcripts.search', params, 30000);
      const nodes = answers.map((a) => {
        if (!a.ok) return { node: a.nodeId, ok: false, error: a.error.message, sessions: [] };
        const sessions = [];
        for (const r of listIn(a.value, 'results')) {
          if (!isObj(r) || !present(r.sessionId)) continue;
          // `target` keeps the agent target the node named; `id` is the page's composite id.
          sessions.push(
            Object.assign({}, r, { target: r.node, node: a.nodeId, id: normalizer.session(a.nodeId, r.sessionId) }),
          );
        }
        return { node: a.nodeId, ok: true, truncated: !!(isObj(a.value) && a.value.truncated), sessions };
      });
      return { query, nodes };
    }),
    route('GET', '/rules/' + NODE, (m) => rpc(m[1], 'rules.get', {}, 30000)),
    route('PUT', '/rules/' + NODE, (m, body) => rpc(m[1], 'rules.set', { text: body && body.text }, 30000)),
  ];

  /** REST-shaped request answered through the node agents; rejects with an Error. */
  return async function embeddedApi(path, options) {
    const o = options || {};
    const method = String(o.method || 'GET').toUpperCase();
    const p = String(path);
    for (const r of ROUTES) {
      if (r.method !== method) continue;
      const m = r.re.exec(p);
      if (m) return r.run(m, o.body);
    }
    throw fail('sin endpoint para ' + method + ' ' + p);
  };
}
