'use strict';
// The session, permission, metadata and rules methods of the Node RPC table, and the start-up work
// they need (meta.json, the rules path, the catalog check and the idle reaper).

const path = require('node:path');
const reg = require('./registry');
const live = require('./live-sessions');
const { ensureControl } = require('./control');
const { catalog, startCatalogCheck } = require('./catalog');
const { sessionHistory } = require('./history');
const { createMetaStore } = require('./meta');
const rules = require('../daemon/rules/rules-file');

const CLOSE_TIMEOUT_MS = 15000;
const SET_TIMEOUT_MS = 120000;
const DELETE_TIMEOUT_MS = 60000;
const DELETE_EXIT_WAIT_MS = 4000;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/** The session a request names. */
const named = (node, params) => reg.sessionRef(node, params.sessionId, params.node);

/** The session a request names with its entry, created when new (unknown targets throw). */
function held(node, params) {
  const ref = named(node, params);
  return { ...ref, entry: reg.getEntry(node, ref.targetId, ref.sessionId) };
}

/** The session a request names with its entry, or with an offline stand-in that is not kept. */
function seen(node, params) {
  const ref = named(node, params);
  return {
    ...ref,
    entry: reg.findEntry(node, ref.targetId, ref.sessionId) || reg.newEntry(ref.targetId, ref.sessionId),
  };
}

/** Resolves once the connection's process has ended, or after `ms`. */
function exited(conn, ms) {
  return new Promise((resolve) => {
    if (!conn.alive) return resolve();
    const timer = setTimeout(resolve, ms);
    conn.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

async function closeAndKill(entry) {
  const conn = entry.conn;
  await conn.request('session/close', { sessionId: entry.sessionId }, CLOSE_TIMEOUT_MS).catch(() => {});
  conn.kill();
  return conn;
}

function sessionsGet(params, _channel, node) {
  const { entry } = seen(node, params);
  return {
    node: entry.targetId,
    id: entry.sessionId,
    key: entry.key,
    state: entry.state,
    cwd: entry.cwd,
    title: entry.title,
    modes: entry.modes,
    configOptions: entry.configOptions,
    live: reg.isLive(entry),
    locked: entry.locked,
    meta: node.meta.get(entry.key),
  };
}

function sessionsPrompt(params, _channel, node) {
  const { targetId, sessionId, key } = named(node, params);
  live.promptSession(node, targetId, sessionId, { text: params.text, blocks: params.blocks }).catch((err) => {
    reg.sendTo(node, key, { type: 'session_error', node: targetId, sessionId, error: err.message });
  });
  return { ok: true };
}

function sessionsCancel(params, _channel, node) {
  const { entry } = seen(node, params);
  if (entry.conn) entry.conn.notify('session/cancel', { sessionId: entry.sessionId });
  return { ok: true };
}

async function sessionsUnload(params, _channel, node) {
  const { targetId, sessionId } = named(node, params);
  const entry = reg.findEntry(node, targetId, sessionId);
  if (!entry) return { ok: true };
  if (reg.isLive(entry)) await closeAndKill(entry);
  entry.conn = null;
  if (entry.state !== 'offline') reg.setState(node, entry, 'offline');
  reg.release(node, entry);
  return { ok: true };
}

/** Brings the session live, sends one setting request and keeps `field` of its answer. */
async function setOnSession(node, params, method, body, field) {
  const { targetId, sessionId, entry } = held(node, params);
  const conn = await live.ensureLive(node, targetId, sessionId, entry.cwd);
  const result = await conn.request(method, { sessionId, ...body }, SET_TIMEOUT_MS);
  if (isObject(result) && result[field] !== undefined && result[field] !== null) entry[field] = result[field];
  return result === null || result === undefined ? { ok: true } : result;
}

async function sessionsDelete(params, _channel, node) {
  const { targetId, sessionId, key } = named(node, params);
  const entry = reg.findEntry(node, targetId, sessionId);
  if (reg.isLive(entry)) await exited(await closeAndKill(entry), DELETE_EXIT_WAIT_MS);
  const control = await ensureControl(node, targetId);
  await control.request('session/delete', { sessionId }, DELETE_TIMEOUT_MS);
  node.sessions.delete(key);
  reg.broadcast(node, { type: 'sessions_changed' });
  return { ok: true };
}

function permissionsList(_params, _channel, node) {
  const pending = [];
  for (const entry of node.sessions.values()) {
    for (const p of entry.pendingPerms.values()) {
      pending.push({
        key: p.key,
        node: entry.targetId,
        sessionId: entry.sessionId,
        requestId: p.requestId,
        params: p.params,
        at: p.at,
      });
    }
  }
  return { pending };
}

function permissionsRespond(params, _channel, node) {
  const ref = params.requestId !== undefined && params.requestId !== null ? params.requestId : params.key;
  // Without an outcome the agent would get a malformed answer and the request would be gone.
  if (!isObject(params.outcome)) throw new Error('outcome invalido: se espera un objeto');
  const scope = { sessionId: params.sessionId, target: params.node };
  if (ref === undefined || ref === null || !live.resolvePermission(node, ref, params.outcome, scope)) {
    throw new Error('permission no encontrado');
  }
  return { ok: true };
}

function metaGet(params, _channel, node) {
  if (params.sessionId === undefined || params.sessionId === null) return { meta: node.meta.all() };
  const { key } = named(node, params);
  return { key, meta: node.meta.get(key) };
}

function metaSet(params, _channel, node) {
  const { key } = named(node, params);
  const record = node.meta.set(key, params);
  reg.broadcast(node, { type: 'sessions_changed' });
  return record;
}

/** A rules text parameter; a missing one would wipe that half of the file. */
function rulesText(params) {
  if (typeof params.text !== 'string') throw new Error('text invalido: se espera un texto');
  return params.text;
}

function rulesGet(_params, _channel, node) {
  const { node: nodeText, global } = rules.splitRules(rules.rulesRead(node.rulesFile));
  return { node: node.nodeId, path: node.rulesFile, nodeText, global };
}

function rulesSet(params, _channel, node) {
  const text = rulesText(params);
  rules.rulesWrite(node.rulesFile, rules.spliceNode(rules.rulesReadForChange(node.rulesFile), text));
  return { ok: true };
}

function rulesApplyGlobal(params, _channel, node) {
  const text = rulesText(params);
  rules.rulesWrite(node.rulesFile, rules.spliceGlobal(rules.rulesReadForChange(node.rulesFile), text));
  return { ok: true };
}

const sessionMethods = {
  'rules.get': rulesGet,
  'rules.set': rulesSet,
  'rules.applyGlobal': rulesApplyGlobal,
  'sessions.list': async (_params, _channel, node) => ({ sessions: await catalog(node) }),
  'sessions.get': sessionsGet,
  'sessions.history': (params, _channel, node) => {
    const { targetId, sessionId } = named(node, params);
    return sessionHistory(node, targetId, sessionId);
  },
  'sessions.new': (params, _channel, node) =>
    live.createSession(node, { targetId: params.node, cwd: params.cwd, prompt: params.prompt }),
  'sessions.subscribe': (params, channel, node) => live.subscribe(node, channel, params.sessionId, params.node),
  'sessions.unsubscribe': (params, channel, node) => {
    const { key } = named(node, params);
    channel.subs.delete(key);
    reg.release(node, node.sessions.get(key));
    return { ok: true };
  },
  'sessions.prompt': sessionsPrompt,
  'sessions.cancel': sessionsCancel,
  'sessions.unload': sessionsUnload,
  'sessions.mode': (params, _channel, node) =>
    setOnSession(node, params, 'session/set_mode', { modeId: params.modeId }, 'modes'),
  'sessions.config': (params, _channel, node) =>
    setOnSession(
      node,
      params,
      'session/set_config_option',
      { configId: params.configId, value: params.value },
      'configOptions',
    ),
  'sessions.delete': sessionsDelete,
  'permissions.list': permissionsList,
  'permissions.respond': permissionsRespond,
  'meta.get': metaGet,
  'meta.set': metaSet,
};

/** Start-up work of these methods: timers first (neither keeps the process alive), then meta.json
 *  and the rules path. */
function startSessionWork(node) {
  node.catalog = () => catalog(node);
  startCatalogCheck(node, node.catalogPollMs);
  live.startReaper(node);
  node.meta = createMetaStore(path.join(node.dataDir, 'meta.json'), node.log);
  const file =
    node.config && typeof node.config.rulesFile === 'string' && node.config.rulesFile !== ''
      ? node.config.rulesFile
      : null;
  node.rulesFile = file ? path.resolve(file) : rules.defaultRulesPath();
}

module.exports = { sessionMethods, startSessionWork };
