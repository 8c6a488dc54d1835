'use strict';
// Pieces of the panels tests: the page in the host with a seeded node registry, node agent homes
// with their own configuration, an account service stand-in and screenshots kept as test output.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { openBrowser, nodeHome, startHost, seedRegistry, ROOT } = require('./page-kit.js');

const SHOTS = path.join(ROOT, 'test-results', 'screenshots');

const until = (page, fn, arg, timeout = 30000) => page.waitForFunction(fn, arg, { timeout, polling: 50 });

/** A node agent home whose config.json gets `patch` merged in. */
function nodeHomeWith(t, name, patch) {
  const home = nodeHome(t, name);
  const file = home.env.QVN_NODE_CONFIG;
  const config = JSON.parse(fs.readFileSync(file, 'utf8'));
  fs.writeFileSync(file, JSON.stringify(Object.assign(config, patch)));
  return home;
}

/**
 * The page in the host with `nodes` as its registry. `init` scripts run before the page's own
 * (each a [function, argument] pair). Gives { page, context, problems, host }.
 */
async function panelsPage(t, { nodes = [], viewport, init = [], settings } = {}) {
  const host = await startHost(t);
  const b = await openBrowser(t, { viewport });
  await seedRegistry(b.context, nodes);
  if (settings) {
    await b.context.addInitScript((s) => {
      if (!localStorage.getItem('qvn_settings')) localStorage.setItem('qvn_settings', JSON.stringify(s));
    }, settings);
  }
  for (const [fn, arg] of init) await b.context.addInitScript(fn, arg);
  await b.page.goto(host.url);
  await until(b.page, () => window.QVN && window.QVN_UI && document.querySelector('#emptyview .nodelist'));
  return Object.assign(b, { host });
}

/** Texts of the toasts on screen, oldest first, with their kind. */
function toasts(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('#toasts .toast')).map(
      (e) => (e.classList.contains('ok') ? 'ok: ' : 'err: ') + e.textContent,
    ),
  );
}

async function waitToast(page, text) {
  await until(
    page,
    (tx) => Array.from(document.querySelectorAll('#toasts .toast')).some((e) => e.textContent.includes(tx)),
    text,
  );
  return toasts(page);
}

/** An account service on loopback: one account, a node list kept in memory, every request logged. */
async function startVault(t, { nodes = [] } = {}) {
  const state = { nodes, requests: [] };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      res.setHeader('access-control-allow-origin', '*');
      res.setHeader('access-control-allow-headers', 'content-type, authorization');
      res.setHeader('access-control-allow-methods', 'GET, PUT, POST, DELETE');
      if (req.method === 'OPTIONS') return res.end();
      state.requests.push({ method: req.method, url: req.url, auth: req.headers.authorization || '', body });
      const send = (code, obj) => {
        res.statusCode = code;
        res.setHeader('content-type', 'application/json');
        res.end(JSON.stringify(obj));
      };
      if (req.url === '/auth') {
        const b = JSON.parse(body || '{}');
        if (b.pass !== 'bien') return send(401, { error: 'clave incorrecta' });
        return send(200, { email: b.email, token: 'tok-1' });
      }
      if (req.headers.authorization !== 'Bearer tok-1') return send(401, { error: 'sin sesión' });
      if (req.url === '/nodes' && req.method === 'GET') return send(200, { nodes: state.nodes });
      if (req.url === '/nodes' && req.method === 'PUT') {
        state.nodes = JSON.parse(body).nodes;
        return send(200, { ok: true });
      }
      if (req.url === '/logout') return send(200, { ok: true });
      return send(404, { error: 'no existe' });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => server.close(r)));
  return Object.assign(state, { url: 'http://127.0.0.1:' + server.address().port });
}

/** Makes the page a touch device: coarse pointer, no hover (the media features follow). */
async function coarse(context, page, on = true) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: on, maxTouchPoints: on ? 5 : 1 });
  await cdp.send('Emulation.setEmulatedMedia', {
    features: [
      { name: 'pointer', value: on ? 'coarse' : 'fine' },
      { name: 'hover', value: on ? 'none' : 'hover' },
    ],
  });
}

/** Saves a screenshot under test-results/screenshots/ and gives its path. */
async function shot(page, name, opts = {}) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name + '.png');
  await page.screenshot(Object.assign({ path: file }, opts));
  return file;
}

module.exports = { coarse, panelsPage, nodeHomeWith, toasts, waitToast, startVault, shot, until, SHOTS };
