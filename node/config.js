'use strict';
// Configuration of the node agent: config.json, environment variables and the two flags.
//
//   programDir()                        directory of the agent's own file (script or single executable)
//   readConfig(env, programDir, log)    -> { config, path, fromEnv }   never throws
//   flagVal(argv, flag, envValue, dflt) -> the flag's value by the one rule of both flags
//   resolveSettings(config, env, programDir, hostname) -> { nodeId, dataDir, bufferMax, ... }

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const VERSION = '0.2.0';
const DEFAULT_SERVE = '127.0.0.1:7901';

/** Whether this process is a Node.js single executable application. */
function isSea() {
  try {
    return require('node:sea').isSea();
  } catch {
    return false;
  }
}

/** Directory of the node agent's own file: the executable when packed as one, else the script. */
function programDir() {
  if (isSea()) return path.dirname(process.execPath);
  const main = require.main && require.main.filename ? require.main.filename : process.argv[1];
  return path.dirname(path.resolve(main || '.'));
}

/** Reads the configuration file named by QVN_NODE_CONFIG, else config.json in `dir`. A missing file
 *  gives {} silently; an unreadable or invalid one gives {} and, when the path came from the
 *  environment, a warning. */
function readConfig(env, dir, log) {
  const fromEnv = Boolean(env.QVN_NODE_CONFIG);
  const file = fromEnv ? path.resolve(env.QVN_NODE_CONFIG) : path.join(dir, 'config.json');
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code !== 'ENOENT' && fromEnv && log) log.warn(`config ${file} invalida: ${err.message} (uso defaults)`);
    return { config: {}, path: file, fromEnv };
  }
  try {
    const config = JSON.parse(text);
    if (config === null || typeof config !== 'object' || Array.isArray(config)) throw new Error('no es un objeto JSON');
    return { config, path: file, fromEnv };
  } catch (err) {
    if (fromEnv && log) log.warn(`config ${file} invalida: ${err.message} (uso defaults)`);
    return { config: {}, path: file, fromEnv };
  }
}

/** Value of `--serve`/`--relay`: the next argument when the flag is present and that argument does
 *  not begin with "-"; else the environment value, else `dflt` when the flag is present; with the flag
 *  absent, the environment value or undefined. */
function flagVal(argv, flag, envValue, dflt) {
  const env = envValue === undefined || envValue === '' ? undefined : envValue;
  const at = argv.indexOf(flag);
  if (at === -1) return env;
  const next = argv[at + 1];
  if (next !== undefined && !next.startsWith('-')) return next;
  return env ?? dflt;
}

/** A positive number from the configuration, else the default (0 and junk mean the default). */
function positive(value, dflt) {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : dflt;
}

/** Settings that follow from the configuration and the environment. */
function resolveSettings(config, env, dir, hostname = os.hostname()) {
  const nodeCfg = config.node && typeof config.node === 'object' ? config.node : {};
  const nodeId = typeof nodeCfg.id === 'string' && nodeCfg.id !== '' ? nodeCfg.id : hostname || 'local';
  const dataDirRaw =
    typeof config.dataDir === 'string' && config.dataDir !== ''
      ? config.dataDir
      : env.QVN_NODE_DATA || path.join(dir, 'data');
  return {
    nodeId,
    dataDir: path.resolve(dataDirRaw),
    bufferMax: positive(config.bufferMax, 1000),
    idleReaperMinutes: positive(config.idleReaperMinutes, 30),
    catalogPollMs: positive(config.catalogPollMs, 20000),
  };
}

module.exports = { VERSION, DEFAULT_SERVE, isSea, programDir, readConfig, flagVal, resolveSettings };
