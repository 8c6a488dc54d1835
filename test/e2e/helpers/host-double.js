'use strict';
// A stand-in for the host's served UI: serves dist/web over loopback HTTP with a host bridge that
// talks to this process over a WebSocket, starts real node agent processes for node_connect and
// relays their lines as "node-msg", "node-err" and "node-dead" exactly like the host's node bridge.
// notify is recorded instead of shown.
//
//   const h = await startHostDouble({ env });  // h.url, h.notifications, h.commands, h.pids, h.stop()

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { WebSocketServer } = require('ws');

const ROOT = path.join(__dirname, '..', '..', '..');
const WEB = path.join(ROOT, 'dist', 'web');
const NODE_SCRIPT = path.join(ROOT, 'dist', 'qvn-node.cjs');
const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
};

function bridgeScript(info) {
  return `(function () {
  const info = ${JSON.stringify(info)};
  const ws = new WebSocket('ws://' + location.host + '/bridge');
  const pending = new Map();
  const handlers = new Map();
  const queue = [];
  let seq = 0;
  ws.onopen = () => { for (const t of queue.splice(0)) ws.send(t); };
  ws.onmessage = (ev) => {
    const msg = JSON.parse(ev.data);
    if (msg.event) {
      for (const h of Array.from(handlers.get(msg.event) || [])) {
        try { h({ event: msg.event, payload: msg.payload }); } catch (e) { setTimeout(() => { throw e; }); }
      }
      return;
    }
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if ('error' in msg) p.reject(msg.error); else p.resolve(msg.result);
  };
  function invoke(command, args) {
    const id = ++seq;
    const text = JSON.stringify({ id, command, args: args || {} });
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      if (ws.readyState === 1) ws.send(text); else queue.push(text);
    });
  }
  function listen(event, h) {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event).add(h);
    return Promise.resolve(() => handlers.get(event).delete(h));
  }
  window.__QVN_HOST__ = Object.freeze({ invoke, listen, info });
  window.__QVN_HOST_INTERNAL__ = Object.freeze({ invoke });
})();`;
}

/** Splits a command the way the host does: plain words run directly, anything quoted via a shell. */
function commandOf(text) {
  const words = String(text || 'qvn-node')
    .split(/\s+/)
    .filter(Boolean);
  if (words.length >= 2 && !words.some((w) => /["']/.test(w))) return [words[0], words.slice(1)];
  return ['/bin/sh', ['-c', String(text)]];
}

function lineReader(stream, onLine, onEnd) {
  let buf = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    buf += chunk;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      onLine(buf.slice(0, i).replace(/\r$/, ''));
      buf = buf.slice(i + 1);
    }
  });
  stream.on('end', () => {
    if (buf) onLine(buf);
    if (onEnd) onEnd();
  });
}

async function startHostDouble({ env = {} } = {}) {
  const pool = new Map();
  const clients = new Set();
  const notifications = [];
  const commands = [];
  const children = new Set();
  let nextId = 0;

  const broadcast = (event, payload) => {
    const text = JSON.stringify({ event, payload });
    for (const c of clients) if (c.readyState === 1) c.send(text);
  };

  function connect(spec) {
    const id = spec.id || 'n' + ++nextId;
    if (pool.has(id)) throw "el nodo '" + id + "' ya está conectado";
    const [prog, args] = commandOf(spec.cmd);
    const child = spawn(prog, args, {
      env: Object.assign({}, process.env, env),
      cwd: spec.cwd || undefined,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    children.add(child);
    child.on('exit', () => children.delete(child));
    child.on('error', () => {});
    child.stdin.on('error', () => {});
    const entry = { child };
    pool.set(id, entry);
    lineReader(
      child.stdout,
      (line) => broadcast('node-msg', { nodeId: id, line }),
      () => {
        if (pool.get(id) !== entry) return;
        pool.delete(id);
        child.kill('SIGTERM');
        broadcast('node-dead', { nodeId: id });
      },
    );
    lineReader(child.stderr, (line) => broadcast('node-err', { nodeId: id, line }));
    return id;
  }

  const handlers = {
    node_connect: (a) => connect(a.nodeSpec || {}),
    node_send: (a) => {
      const e = pool.get(a.nodeId);
      if (!e) throw "nodo '" + a.nodeId + "' no conectado";
      e.child.stdin.write(a.line + '\n');
      return null;
    },
    node_disconnect: (a) => {
      const e = pool.get(a.nodeId);
      if (e) {
        pool.delete(a.nodeId);
        e.child.stdin.end();
        e.child.kill('SIGTERM');
      }
      return null;
    },
    notify: (a) => {
      notifications.push({ title: a.title, body: a.body });
      return null;
    },
    notify_close: () => null,
  };

  const info = { version: '0.0.0-test', nodeScript: NODE_SCRIPT, platform: 'linux' };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let name = url.pathname === '/' ? '/index.html' : url.pathname;
    if (name === '/host-bridge.js') {
      res.writeHead(200, { 'Content-Type': TYPES['.js'] });
      return res.end(bridgeScript(info));
    }
    const file = path.join(WEB, path.basename(name));
    if (path.basename(name) !== name.slice(1) || !fs.existsSync(file)) {
      res.writeHead(404);
      return res.end();
    }
    let body = fs.readFileSync(file);
    if (name === '/index.html') {
      body = body
        .toString('utf8')
        .replace('<head>', '<head><script src="/host-bridge.js"></script><script src="/preload.js"></script>');
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(body);
  });
  const wss = new WebSocketServer({ server, path: '/bridge' });
  wss.on('connection', (ws) => {
    clients.add(ws);
    ws.on('close', () => clients.delete(ws));
    ws.on('message', async (data) => {
      let msg;
      try {
        msg = JSON.parse(String(data));
      } catch (e) {
        return;
      }
      commands.push({ command: msg.command, args: msg.args });
      let reply;
      try {
        const fn = handlers[msg.command];
        if (!fn) throw 'comando desconocido: ' + msg.command;
        reply = { id: msg.id, result: await fn(msg.args || {}) };
      } catch (e) {
        reply = { id: msg.id, error: typeof e === 'string' ? e : String(e && e.message) };
      }
      if (ws.readyState === 1) ws.send(JSON.stringify(reply));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));

  return {
    url: 'http://127.0.0.1:' + server.address().port + '/index.html',
    notifications,
    commands,
    async stop() {
      for (const c of clients) c.terminate();
      for (const child of children) child.kill('SIGKILL');
      await Promise.all(
        Array.from(children).map(
          (c) => new Promise((r) => (c.exitCode !== null || c.signalCode !== null ? r() : c.once('exit', r))),
        ),
      );
      wss.close();
      await new Promise((r) => server.close(r));
    },
  };
}

module.exports = { startHostDouble, NODE_SCRIPT };
