'use strict';
// Signed self update: minisign signatures made by the minisign tool, a local HTTP update feed, and
// the real relaunch of the bundled node agent.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const net = require('node:net');
const http = require('node:http');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { verifyMinisign } = require('../../node/minisign');
const { startAgent, randomLoopback, waitUntil, ROOT } = require('./support/node-agent');
const { LineSplitter } = require('../../daemon/shared/line-splitter');

function tmpDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** A throw-away minisign key pair (no password) and a signer using it. */
function keyPair(dir, name) {
  const pub = path.join(dir, `${name}.pub`);
  const sec = path.join(dir, `${name}.sec`);
  execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', sec], { stdio: 'ignore' });
  const publicKey = fs.readFileSync(pub, 'utf8').split('\n')[1].trim();
  const sign = (file, legacy = false) => {
    execFileSync('minisign', ['-S', ...(legacy ? ['-l'] : []), '-s', sec, '-m', file, '-x', `${file}.minisig`], {
      stdio: 'ignore',
    });
    return fs.readFileSync(`${file}.minisig`, 'utf8');
  };
  return { publicKey, sign };
}

test('minisign signatures: prehashed and legacy accepted; other key, altered data or comment refused', (t) => {
  const dir = tmpDir(t, 'qvn-sig-');
  const mine = keyPair(dir, 'mine');
  const other = keyPair(dir, 'other');
  const file = path.join(dir, 'artifact');
  fs.writeFileSync(file, 'release body\n');
  const data = fs.readFileSync(file);
  const hashed = mine.sign(file);
  const legacy = mine.sign(file, true);
  const foreign = other.sign(file);
  const lines = hashed.split('\n');
  const alteredComment = [lines[0], lines[1], lines[2] + 'x', lines[3]].join('\n');
  const cases = [
    ['prehashed', mine.publicKey, hashed, data, true],
    ['legacy', mine.publicKey, legacy, data, true],
    ['whole .pub file as key', `untrusted comment: k\n${mine.publicKey}\n`, hashed, data, true],
    ['other key', mine.publicKey, foreign, data, 'firmado con otra clave'],
    ['altered data', mine.publicKey, hashed, Buffer.from('release body!\n'), 'firma invalida'],
    ['altered trusted comment', mine.publicKey, alteredComment, data, 'comentario de confianza alterado'],
    ['garbage signature', mine.publicKey, 'nope', data, 'firma mal formada'],
    ['garbage key', 'RWQ=', hashed, data, 'clave publica invalida'],
  ];
  for (const [name, key, sig, body, expected] of cases) {
    const r = verifyMinisign(key, sig, body);
    if (expected === true) assert.equal(r.ok, true, name);
    else assert.deepEqual(r, { ok: false, reason: expected }, name);
  }
});

function freePort(host) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** An update service on loopback serving `files` (path -> Buffer | string). */
async function feedServer(t, host, files) {
  const server = http.createServer((req, res) => {
    const body = files[req.url];
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200).end(body);
  });
  await new Promise((r) => server.listen(0, host, r));
  t.after(() => server.close());
  return `http://${host}:${server.address().port}`;
}

/** One request on a fresh TCP connection; null when nothing listens there yet. */
function tcpRequest(host, port, msg) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    const timer = setTimeout(() => {
      socket.destroy();
      resolve(null);
    }, 5000);
    const lines = new LineSplitter((l) => {
      clearTimeout(timer);
      socket.destroy();
      resolve(JSON.parse(l));
    });
    socket.on('data', (c) => lines.push(c));
    socket.on('connect', () => socket.write(JSON.stringify(msg) + '\n'));
    socket.on('error', () => {
      clearTimeout(timer);
      resolve(null);
    });
  });
}

/** A program directory holding a copy of the bundle, and the next version of it. */
function releaseFixture(t) {
  const bundle = fs.readFileSync(path.join(ROOT, 'dist', 'qvn-node.cjs'), 'utf8');
  assert.ok(bundle.includes('"0.2.0"'), 'bundle built (npm run build) and carries its version');
  const dir = tmpDir(t, 'qvn-upd-');
  const prog = path.join(dir, 'prog');
  fs.mkdirSync(prog);
  fs.writeFileSync(path.join(prog, 'qvn-node.cjs'), bundle);
  const next = path.join(dir, 'qvn-node-bundle.cjs');
  fs.writeFileSync(next, bundle.replaceAll('"0.2.0"', '"0.2.1"'));
  return { dir, prog, own: path.join(prog, 'qvn-node.cjs'), next, original: bundle };
}

async function updatingAgent(t, fx, host, base, publicKey, port) {
  const config = {
    targets: [],
    // The period outlasts the step-down delay of an installed update (500 ms): a second check
    // seen means the first one did not end the daemon.
    update: {
      feedUrl: `${base}/releases/node-latest.json`,
      baseUrl: base,
      publicKey,
      firstCheckMs: 100,
      periodMs: 700,
    },
  };
  const agent = await startAgent(t, { dir: fx.dir, entry: fx.own, args: ['--serve', `${host}:${port}`], config });
  await agent.ready;
  return agent;
}

test('a correctly signed release replaces the running daemon, which comes back as the new version', async (t) => {
  const fx = releaseFixture(t);
  const keys = keyPair(fx.dir, 'release');
  const host = randomLoopback();
  const port = await freePort(host);
  const base = await feedServer(t, host, {
    '/releases/node-latest.json': JSON.stringify({ version: '0.2.1' }),
    '/releases/qvn-node-bundle.cjs': fs.readFileSync(fx.next),
    '/releases/qvn-node-bundle.cjs.minisig': keys.sign(fx.next),
  });
  // The relaunched daemon is detached from the test: stop it over its own protocol, giving a
  // relaunch that is still on its way the time it needs to come up.
  t.after(async () => {
    for (const deadline = Date.now() + 10000; Date.now() < deadline;) {
      if (await tcpRequest(host, port, { id: 'stop', method: 'node.shutdown' })) return;
      await new Promise((r) => setTimeout(r, 200));
    }
  });
  const agent = await updatingAgent(t, fx, host, base, keys.publicKey, port);
  await agent.waitStderr(/self-update: v0\.2\.0 -> v0\.2\.1/);
  assert.deepEqual(await agent.exited, { code: 0, signal: null }, 'old version stepped down');
  let version = null;
  for (const deadline = Date.now() + 20000; version !== '0.2.1' && Date.now() < deadline;) {
    const r = await tcpRequest(host, port, { id: 1, method: 'hello' });
    version = r && r.result ? r.result.version : null;
    if (version !== '0.2.1') await new Promise((res) => setTimeout(res, 100));
  }
  assert.equal(version, '0.2.1', 'the relaunched daemon answers as the new version');
  assert.equal(fs.readFileSync(fx.own, 'utf8'), fs.readFileSync(fx.next, 'utf8'), 'own file replaced');
  assert.ok(!fs.existsSync(`${fx.own}.new`));
  assert.ok(fs.existsSync(path.join(agent.dataDir, 'relaunch.cjs')));
});

test('a release with a bad signature changes nothing', async (t) => {
  const fx = releaseFixture(t);
  const trusted = keyPair(fx.dir, 'trusted');
  const intruder = keyPair(fx.dir, 'intruder');
  const host = randomLoopback();
  const port = await freePort(host);
  const tampered = path.join(fx.dir, 'tampered.cjs');
  fs.writeFileSync(tampered, fs.readFileSync(fx.next, 'utf8') + '\n// changed after signing\n');
  const cases = [
    ['signed by another key', fs.readFileSync(fx.next), intruder.sign(fx.next), 'firmado con otra clave'],
    ['changed after signing', fs.readFileSync(tampered), trusted.sign(fx.next), 'firma invalida'],
  ];
  for (const [name, body, signature, reason] of cases) {
    // An older version counts as an update too; the signature travels inside the feed here.
    const base = await feedServer(t, host, {
      '/releases/node-latest.json': JSON.stringify({ version: '0.1.9', signature }),
      '/releases/qvn-node-bundle.cjs': body,
    });
    const agent = await updatingAgent(t, fx, host, base, trusted.publicKey, port);
    const discarded = new RegExp(`self-update: descarga descartada \\(${reason}\\)`, 'g');
    await waitUntil(() => (agent.stderr().match(discarded) || []).length >= 2, `${name}: a second check`);
    assert.equal(agent.proc.exitCode, null, `${name}: still running`);
    assert.equal(
      (await tcpRequest(host, port, { id: 1, method: 'hello' })).result.version,
      '0.2.0',
      `${name}: same version serving`,
    );
    assert.equal(fs.readFileSync(fx.own, 'utf8'), fx.original, `${name}: own file untouched`);
    assert.ok(!fs.existsSync(`${fx.own}.new`), `${name}: nothing staged`);
    agent.proc.kill('SIGTERM');
    await agent.exited;
  }
});
