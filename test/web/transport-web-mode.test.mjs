// Web mode against a small web-mode server double on a loopback port.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { httpApi, httpSocket } from '../../web/transport/web-mode.js';

async function server(t) {
  const seen = [];
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, auth: req.headers.authorization, body });
      const replies = {
        '/api/ok': [200, '{"sessions":[]}'],
        '/api/empty': [204, ''],
        '/api/expired': [401, '{"error":"no"}'],
        '/api/refused': [403, '{"error":"prohibido"}'],
        '/api/broken': [500, '<html>'],
      };
      const [status, text] = replies[req.url] || [404, ''];
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(text);
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  t.after(() => srv.close());
  const base = `http://127.0.0.1:${srv.address().port}`;
  const inits = [];
  return { seen, inits, win: { fetch: (url, init) => (inits.push(init), fetch(base + url, init)) } };
}

test('requests under /api with the bearer token; every failure status as its text', async (t) => {
  const { seen, inits, win } = await server(t);
  assert.deepEqual(await httpApi(win, '/ok', { method: 'POST', body: { a: 1 } }, 'tok'), { sessions: [] });
  assert.deepEqual(seen[0], { method: 'POST', url: '/api/ok', auth: 'Bearer tok', body: '{"a":1}' });
  assert.equal(await httpApi(win, '/empty'), null, 'no body is null');
  assert.deepEqual(
    inits[1],
    { method: 'GET', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' } },
    'without a token nothing after the blank, and no body',
  );
  const failures = [
    ['/expired', 'auth expirada', 401],
    ['/refused', 'prohibido', 403],
    ['/broken', 'HTTP 500', 500],
  ];
  for (const [path, message, status] of failures) await assert.rejects(httpApi(win, path), { message, status }, path);
  await assert.rejects(httpApi({ fetch: () => Promise.reject(new TypeError('fetch failed')) }, '/ok'), {
    message: 'sin conexión con el daemon',
  });
});

test('the socket: ws or wss after the page, token in the query, handlers forwarded', () => {
  const made = [];
  class FakeWebSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      made.push(this);
    }
    send(text) {
      this.sent.push(text);
    }
    close() {
      this.readyState = 3;
    }
  }
  const win = (protocol) => ({ location: { protocol, host: 'h:8' }, WebSocket: FakeWebSocket });
  const sock = httpSocket(win('http:'), 'a b&c');
  httpSocket(win('https:'), '');
  assert.deepEqual(
    made.map((w) => w.url),
    ['ws://h:8/ws?token=a%20b%26c', 'wss://h:8/ws?token='],
  );
  const got = [];
  sock.onmessage = (e) => got.push(e.data);
  made[0].onmessage({ data: 'x' });
  made[0].onopen({});
  made[0].readyState = 1;
  assert.equal(sock.readyState, 1);
  sock.send('{"type":"subscribe"}');
  sock.close();
  assert.deepEqual([got, made[0].sent, made[0].readyState], [['x'], ['{"type":"subscribe"}'], 3]);
});
