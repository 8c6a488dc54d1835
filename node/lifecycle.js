'use strict';
// Start-up, stop triggers and shutdown of the node agent, and the node agent context that every
// method and feature module receives as `node`:
//
//   version, programDir, configPath, config        the configuration file as read (never null)
//   nodeId, dataDir, bufferMax, idleReaperMinutes, catalogPollMs
//   targets, defaultTarget                         normalised agent targets; id of the first or "local"
//   log                                            { log, info, warn, error } to standard error
//   tracker                                        ChildTracker on <dataDir>/children.json
//   methods                                        the METHODS table (node/methods.js)
//   channels   Map channel id -> channel            every open channel: stdio, TCP, relay
//   sessions   Map session key -> session entry     filled by the session registry
//   controls   Map target id -> { conn, ready, starting }   one control slot per target
//   agents     Set of every agent connection started and not yet ended: sessions live or loading,
//              sessions being created, control connections
//   serveAddr  "host:port" or undefined; relaySetting  text or undefined; daemon: serve or relay runs
//   server     the TCP listener in serve mode;  relay  relay state { token, nodeName, channels, socket }
//   stopping   true once shutdown began;  shutdown(status): runs once, stops every agent process
//   catalog()  set by the catalog feature: the session catalog (relay mode sends it)

const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { makeLog } = require('./log');
const { VERSION, DEFAULT_SERVE, programDir, readConfig, flagVal, resolveSettings } = require('./config');
const { METHODS, registerMethods, features } = require('./methods');
const { openStdio } = require('./stdio');
const { startServe } = require('./serve');
const { relayUrl, relayLoop } = require('./relay');
const { scheduleSelfUpdate } = require('./self-update');
const { normalizeTargets, defaultTargetId } = require('../daemon/nodes/targets');
const { ChildTracker } = require('../daemon/nodes/child-tracker');

/** `key` as a literal inside a POSIX extended regular expression (pkill -f reads one). */
function escapeRegExp(text) {
  return String(text).replace(/[\\^$.|?*+()[\]{}]/g, '\\$&');
}

/** Kills ssh connections an earlier run left for the ssh targets' keys; every failure is ignored. */
function killSshLeftovers(targets, platform) {
  if (platform === 'win32') return;
  for (const t of targets) {
    if (t.transport !== 'ssh' || !t.key) continue;
    try {
      spawnSync('pkill', ['-f', 'ssh .*' + escapeRegExp(t.key)], { stdio: 'ignore', timeout: 5000 });
    } catch {
      // no pkill here: nothing to clean
    }
  }
}

/** Starts the node agent. Options exist for tests; a real start passes none. Returns the context,
 *  or null when the data directory cannot be created (the process then exits with status 1). */
function startNode({
  argv = process.argv.slice(2),
  env = process.env,
  stdin = process.stdin,
  stdout = process.stdout,
  stderr = process.stderr,
  exit = (status) => process.exit(status),
  platform = process.platform,
  dir = programDir(),
  signals = process,
} = {}) {
  const log = makeLog(stderr);

  // 1-2: configuration, node id, data directory
  const { config, path: configPath } = readConfig(env, dir, log);
  const settings = resolveSettings(config, env, dir);
  try {
    fs.mkdirSync(settings.dataDir, { recursive: true });
  } catch (err) {
    log.error(`no pude crear el directorio de datos ${settings.dataDir}: ${err.message}`);
    exit(1);
    return null;
  }

  // 3: agent targets
  const targets = normalizeTargets(config);

  const serveAddr = flagVal(argv, '--serve', env.QVN_SERVE, DEFAULT_SERVE);
  const relaySetting = flagVal(argv, '--relay', env.QVN_RELAY, undefined);

  // 4: tracker, registry, channels, control slots
  const node = {
    version: VERSION,
    programDir: dir,
    configPath,
    config,
    ...settings,
    targets,
    defaultTarget: defaultTargetId(targets),
    log,
    tracker: new ChildTracker(path.join(settings.dataDir, 'children.json')),
    methods: METHODS,
    channels: new Map(),
    sessions: new Map(),
    controls: new Map(targets.map((t) => [t.id, { conn: null, ready: false, starting: null }])),
    agents: new Set(),
    serveAddr,
    relaySetting,
    daemon: Boolean(serveAddr || relaySetting),
    stopping: false,
    catalog: null,
    shutdown(status) {
      if (node.stopping) return;
      node.stopping = true;
      // Every session's and control connection's process, also those still loading or creating
      // a session, which no entry holds yet; ssh ones are not in the tracker.
      for (const conn of node.agents) conn.kill();
      node.tracker.killAll();
      exit(status);
    },
  };

  // 5-6: feature modules (session registry timers, catalog check, meta.json, rules file)
  for (const feature of features()) {
    if (feature.methods) registerMethods(feature.methods);
    if (typeof feature.init === 'function') feature.init(node);
  }

  // 7: stdio channel
  openStdio(node, stdin, stdout, {
    onEnd: () => {
      if (!node.daemon) node.shutdown(0);
    },
    onWriteError: () => {
      node.channels.delete('stdio');
      if (!node.daemon) node.shutdown(1);
    },
  });

  // 8: serve mode and its self updates
  if (serveAddr) {
    node.server = startServe(node, serveAddr);
    scheduleSelfUpdate(node);
  }

  // 9: relay mode
  if (relaySetting) {
    const url = relayUrl(relaySetting, config);
    log.info('RELAY: conectando a ' + url);
    try {
      relayLoop(node, url);
    } catch (err) {
      log.error('relay loop murio:', err.message);
    }
  }

  // 10: stop triggers (the others are the stdio callbacks above and "node.shutdown")
  signals.on('SIGTERM', () => node.shutdown(0));
  signals.on('SIGINT', () => node.shutdown(0));

  // 11-12: leftovers of an earlier run
  killSshLeftovers(targets, platform);
  node.tracker.sweepStale(log);

  // 13
  const list = targets.map((t) => `${t.id}:${t.transport}`).join(', ');
  log.info(`nodo '${node.nodeId}' listo (${targets.length} target(s): ${list})`);
  return node;
}

module.exports = { startNode, escapeRegExp, killSshLeftovers };
