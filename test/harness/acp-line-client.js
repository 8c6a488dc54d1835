'use strict';
// A bare JSON-RPC line client for driving an ACP agent process in tests: requests matched by id,
// every incoming message kept in order, agent requests answered by a handler.
//
//   const c = startAgent({ SIM_AGENT_DIR: dir });
//   const r = await c.request('initialize', { protocolVersion: 1 }); // the whole response message
//   c.onRequest = (msg) => result;   // answers agent -> client requests (permission)
//   c.updates(sessionId)             // the `update` objects received so far
//   await c.close();                 // ends stdin and waits for the exit code

const path = require('node:path');
const { spawn } = require('node:child_process');

const SIM_AGENT = path.join(__dirname, '..', '..', 'tools', 'sim-agent.cjs');

class LineClient {
  constructor(proc) {
    this.proc = proc;
    this.messages = [];
    this.stderr = '';
    this.onRequest = null;
    this.nextId = 1;
    this.waiting = new Map();
    this.watchers = new Set();
    let buf = Buffer.alloc(0);
    proc.stdout.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      let nl;
      while ((nl = buf.indexOf(10)) >= 0) {
        const line = buf.subarray(0, nl).toString('utf8');
        buf = buf.subarray(nl + 1);
        if (line.trim()) this.#onMessage(JSON.parse(line));
      }
    });
    proc.stderr.on('data', (d) => (this.stderr += d));
    proc.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  }

  #onMessage(msg) {
    this.messages.push(msg);
    if (msg.method && msg.id !== undefined && this.onRequest) {
      Promise.resolve(this.onRequest(msg)).then((result) => {
        if (result !== undefined) this.write({ jsonrpc: '2.0', id: msg.id, result });
      });
    }
    if (!msg.method && this.waiting.has(msg.id)) {
      this.waiting.get(msg.id)(msg);
      this.waiting.delete(msg.id);
    }
    for (const w of this.watchers) w(msg);
  }

  write(msg) {
    this.proc.stdin.write(typeof msg === 'string' ? msg : `${JSON.stringify(msg)}\n`);
  }

  /** Sends a request; resolves with the response message ({result} or {error}). */
  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.write({ jsonrpc: '2.0', id, method, params });
    });
  }

  /** Sends a request and returns its result, failing on an error response. */
  async call(method, params) {
    const r = await this.request(method, params);
    if (r.error) throw new Error(`${method}: ${r.error.code} ${r.error.message}`);
    return r.result;
  }

  notify(method, params) {
    this.write({ jsonrpc: '2.0', method, params });
  }

  /** Resolves with the first message (past or future) that satisfies pred. */
  waitFor(pred) {
    const seen = this.messages.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => {
      const w = (msg) => {
        if (pred(msg)) {
          this.watchers.delete(w);
          resolve(msg);
        }
      };
      this.watchers.add(w);
    });
  }

  updates(sessionId) {
    return this.messages
      .filter((m) => m.method === 'session/update' && (!sessionId || m.params.sessionId === sessionId))
      .map((m) => m.params.update);
  }

  async close() {
    this.proc.stdin.end();
    return this.exited;
  }

  kill() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGKILL');
  }
}

/** Starts tools/sim-agent.cjs with extra environment variables. */
function startAgent(env, args = []) {
  const proc = spawn(process.execPath, [SIM_AGENT, ...args], {
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  return new LineClient(proc);
}

module.exports = { startAgent, LineClient, SIM_AGENT };
