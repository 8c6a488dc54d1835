'use strict';
// Start-up, stop triggers and shutdown of the node agent. The context it builds is declared in
// node/context.js.

const path = require('node:path');
const { makeLog } = require('./log');
const { DEFAULT_SERVE, programDir, readConfig, flagVal, resolveSettings } = require('./config');
const { createMethods } = require('./methods');
const { createNodeContext } = require('./context');
const { startSessionWork } = require('./session-methods');
const { openStdio } = require('./stdio');
const { startServe } = require('./serve');
const { relayUrl, relayLoop } = require('./relay');
const { scheduleSelfUpdate } = require('./self-update');
const { normalizeTargets, defaultTargetId } = require('../daemon/nodes/targets');
const { ChildTracker } = require('../daemon/nodes/child-tracker');
const { prepareDataDir, lockDataDir, tidyDataDir } = require('./data-dir');
const { closeChannel } = require('./registry');

/** Starts the node agent. Options exist for tests; a real start passes none. Returns the context,
 *  or null when the data directory cannot be created or another node agent holds it (the process
 *  then exits with status 1). */
function startNode({
  argv = process.argv.slice(2),
  env = process.env,
  stdin = process.stdin,
  stdout = process.stdout,
  stderr = process.stderr,
  exit = (status) => process.exit(status),
  dir = programDir(),
  signals = process,
} = {}) {
  const log = makeLog(stderr);

  const { config, path: configPath } = readConfig(env, dir, log);
  const settings = resolveSettings(config, env, dir);
  try {
    prepareDataDir(settings.dataDir);
  } catch (err) {
    log.error(`no pude crear el directorio de datos ${settings.dataDir}: ${err.message}`);
    exit(1);
    return null;
  }
  let lock;
  try {
    lock = lockDataDir(settings.dataDir);
  } catch (err) {
    log.error(`no arranco: ${err.message}`);
    exit(1);
    return null;
  }
  tidyDataDir(settings.dataDir, log);

  const targets = normalizeTargets(config);
  const serveAddr = flagVal(argv, '--serve', env.QVN_SERVE, DEFAULT_SERVE);
  const relaySetting = flagVal(argv, '--relay', env.QVN_RELAY, undefined);

  const node = createNodeContext({
    programDir: dir,
    configPath,
    config,
    ...settings,
    targets,
    defaultTarget: defaultTargetId(targets),
    log,
    tracker: new ChildTracker(path.join(settings.dataDir, 'children.json')),
    methods: createMethods(),
    serveAddr,
    daemon: Boolean(serveAddr || relaySetting),
    shutdown(status) {
      if (node.stopping) return;
      node.stopping = true;
      // Every session's and control connection's process, also those still loading or creating
      // a session, which no entry holds yet.
      for (const conn of node.agents) conn.kill();
      node.tracker.killAll();
      lock.release();
      exit(status);
    },
  });

  startSessionWork(node);

  openStdio(node, stdin, stdout, {
    onEnd: () => {
      if (!node.daemon) node.shutdown(0);
    },
    onWriteError: () => {
      closeChannel(node, 'stdio');
      if (!node.daemon) node.shutdown(1);
    },
  });

  if (serveAddr) {
    node.server = startServe(node, serveAddr);
    scheduleSelfUpdate(node);
  }

  if (relaySetting) {
    const url = relayUrl(relaySetting, config);
    log.info('RELAY: conectando a ' + url);
    try {
      relayLoop(node, url);
    } catch (err) {
      log.error('relay loop murio:', err.message);
    }
  }

  // The other stop triggers are the stdio callbacks above and the "node.shutdown" method.
  signals.on('SIGTERM', () => node.shutdown(0));
  signals.on('SIGINT', () => node.shutdown(0));

  // Agent processes an earlier run on this directory left behind; only those it recorded.
  node.tracker.sweepStale(log);

  const list = targets.map((t) => `${t.id}:${t.transport}`).join(', ');
  log.info(`nodo '${node.nodeId}' listo (${targets.length} target(s): ${list})`);
  return node;
}

module.exports = { startNode };
