// The account client against a small account service double on a loopback port.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createQvn } from '../../web/transport/qvn.js';
import { fakeWindow } from './helpers/fake-window.js';

function startVault(t) {
  const seen = [];
  const state = { nodes: [], keys: { 'k 1': { name: 'k', data: 'PRIVATE' } } };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({
        method: req.method,
        url: req.url,
        auth: req.headers.authorization,
        type: req.headers['content-type'],
        body: body ? JSON.parse(body) : undefined,
      });
      const send = (status, obj, raw) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(raw !== undefined ? raw : JSON.stringify(obj));
      };
      const route = req.method + ' ' + req.url;
      if (route === 'POST /auth') {
        const b = JSON.parse(body);
        if (b.pass === 'good') return send(200, { email: b.email, token: 'tok-1' });
        if (b.pass === 'silent') return send(403, {}, 'nope');
        return send(401, { error: 'credenciales inválidas' });
      }
      if (req.headers.authorization !== 'Bearer tok-1') return send(401, { error: 'no autorizado' });
      if (route === 'GET /nodes') return send(200, { nodes: state.nodes });
      if (route === 'PUT /nodes') return send(200, { ok: true });
      if (route === 'GET /keys/k%201') return send(200, state.keys['k 1']);
      if (route === 'GET /keys') return send(500, null, 'not json');
      if (route === 'POST /logout') return send(200, { ok: true });
      return send(404, { error: 'no existe' });
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      t.after(() => server.close());
      resolve({ url: 'http://127.0.0.1:' + server.address().port, seen, state });
    });
  });
}

test('account service: login, headers, errors, import and export', async (t) => {
  const v = await startVault(t);
  const fw = fakeWindow({
    storage: {
      qvn_nodes: JSON.stringify([
        { id: 'local', kind: 'local', cmd: 'node x' },
        { id: 'fw', name: 'FW', kind: 'sshfwd', ssh: 'u@h', keyId: 'k 1' },
        { id: 'fw2', kind: 'sshfwd', ssh: 'u@h2', port: 7000 },
        { id: 'plain', kind: 'ssh', ssh: 'u@h3' },
        { id: 'tcp', kind: 'tcp', ssh: '127.0.0.1' },
      ]),
    },
  });
  const qvn = createQvn(fw.win, { vaultUrl: v.url + '/' });
  await qvn.ready;
  const { vault } = qvn;

  await assert.rejects(vault.login('a@b.c', 'bad'), { message: 'credenciales inválidas', status: 401 });
  await assert.rejects(vault.login('a@b.c', 'silent'), { message: 'login falló', status: 403 });
  assert.equal(vault.account(), null);
  await assert.rejects(vault.pullNodes(), { message: 'no autorizado', status: 401 });
  assert.equal(v.seen.at(-1).auth, 'Bearer', 'logged out: nothing after the blank (HTTP trims the trailing blank)');

  assert.deepEqual(await vault.login('a@b.c', 'good'), { email: 'a@b.c', token: 'tok-1' });
  assert.equal(v.seen.find((s) => s.url === '/auth').auth, undefined, 'login carries no Authorization');
  assert.deepEqual(vault.account(), { email: 'a@b.c', token: 'tok-1' });

  await assert.rejects(vault.listKeys(), { message: 'HTTP 500', status: 500 });
  await assert.rejects(vault.delKey('x'), { message: 'no existe' });
  assert.equal(v.seen.at(-1).url, '/keys/x');
  assert.equal(v.seen.at(-1).type, 'application/json');

  v.state.nodes = [
    { id: 'fw', name: 'different', ssh: 'x@y' },
    { id: 'new1', ssh: 'u@n1', keyId: 'k9' },
    { id: 'tcp2', kind: 'tcp', name: 'T' },
    { id: '../evil', ssh: 'e@e' },
    'junk',
  ];
  assert.deepEqual(await vault.importNodes(), ['new1', 'tcp2']);
  const list = qvn.nodes.list();
  assert.equal(list.find((n) => n.id === 'fw').name, 'FW', 'an existing id is skipped even when it differs');
  assert.deepEqual(
    list.find((n) => n.id === 'new1'),
    { id: 'new1', ssh: 'u@n1', keyId: 'k9', kind: 'sshfwd', name: 'new1', status: 'off', lastErr: '' },
  );
  assert.equal(list.find((n) => n.id === 'tcp2').kind, 'tcp');
  assert.ok(
    JSON.parse(fw.win.localStorage.getItem('qvn_nodes')).some((n) => n.id === 'new1'),
    'imported nodes are stored',
  );

  assert.equal(await vault.exportNodes(), 3);
  assert.deepEqual(v.seen.at(-1).body, {
    nodes: [
      { id: 'fw', name: 'FW', kind: 'sshfwd', ssh: 'u@h', port: 7901, keyId: 'k 1' },
      { id: 'fw2', name: undefined, kind: 'sshfwd', ssh: 'u@h2', port: 7000, keyId: null },
      { id: 'new1', name: 'new1', kind: 'sshfwd', ssh: 'u@n1', port: 7901, keyId: 'k9' },
    ].map((n) => JSON.parse(JSON.stringify(n))),
  });

  // A node with a key kept by the service gets its content at connect time, in memory only.
  await qvn.nodes.connect('fw');
  const spec = fw.calls.find((c) => c.command === 'node_connect' && c.args.nodeSpec.id === 'fw').args.nodeSpec;
  assert.equal(spec.keyData, 'PRIVATE');
  assert.ok(!fw.win.localStorage.getItem('qvn_nodes').includes('PRIVATE'));

  await vault.logout();
  assert.equal(v.seen.at(-1).auth, 'Bearer tok-1');
  assert.equal(vault.account(), null);
});

test('account service unreachable: requests fail clearly and logout still forgets the account', async () => {
  const srv = http.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const url = 'http://127.0.0.1:' + srv.address().port;
  await new Promise((r) => srv.close(r));

  const fw = fakeWindow({ storage: { qvn_account: JSON.stringify({ email: 'a@b.c', token: 't' }) } });
  const qvn = createQvn(fw.win, { vaultUrl: url });
  await qvn.ready;
  await assert.rejects(qvn.vault.pullNodes(), { message: 'vault inalcanzable' });
  await assert.rejects(
    qvn.vault.login('a@b.c', 'x'),
    (e) => e.message !== 'vault inalcanzable' && e.message.length > 0,
  );
  await qvn.vault.logout();
  assert.equal(qvn.vault.account(), null);
  assert.equal(fw.win.localStorage.getItem('qvn_account'), null);
});
