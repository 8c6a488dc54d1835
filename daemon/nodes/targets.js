'use strict';
// Agent targets: the places where a node agent starts agent processes, each with an internal
// target id that appears in every session key ("<target id>~<session id>").
//
//   normalizeTargets(config) -> [{ id, transport: 'local'|'ssh', cmd?, user?, host?, key?, ... }]
//   defaultTargetId(targets) -> id of the first target, else 'local'
//   targetInfo(target)       -> { id, transport, host, cmd? } as "hello" and "nodes.list" report it
//   sshDestination(target)   -> "user@host" for an ssh target

const DEFAULT_CMD = 'devin acp';
const DEFAULT_TARGETS = [{ id: 'local', transport: 'local', cmd: DEFAULT_CMD }];

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/** Transport of a target: its own `transport`, else "local" when it has a `cmd`, else "ssh". */
function transportOf(target) {
  if (target.transport) return target.transport;
  return target.cmd !== undefined && target.cmd !== null ? 'local' : 'ssh';
}

/** The list of agent targets of a configuration object. `targets` wins over `agentTargets`; with
 *  neither there is one local "devin acp" target; an empty or non-array list falls back to the single
 *  `agentTarget` (id "default"), else to no target at all. Fields of an entry win over defaults;
 *  entries that are not objects are skipped. */
function normalizeTargets(config) {
  const cfg = isObject(config) ? config : {};
  const candidate = cfg.targets ?? cfg.agentTargets ?? DEFAULT_TARGETS;
  let list;
  if (Array.isArray(candidate) && candidate.length > 0) {
    list = candidate.map((entry, i) => [entry, `node${i}`]);
  } else if (isObject(cfg.agentTarget)) {
    list = [[cfg.agentTarget, 'default']];
  } else {
    list = [];
  }
  const out = [];
  for (const [entry, fallbackId] of list) {
    if (!isObject(entry)) continue;
    const id = typeof entry.id === 'string' && entry.id !== '' ? entry.id : fallbackId;
    out.push({ ...entry, id, transport: transportOf(entry) });
  }
  return out;
}

const SSH_OPTIONS = [
  '-o',
  'BatchMode=yes',
  '-o',
  'StrictHostKeyChecking=accept-new',
  '-o',
  'ConnectTimeout=10',
  '-o',
  'ServerAliveInterval=15',
  '-o',
  'ServerAliveCountMax=3',
  '-o',
  'LogLevel=ERROR',
];

/** ssh destination of a target: "user@host", or the host alone when there is no user. Throws for a
 *  destination ssh would read as an option. */
function sshDestination(target) {
  const host = target.host == null ? '' : String(target.host);
  const dest = target.user == null || target.user === '' ? host : `${target.user}@${host}`;
  if (dest === '' || dest.startsWith('-')) throw new Error(`destino ssh invalido: '${dest}'`);
  return dest;
}

function defaultTargetId(targets) {
  return targets.length > 0 ? targets[0].id : 'local';
}

/** The public description of a target: `host` null when it has none, `cmd` only for local ones. */
function targetInfo(target) {
  const info = { id: target.id, transport: target.transport, host: target.host ?? null };
  if (target.transport === 'local') info.cmd = target.cmd ?? DEFAULT_CMD;
  return info;
}

module.exports = {
  normalizeTargets,
  defaultTargetId,
  targetInfo,
  transportOf,
  sshDestination,
  SSH_OPTIONS,
  DEFAULT_CMD,
};
