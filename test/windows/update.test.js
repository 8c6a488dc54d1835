'use strict';
// The Windows updater under wine against a local HTTPS release server: the feed and the package
// over WinHTTP, trusted through a test authority given as the updater's private roots, the
// signature check, and the installer started in passive mode with the updater's process ending 0.
// update_probe.exe drives the real updater; stand_in_installer.exe records the arguments it got.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const { execFileSync } = require('node:child_process');
const { BUILD_WIN, missing, winPath, runWine, waitFor, holdWine } = require('./wine-kit.js');

const skip = missing(['update_probe.exe', 'stand_in_installer.exe'], ['minisign', 'openssl']) || false;
const PROBE = path.join(BUILD_WIN, 'update_probe.exe');
const PREFIX = path.join(BUILD_WIN, 'wine');

let dir, server, base, pubkey, otherPubkey, requests, releaseWine;
const routes = new Map();

function sh(cmd, args) {
  return execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

// Wine's certificate name check matches DNS names only, so the address is also given as one.
function makeCert(name) {
  const cert = path.join(dir, `${name}.pem`);
  const key = path.join(dir, `${name}.key`);
  sh('openssl', [
    'req',
    '-x509',
    '-newkey',
    'ec',
    '-pkeyopt',
    'ec_paramgen_curve:prime256v1',
    '-nodes',
    '-days',
    '2',
    '-subj',
    '/CN=127.0.0.1',
    '-addext',
    'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1',
    '-keyout',
    key,
    '-out',
    cert,
  ]);
  return { cert, key };
}

function makeKey(name) {
  const pub = path.join(dir, `${name}.pub`);
  const sec = path.join(dir, `${name}.key`);
  sh('minisign', ['-G', '-W', '-p', pub, '-s', sec]);
  return { pub, sec, setting: fs.readFileSync(pub).toString('base64') };
}

// The signature file for `data`, base64-encoded as a feed carries it.
function sign(key, data, name) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, data);
  sh('minisign', ['-S', '-s', key.sec, '-m', file, '-x', `${file}.minisig`, '-t', 'quorvane test release']);
  return fs.readFileSync(`${file}.minisig`).toString('base64');
}

function feed(version, pkgPath, signature) {
  return JSON.stringify({
    version,
    notes: 'test',
    platforms: { 'windows-x86_64': { url: `${base}${pkgPath}`, signature } },
  });
}

before(async () => {
  if (skip) return;
  releaseWine = holdWine(PREFIX);
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-win-update-'));
  const tls = makeCert('server');
  makeCert('stranger');
  const key = makeKey('release');
  const otherKey = makeKey('other');
  pubkey = key.setting;
  otherPubkey = otherKey.setting;

  const installer = fs.readFileSync(path.join(BUILD_WIN, 'stand_in_installer.exe'));
  const tampered = Buffer.from(installer);
  tampered[tampered.length - 100] ^= 0x5a;
  routes.set('/pkg/good.exe', { status: 200, body: installer });
  routes.set('/pkg/tampered.exe', { status: 200, body: tampered });
  routes.set('/pkg/other-key.exe', { status: 200, body: installer });
  const goodSig = sign(key, installer, 'good.exe');
  routes.set('/sigs', { good: goodSig, otherKey: sign(otherKey, installer, 'other.exe') });

  requests = [];
  server = https.createServer({ cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) }, (req, res) => {
    requests.push(`${req.url} ${req.headers.accept}`);
    const route = routes.get(req.url);
    if (!route || !route.status) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end('not here');
    }
    res.writeHead(route.status, { 'Content-Type': 'application/octet-stream' });
    res.end(route.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `https://127.0.0.1:${server.address().port}`;
});

after(async () => {
  if (releaseWine) await releaseWine();
  if (server) server.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

function publish(version, pkgPath, signature) {
  routes.set('/releases/latest.json', { status: 200, body: feed(version, pkgPath, signature) });
}

function probe(action, { endpoint = `${base}/releases/latest.json`, key = pubkey, ca, env } = {}) {
  const caArg = ca === undefined ? winPath(path.join(dir, 'server.pem')) : ca;
  return runWine(PREFIX, PROBE, [action, endpoint, key, caArg, '0.2.8'], { env });
}

test('the feed is read over HTTPS from a server the private roots trust, and only from it', { skip }, async () => {
  const sigs = routes.get('/sigs');
  const cases = [
    { name: 'newer release', version: '0.2.9', expect: /^newer 0\.2\.9$/ },
    { name: 'same release', version: '0.2.8', expect: /^current$/ },
    { name: 'older release', version: '0.2.7', expect: /^current$/ },
    {
      name: 'server signed by another authority',
      version: '0.2.9',
      ca: winPath(path.join(dir, 'stranger.pem')),
      expect: /^error: el certificado de https:\/\/127\.0\.0\.1:\d+\/releases\/latest\.json no es de confianza/,
    },
    // Without private roots the system's roots apply, and the test authority is not one of them.
    { name: 'system roots only', version: '0.2.9', ca: '', expect: /^error: no se pudo descargar https:/ },
    {
      name: 'plain HTTP endpoint',
      version: '0.2.9',
      endpoint: () => `http://127.0.0.1:${server.address().port}/releases/latest.json`,
      expect: /^error: el updater solo acepta direcciones HTTPS: http:/,
    },
  ];
  for (const c of cases) {
    publish(c.version, '/pkg/good.exe', sigs.good);
    requests.length = 0;
    const endpoint = c.endpoint ? c.endpoint() : undefined;
    const run = await probe('check', { ca: c.ca, endpoint });
    assert.match(run.stdout.trim(), c.expect, `${c.name}: probe said ${run.stdout} ${run.stderr}`);
    assert.equal(run.code, c.expect.source.startsWith('^error') ? 1 : 0, `${c.name}: exit code`);
  }
  publish('0.2.9', '/pkg/good.exe', sigs.good);
  requests.length = 0;
  await probe('check');
  assert.deepEqual(requests, ['/releases/latest.json application/json'], 'one feed request, asking for JSON');
});

test(
  'a verified package is started as the installer in passive mode and the updater ends with 0',
  { skip },
  async () => {
    const record = path.join(dir, 'installer-args.txt');
    publish('0.2.9', '/pkg/good.exe', routes.get('/sigs').good);
    requests.length = 0;
    const run = await probe('install', { env: { QVN_STAND_IN_RECORD: winPath(record) } });
    assert.equal(run.code, 0, `the updater's process ends with 0 (said ${run.stdout} ${run.stderr})`);
    assert.equal(run.stdout, '', 'install does not return once the installer runs');
    assert.ok(await waitFor(() => fs.existsSync(record)), 'the installer was started');
    const args = fs.readFileSync(record, 'utf8').split('\n').filter(Boolean);
    assert.equal(args.length, 2, `installer arguments: ${JSON.stringify(args)}`);
    assert.match(args[0], /\\quorvane-update-[^\\]+\.exe$/i, 'the installer runs from its own file in the temp folder');
    assert.equal(args[1], '/P', 'passive mode');
    assert.deepEqual(
      requests,
      ['/releases/latest.json application/json', '/pkg/good.exe application/octet-stream'],
      'the feed, then the package as octet-stream',
    );
  },
);

test('a package that does not verify, or cannot be had, is never started', { skip }, async () => {
  const sigs = routes.get('/sigs');
  const cases = [
    {
      name: 'tampered package',
      pkg: '/pkg/tampered.exe',
      sig: sigs.good,
      expect: 'firma inválida: el contenido no coincide con la firma',
    },
    {
      name: 'signed with another key',
      pkg: '/pkg/other-key.exe',
      sig: sigs.otherKey,
      expect: 'firma inválida: hecha con otra clave',
    },
    {
      name: 'package missing',
      pkg: '/pkg/gone.exe',
      sig: sigs.good,
      expect: '`Download request failed with status: 404 Not Found`',
    },
    { name: 'nothing newer', pkg: '/pkg/good.exe', sig: sigs.good, version: '0.2.8', expect: 'ya está al día' },
    {
      name: 'feed checked with the wrong key',
      pkg: '/pkg/good.exe',
      sig: sigs.good,
      key: otherPubkey,
      expect: 'firma inválida: hecha con otra clave',
    },
  ];
  for (const c of cases) {
    const record = path.join(dir, `refused-${c.pkg.replace(/\W/g, '_')}-${c.version || 'new'}.txt`);
    publish(c.version || '0.2.9', c.pkg, c.sig);
    const run = await probe('install', { key: c.key, env: { QVN_STAND_IN_RECORD: winPath(record) } });
    assert.equal(run.stdout.trim(), `error: ${c.expect}`, `${c.name}: the error text`);
    assert.equal(run.code, 1, `${c.name}: the updater's process keeps running (install returned)`);
    // install returns only after deciding that nothing was started, so the absence is final.
    assert.equal(fs.existsSync(record), false, `${c.name}: no installer was started`);
  }
});
