'use strict';
// One agent process spoken to over ACP (JSON-RPC 2.0, one message per line on its stdio), with the
// bookkeeping of the requests sent to it. A connection is started once and never restarted.
//
//   const conn = new AcpConnection(target, { log });
//   conn.on('notification', (msg) => ...)  // every message with a `method`; agent requests keep their `id`
//   conn.on('exit', (code, signal) => ...) // once; code -1 when the process could not be started
//   conn.start();
//   await conn.request('initialize', params, timeoutMs = 120000)  // rejects with the error message,
//                       // "<method> timeout", "acp process exited" or "connection dead"
//   conn.notify(method, params); conn.respond(id, result); conn.send(msg)  // throw "connection dead"
//   conn.refuse(msg)   // answers an agent request nobody here serves: JSON-RPC "method not found"
//   conn.kill(); conn.pid; conn.alive; conn.exeName

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const { LineSplitter } = require('../shared/line-splitter');
const { startSpec } = require('./start-spec');

const DEFAULT_TIMEOUT_MS = 120000;
// An agent line longer than this is dropped instead of being held and parsed: as for client lines,
// nothing a turn sends comes near it, and a runaway line must not take the rest of the read (the
// turn's end among it) down with it.
const MAX_LINE_BYTES = 64 * 1024 * 1024;
const METHOD_NOT_FOUND = -32601;
// After 'exit' the last lines may still sit in the stdout pipe; wait for it to close, but not for
// ever: a grandchild can hold the pipe open long after the agent itself has gone.
const EXIT_DRAIN_MS = 500;
const STDERR_LOG_CHARS = 300;

const noLog = { log() {}, info() {}, warn() {}, error() {} };

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof error.message === 'string') return error.message;
  return JSON.stringify(error);
}

class AcpConnection extends EventEmitter {
  #log;
  #platform;
  #maxLine;
  #ended = false;

  /** `target` is an agent target (see daemon/nodes/targets.js); `platform` and `maxLine` are for tests. */
  constructor(target, { log = noLog, platform = process.platform, maxLine = MAX_LINE_BYTES } = {}) {
    super();
    this.target = target;
    this.nextId = 1;
    this.pending = new Map();
    this.proc = null;
    this.alive = false;
    this.exeName = null;
    this.#log = log;
    this.#platform = platform;
    this.#maxLine = maxLine;
  }

  get pid() {
    return this.proc ? this.proc.pid : undefined;
  }

  start() {
    let spec;
    try {
      spec = startSpec(this.target, this.#platform);
      this.exeName = spec.exeName;
      const cmdExe = this.#platform === 'win32' && spec.file === 'cmd.exe';
      const args = cmdExe ? [...spec.args.slice(0, -1), `"${spec.args[spec.args.length - 1]}"`] : spec.args;
      this.proc = spawn(spec.file, args, {
        stdio: ['pipe', 'pipe', 'pipe'],
        windowsHide: true,
        // cmd.exe parses its own command line; Node's quoting rules would garble it.
        windowsVerbatimArguments: cmdExe,
      });
    } catch (err) {
      this.#spawnFailed(err);
      return this;
    }
    this.alive = true;
    const proc = this.proc;
    const lines = new LineSplitter((text) => this.#onLine(text), {
      maxLine: this.#maxLine,
      onOverflow: () =>
        this.#log.warn(`[acp] linea de la salida del agente de mas de ${this.#maxLine} bytes descartada`),
    });
    proc.stdout.on('data', (chunk) => lines.push(chunk));
    proc.stdout.on('end', () => lines.end());
    proc.stderr.on('data', (chunk) => this.#onStderr(chunk));
    proc.stdin.on('error', () => {}); // EPIPE after the agent died; its exit reports that
    proc.stdout.on('error', () => {});
    proc.stderr.on('error', () => {});
    proc.on('error', (err) => {
      if (proc.pid === undefined) this.#spawnFailed(err);
    });
    proc.on('exit', (code, signal) => {
      this.alive = false;
      const timer = setTimeout(() => this.#finish(code, signal), EXIT_DRAIN_MS);
      proc.once('close', () => {
        clearTimeout(timer);
        this.#finish(code, signal);
      });
    });
    return this;
  }

  /** Writes one message as a line. Throws "connection dead" when the process is not alive. */
  send(msg) {
    if (!this.alive || !this.proc) throw new Error('connection dead');
    this.proc.stdin.write(JSON.stringify(msg) + '\n');
  }

  request(method, params, timeoutMs = DEFAULT_TIMEOUT_MS) {
    return new Promise((resolve, reject) => {
      const id = this.nextId++;
      try {
        this.send({ jsonrpc: '2.0', id, method, params });
      } catch (err) {
        reject(err);
        return;
      }
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method} timeout`));
      }, timeoutMs);
      this.pending.set(id, { method, resolve, reject, timer });
    });
  }

  notify(method, params) {
    this.send({ jsonrpc: '2.0', method, params });
  }

  /** Answers a request the agent sent (a permission request) with `result`. */
  respond(id, result) {
    this.send({ jsonrpc: '2.0', id, result });
  }

  /** Answers an agent request that this client does not serve with JSON-RPC "method not found", so
   *  the agent does not wait for ever. Does nothing for a notification or a dead connection. */
  refuse(msg) {
    if (!msg || msg.id === undefined || msg.id === null || !this.alive) return;
    this.send({
      jsonrpc: '2.0',
      id: msg.id,
      error: { code: METHOD_NOT_FOUND, message: `Method not found: ${msg.method}` },
    });
  }

  kill() {
    try {
      if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    } catch {
      // already gone
    }
  }

  #onLine(text) {
    if (text.trim() === '') return;
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return;
    if ('id' in msg && ('result' in msg || 'error' in msg)) {
      const waiter = this.pending.get(msg.id);
      if (!waiter) return;
      this.pending.delete(msg.id);
      clearTimeout(waiter.timer);
      if ('error' in msg && msg.error !== undefined && msg.error !== null)
        waiter.reject(new Error(errorText(msg.error)));
      else waiter.resolve(msg.result);
      return;
    }
    if (typeof msg.method === 'string') this.#emitSafely('notification', msg);
  }

  #onStderr(chunk) {
    const text = chunk.toString('utf8').trim();
    if (text.includes('ERROR') || text.includes('WARN')) this.#log.warn('[acp]', text.slice(0, STDERR_LOG_CHARS));
  }

  #spawnFailed(err) {
    if (this.#ended) return;
    this.alive = false;
    this.#log.error('[acp] spawn error', err && err.message ? err.message : String(err));
    // Asynchronous like a real exit, so an owner that attaches handlers after start() still hears it.
    setImmediate(() => this.#finish(-1, null));
  }

  #finish(code, signal) {
    if (this.#ended) return;
    this.#ended = true;
    this.alive = false;
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const w of waiting) {
      clearTimeout(w.timer);
      w.reject(new Error('acp process exited'));
    }
    this.#emitSafely('exit', code, signal);
  }

  // An owner's handler that throws must not break the reading of this process's output.
  #emitSafely(name, ...args) {
    try {
      this.emit(name, ...args);
    } catch (err) {
      this.#log.error('[acp] handler', name, err);
    }
  }
}

module.exports = { AcpConnection, DEFAULT_TIMEOUT_MS, MAX_LINE_BYTES };
