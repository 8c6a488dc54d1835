'use strict';
// Self update of a node agent daemon (serve mode): it reads the update feed, downloads the release,
// checks its minisign signature against the update public key, puts it beside its own file and
// hands over to a small relaunch script that swaps the files and starts the new version.
//
//   updateSettings(config)            -> { feedUrl, baseUrl, publicKey, firstCheckMs, periodMs }
//   scheduleSelfUpdate(node)          // first check after 20 s, then every 30 min; never keeps the process alive
//   selfUpdate(node, settings)        -> Promise<outcome text>, for logs and tests; never rejects
//
// Settings come from config.json "update": {"feedUrl", "baseUrl", "publicKey", "firstCheckMs",
// "periodMs"}. The feed is {"version", "url"?, "signature"?}: `signature` is the .minisig text, else
// it is fetched from the artifact URL + ".minisig". There is no built-in key: without a configured
// public key nothing could ever be installed, so the feed is not even asked.

const path = require('node:path');
const { spawn } = require('node:child_process');
const { VERSION, DEFAULT_SERVE, isSea } = require('./config');
const { parseServeAddr } = require('./serve');
const { verifyMinisign } = require('./minisign');
const { writeFileAtomic } = require('../daemon/shared/atomic-file');

const DEFAULT_BASE_URL = 'https://updates.quorvane.invalid';
const FEED_PATH = '/releases/node-latest.json';
const FIRST_CHECK_MS = 20000;
const PERIOD_MS = 1800000;
const SHUTDOWN_AFTER_MS = 500;
const FETCH_TIMEOUT_MS = 120000;
const MAX_ARTIFACT_BYTES = 256 * 1024 * 1024;

function updateSettings(config) {
  const u = config && config.update && typeof config.update === 'object' ? config.update : {};
  const text = (v) => (typeof v === 'string' && v !== '' ? v : null);
  const ms = (v, d) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : d);
  const baseUrl = text(u.baseUrl) ?? DEFAULT_BASE_URL;
  return {
    baseUrl,
    feedUrl: text(u.feedUrl) ?? new URL(FEED_PATH, baseUrl).href,
    publicKey: text(u.publicKey),
    firstCheckMs: ms(u.firstCheckMs, FIRST_CHECK_MS),
    periodMs: ms(u.periodMs, PERIOD_MS),
  };
}

async function fetchBytes(url, limit) {
  const res = await fetch(url, { signal: AbortSignal.timeout(FETCH_TIMEOUT_MS), redirect: 'follow' });
  if (!res.ok) throw new Error(`${url}: HTTP ${res.status}`);
  const declared = Number(res.headers.get('content-length'));
  if (declared > limit) throw new Error(`${url}: demasiado grande`);
  const buf = Buffer.from(await res.arrayBuffer());
  if (buf.length > limit) throw new Error(`${url}: demasiado grande`);
  return buf;
}

/** The relaunch step: waits, swaps the ".new" file in (retrying while the old file is busy), starts
 *  the node agent detached with the same environment, and ends. Values are embedded as JSON. */
function relaunchScript({ ownFile, sea, nodeExe, serveAddr }) {
  return `'use strict';
// Written by qvn-node self update: swaps in the new version and starts it.
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const ownFile = ${JSON.stringify(ownFile)};
const sea = ${JSON.stringify(sea)};
const nodeExe = ${JSON.stringify(nodeExe)};
const serveAddr = ${JSON.stringify(serveAddr)};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  await sleep(1500);
  for (let i = 0; i < 20; i++) {
    try {
      fs.renameSync(ownFile + '.new', ownFile);
      break;
    } catch {
      await sleep(500);
    }
  }
  const child = sea
    ? spawn(ownFile, [], { detached: true, stdio: 'ignore', env: process.env })
    : spawn(nodeExe, [ownFile, '--serve', serveAddr], { detached: true, stdio: 'ignore', env: process.env });
  child.on('error', () => {});
  child.unref();
})();
`;
}

/** One update check. Resolves with what happened; every failure abandons the update quietly. */
async function selfUpdate(node, settings = updateSettings(node.config)) {
  try {
    const sea = isSea();
    const ownFile = sea ? process.execPath : path.join(node.programDir, 'qvn-node.cjs');
    const feed = JSON.parse((await fetchBytes(settings.feedUrl, 1024 * 1024)).toString('utf8'));
    if (!feed || typeof feed.version !== 'string' || feed.version === '' || feed.version === VERSION) return 'al dia';
    node.log.info(`self-update: v${VERSION} -> v${feed.version}`);
    const artifact = sea ? 'qvn-node.exe' : 'qvn-node-bundle.cjs';
    const url =
      typeof feed.url === 'string' && feed.url !== ''
        ? feed.url
        : new URL(`/releases/${artifact}`, settings.baseUrl).href;
    const data = await fetchBytes(url, MAX_ARTIFACT_BYTES);
    const signature =
      typeof feed.signature === 'string'
        ? feed.signature
        : (await fetchBytes(`${url}.minisig`, 64 * 1024)).toString('utf8');
    const check = settings.publicKey
      ? verifyMinisign(settings.publicKey, signature, data)
      : { ok: false, reason: 'no hay clave publica de actualizacion' };
    if (!check.ok) {
      node.log.warn(`self-update: descarga descartada (${check.reason})`);
      return 'firma rechazada';
    }
    writeFileAtomic(`${ownFile}.new`, data, { mode: 0o755 });
    const { host, port } = parseServeAddr(node.serveAddr || DEFAULT_SERVE);
    const relaunch = path.join(node.dataDir, 'relaunch.cjs');
    writeFileAtomic(
      relaunch,
      relaunchScript({ ownFile, sea, nodeExe: process.execPath, serveAddr: `${host}:${port}` }),
      { mode: 0o600 },
    );
    const child = spawn(process.execPath, [relaunch], { detached: true, stdio: 'ignore', windowsHide: true });
    child.on('error', () => {});
    child.unref();
    setTimeout(() => node.shutdown(0), SHUTDOWN_AFTER_MS);
    return 'instalada';
  } catch {
    return 'fallo';
  }
}

/** Checks for updates first after `firstCheckMs`, then every `periodMs`; one check at a time. */
function scheduleSelfUpdate(node) {
  const settings = updateSettings(node.config);
  if (!settings.publicKey) {
    node.log.info('self-update: sin clave publica configurada, no busco actualizaciones');
    return;
  }
  let running = false;
  const run = async () => {
    if (running || node.stopping) return;
    running = true;
    try {
      await selfUpdate(node, settings);
    } finally {
      running = false;
    }
  };
  setTimeout(() => {
    run();
    setInterval(run, settings.periodMs).unref();
  }, settings.firstCheckMs).unref();
}

module.exports = { updateSettings, selfUpdate, scheduleSelfUpdate, relaunchScript };
