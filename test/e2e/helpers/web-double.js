'use strict';
// A stand-in for the web-mode server: serves dist/web as is (no host bridge), answers the login
// and a few request paths with bearer-token checks, and accepts the event socket at /ws?token=.
//
//   const w = await startWebDouble();   // w.url, w.state (password, token, valid, hold), w.sockets

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { WebSocketServer } = require('ws');

const WEB = path.join(__dirname, '..', '..', '..', 'dist', 'web');
const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
};

async function startWebDouble() {
  const state = { password: 'secret', token: 'T1', valid: true, held: [], hold: false, requests: [] };
  const sockets = [];
  const json = (res, status, obj) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(obj));
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      if (url.pathname === '/api/login' && req.method === 'POST') {
        const pw = JSON.parse(body || '{}').password;
        if (pw === 'many') return json(res, 429, { error: 'slow down' });
        if (pw !== state.password) return json(res, 403, { error: 'no' });
        return json(res, 200, { token: state.token });
      }
      if (url.pathname.startsWith('/api/')) {
        state.requests.push({ method: req.method, path: url.pathname, auth: req.headers.authorization });
        if (!state.valid || req.headers.authorization !== 'Bearer ' + state.token)
          return json(res, 401, { error: 'unauthorized' });
        const answer = () => {
          if (url.pathname === '/api/sessions') return json(res, 200, { sessions: [] });
          if (url.pathname === '/api/permissions') return json(res, 200, { pending: [] });
          if (url.pathname === '/api/meta') return json(res, 200, { meta: {} });
          if (url.pathname === '/api/broken') return json(res, 500, { error: 'se rompió' });
          return json(res, 404, {});
        };
        if (state.hold) state.held.push(answer);
        else answer();
        return;
      }
      const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
      const file = path.join(WEB, path.basename(name));
      if (path.basename(name) !== name || !fs.existsSync(file)) {
        res.writeHead(404);
        return res.end();
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(fs.readFileSync(file));
    });
  });
  const wss = new WebSocketServer({ server, path: '/ws' });
  wss.on('connection', (ws, req) => {
    const token = new URL(req.url, 'http://x').searchParams.get('token');
    const entry = { token, received: [], ws };
    sockets.push(entry);
    ws.on('message', (d) => entry.received.push(String(d)));
    ws.send(JSON.stringify({ type: 'sessions_changed' }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: 'http://127.0.0.1:' + server.address().port + '/',
    state,
    sockets,
    release() {
      state.hold = false;
      for (const a of state.held.splice(0)) a();
    },
    async stop() {
      for (const s of sockets) s.ws.terminate();
      wss.close();
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    },
  };
}

module.exports = { startWebDouble };
