'use strict';
// The session catalog: every session the agents of all targets know, live here or not, and the
// periodic check that tells clients when it changed.

const reg = require('./registry');
const { ensureControl } = require('./control');

const LIST_TIMEOUT_MS = 60000;
// The agent vendor's namespace of the `_meta` keys in session/list.
const DEFAULT_META_NAMESPACE = 'cognition.ai';

/** All targets' sessions, asked in parallel; a target that fails contributes nothing. Items of one
 *  target keep the agent's order; targets follow each other as their answers arrive. */
async function catalog(node) {
  const ns = typeof node.config?.metaNamespace === 'string' ? node.config.metaNamespace : DEFAULT_META_NAMESPACE;
  const items = [];
  await Promise.all(
    node.targets.map(async (target) => {
      let conn;
      try {
        conn = await ensureControl(node, target.id);
      } catch (err) {
        node.log.warn(`control '${target.id}' no disponible: ${err.message}`);
        return;
      }
      let result;
      try {
        result = await conn.request('session/list', {}, LIST_TIMEOUT_MS);
      } catch {
        return;
      }
      const sessions = result && Array.isArray(result.sessions) ? result.sessions : [];
      const listed = new Set();
      for (const s of sessions) {
        if (!s || typeof s.sessionId !== 'string' || s.sessionId === '') continue;
        const item = catalogItem(node, target.id, s, ns);
        listed.add(item.key);
        items.push(item);
      }
      unlist(node, target.id, listed);
    }),
  );
  return items;
}

function catalogItem(node, targetId, s, ns) {
  const meta = s._meta && typeof s._meta === 'object' ? s._meta : {};
  const entry = reg.getEntry(node, targetId, s.sessionId);
  entry.listed = true;
  if (typeof s.cwd === 'string') entry.cwd = s.cwd;
  if (typeof s.title === 'string') entry.title = s.title;
  // A process of ours holding the session is what makes the agent call it locked.
  entry.locked = meta[`${ns}/isLocked`] === true && !reg.isLive(entry);
  return {
    node: targetId,
    id: s.sessionId,
    key: entry.key,
    cwd: s.cwd,
    title: s.title,
    updatedAt: s.updatedAt,
    createdAt: meta[`${ns}/createdAt`],
    locked: entry.locked,
    state: entry.state !== 'offline' ? entry.state : entry.locked ? 'locked' : 'offline',
  };
}

/** Entries of a target that its agent no longer lists are kept only while something else holds them. */
function unlist(node, targetId, listed) {
  for (const entry of [...node.sessions.values()]) {
    if (entry.targetId !== targetId || !entry.listed || listed.has(entry.key)) continue;
    entry.listed = false;
    reg.release(node, entry);
  }
}

/** The change-check fingerprint of a catalog. */
function fingerprint(items) {
  return JSON.stringify(items.map((i) => [i.key, i.title, i.updatedAt, i.locked]));
}

/** Every `periodMs`, rebuilds the catalog (`list`, for tests) and broadcasts "sessions_changed" when its fingerprint
 *  differs from the last one (the first check always does). A check still running skips a tick. */
function startCatalogCheck(node, periodMs, list = catalog) {
  let last = '';
  let busy = false;
  const check = async () => {
    if (busy || node.stopping) return;
    busy = true;
    try {
      const fp = fingerprint(await list(node));
      if (fp !== last) {
        last = fp;
        reg.broadcast(node, { type: 'sessions_changed' });
      }
    } catch {
      // a failed check changes nothing; the next one tries again
    } finally {
      busy = false;
    }
  };
  const timer = setInterval(check, periodMs);
  timer.unref();
  return timer;
}

module.exports = { catalog, fingerprint, startCatalogCheck, DEFAULT_META_NAMESPACE };
