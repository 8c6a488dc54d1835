'use strict';
// The node agent context: the one object every method, channel and feature module receives as
// `node`. Every field is declared here, with its meaning; modules fill the ones marked "set at start"
// but never add fields of their own.

const { SessionRegistry } = require('./registry');

/**
 * @typedef {object} NodeContext
 * @property {string} programDir       directory of the node agent's own file
 * @property {string} configPath       the configuration file (read, and written by relay pairing)
 * @property {object} config           the configuration as read; {} when missing or invalid
 * @property {string} nodeId           this node agent's id (config "node.id", else the host name)
 * @property {string} dataDir          where meta.json, children.json and the lock live
 * @property {number} bufferMax        updates kept per session for late subscribers
 * @property {number} idleReaperMinutes  an idle live session's process ends after this long
 * @property {number} catalogPollMs    period of the catalog change check
 * @property {object[]} targets        normalised agent targets (daemon/nodes/targets.js)
 * @property {string} defaultTarget    id of the target used when a request names none
 * @property {{log:Function,info:Function,warn:Function,error:Function}} log   to standard error
 * @property {import('../daemon/nodes/child-tracker').ChildTracker} tracker   agent processes started
 * @property {Map<string, Function>} methods   method name -> handler(params, channel, node), per agent
 * @property {Map<string, object>} channels    channel id -> channel: stdio, each TCP client, each relay client
 * @property {import('./registry').SessionRegistry} sessions   session entries by key (node/registry.js)
 * @property {Map<string, {conn:object|null, ready:boolean, starting:Promise|null}>} controls
 *           target id -> control slot: one session-less agent process per target for list/delete
 * @property {Map<string, {running:number, queue:Function[]}>} loads   target id -> session loads
 *           running and waiting (node/live-sessions.js caps them per target)
 * @property {Set<object>} agents      every agent connection started and not yet ended, also those
 *           still loading or creating a session (which no session entry holds yet)
 * @property {string|undefined} serveAddr   "host:port" in serve mode
 * @property {boolean} daemon          serve or relay mode: the end of standard input does not stop it
 * @property {import('node:net').Server|null} server   the TCP listener in serve mode (set at start)
 * @property {object|null} relay       relay state { token, nodeName, channels, socket } (set at start)
 * @property {(() => Promise<object[]>)|null} catalog   the session catalog (set at start)
 * @property {object|null} meta        the meta.json store (set at start)
 * @property {string|null} rulesFile   the rules file (set at start)
 * @property {() => number} now        clock in ms since the epoch; tests replace it
 * @property {boolean} stopping        true once shutdown began
 * @property {(status:number) => void} shutdown   runs once: stops every agent process, then exits
 */

/** A context with every field present; `fields` supplies the values known at start. */
function createNodeContext(fields) {
  /** @type {NodeContext} */
  const node = {
    programDir: fields.programDir,
    configPath: fields.configPath,
    config: fields.config,
    nodeId: fields.nodeId,
    dataDir: fields.dataDir,
    bufferMax: fields.bufferMax,
    idleReaperMinutes: fields.idleReaperMinutes,
    catalogPollMs: fields.catalogPollMs,
    targets: fields.targets,
    defaultTarget: fields.defaultTarget,
    log: fields.log,
    tracker: fields.tracker,
    methods: fields.methods,
    channels: new Map(),
    sessions: new SessionRegistry(),
    controls: new Map(fields.targets.map((t) => [t.id, { conn: null, ready: false, starting: null }])),
    loads: new Map(),
    agents: new Set(),
    serveAddr: fields.serveAddr,
    daemon: fields.daemon,
    server: null,
    relay: null,
    catalog: null,
    meta: null,
    rulesFile: null,
    now: () => Date.now(),
    stopping: false,
    shutdown: fields.shutdown,
  };
  return Object.seal(node);
}

module.exports = { createNodeContext };
