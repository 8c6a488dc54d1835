'use strict';
// The Windows host (build-win/quorvane.exe) under wine, driven from Linux: the served page in
// Chromium with its token, Origin check and a Linux node agent's lines reaching it over TCP; then
// the window mode on a private X display with an XEmbed tray, where a stand-in msedge.exe
// registered in App Paths receives the page, the tray menu is used with xdotool (one screenshot
// kept under test-results/), a second start hands over to the first, "Salir" ends with 0, and a
// restart hands over to a new instance.
// Skipped when the Windows build is absent (scripts/test builds it in its Windows stage).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { openBrowser, nodeHome, tempDir, ROOT } = require('./helpers/page-kit.js');
const d = require('./helpers/gtk-desktop.js');
const { openSocket } = require('../harness/served-host.js');

const BUILD = process.env.QVN_WIN_BUILD || path.join(ROOT, 'build-win');
const BIN = path.join(BUILD, 'quorvane.exe');
const FAKE_BROWSER = path.join(BUILD, 'win32_fake_browser.exe');
const WINE_RUN = path.join(ROOT, 'cmake', 'wine-run');
// A prefix of this test's own beside the build's: made once, its server stopped at the end.
const PREFIX = path.join(BUILD, 'wine-e2e');
const NODE_SCRIPT = path.join(ROOT, 'dist', 'qvn-node.cjs');

const missing = [BIN, FAKE_BROWSER, NODE_SCRIPT].find((f) => !fs.existsSync(f));
const skip = missing ? `the Windows build is missing ${missing} (scripts/test builds it in its Windows stage)` : false;

const RUN_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const APP_PATH = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe';
// Where an http link would go; pointed at the stand-in too, so nothing can reach a real browser.
const HTTP_OPEN = 'HKLM\\Software\\Classes\\http\\shell\\open\\command';
const UI_LINE = /^quorvane ui: (http:\/\/127\.0\.0\.1:\d+)\/([0-9a-f]{64})\/index\.html$/;

/** A Linux path as wine's Windows programs see it. */
const winPath = (p) => 'Z:' + path.resolve(p).replace(/\//g, '\\');

function wineEnv(extra = {}) {
  // No prompt for add-ons when the prefix is made; no Linux browser if anything slipped through.
  return { ...process.env, WINEDEBUG: '-all', BROWSER: 'false', ...extra };
}

/** Runs a Windows program of the build to its end (bounded); its stdout. */
function wine(args, env = {}) {
  return execFileSync(WINE_RUN, [PREFIX, ...args], {
    env: wineEnv(env),
    encoding: 'utf8',
    timeout: 120000,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
}

function reg(...args) {
  try {
    return wine(['reg', ...args]);
  } catch (e) {
    return { failed: e.status, out: String(e.stdout || '') };
  }
}

/** Starts quorvane.exe under wine; stopped by pid after the test if still running. */
function startHost(t, args, env = {}) {
  const child = spawn(WINE_RUN, [PREFIX, BIN, ...args], { env: wineEnv(env), stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (c) => (out.stdout += c));
  child.stderr.on('data', (c) => (out.stderr += c));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await d.within(exited, 10000);
    }
  });
  return { child, out, exited };
}

/** Stops this test's prefix only: its server and whatever it still runs. */
function stopPrefix() {
  if (skip || !fs.existsSync(PREFIX)) return;
  try {
    execFileSync('wineserver', ['-k'], { env: { ...process.env, WINEPREFIX: PREFIX }, timeout: 30000 });
  } catch {
    // Already stopped.
  }
}

test.after(stopPrefix);

test(
  'served page through the Windows host: token, Origin, and a Linux node agent over TCP',
  { skip, timeout: 240000 },
  async (t) => {
    // The real node agent, serving on loopback.
    const home = nodeHome(t, 'wine');
    const agent = d.startProcess(t, process.execPath, [NODE_SCRIPT, '--serve', '127.0.0.1:0'], {
      env: { ...process.env, ...home.env },
    });
    let agentLog = '';
    agent.stderr.on('data', (c) => (agentLog += c));
    const port = Number(
      await d.waitFor('the node agent serving', () => (/serve en [\d.]+:(\d+)/.exec(agentLog) || [])[1], 30000),
    );

    // The first start in a fresh prefix makes the prefix, which takes a while.
    const host = startHost(t, ['--serve-ui', '127.0.0.1:0']);
    const line = await d
      .waitFor('the served address', () => host.out.stdout.includes('\n') || host.child.exitCode !== null, 150000)
      .then(() => host.out.stdout.split('\n')[0].trim());
    const match = UI_LINE.exec(line);
    assert.ok(match, `unexpected first line ${JSON.stringify(host.out.stdout)}; stderr ${host.out.stderr}`);
    const [url, origin, token] = [line.slice('quorvane ui: '.length), match[1], match[2]];

    for (const [how, target] of [
      ['no token', origin + '/index.html'],
      ['a wrong token', origin + '/' + 'f'.repeat(64) + '/index.html'],
    ]) {
      assert.equal((await fetch(target)).status, 403, how);
    }
    assert.equal((await fetch(url)).status, 200);
    const socketUrl = origin.replace('http', 'ws') + '/' + token + '/__qvn/ws';
    assert.notEqual((await openSocket(socketUrl, { origin: 'http://evil.example' })).status, 101, 'foreign Origin');
    const own = await openSocket(socketUrl, { origin });
    assert.equal(own.status, 101, 'the served origin is let in');
    own.ws.close();

    const { page } = await openBrowser(t);
    await page.goto(url);
    await page.waitForFunction(() => window.__QVN_HOST__ && window.__QVN_HOST__.info, null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => window.__QVN_HOST__.info.platform), 'win32');
    const answer = await page.evaluate(async (p) => {
      const host = window.__QVN_HOST__;
      const lines = [];
      host.listen('node-msg', (e) => {
        const payload = e && e.payload !== undefined ? e.payload : e;
        if (payload.nodeId === 'wine-tcp') lines.push(payload.line);
      });
      const id = await host.invoke('node_connect', {
        nodeSpec: { id: 'wine-tcp', name: 'wine-tcp', kind: 'tcp', ssh: '127.0.0.1', port: p },
      });
      await host.invoke('node_send', {
        nodeId: id,
        line: JSON.stringify({ id: 'w1', method: 'sessions.list', params: {} }),
      });
      const end = Date.now() + 30000;
      while (Date.now() < end) {
        const reply = lines.map((l) => JSON.parse(l)).find((m) => m.id === 'w1');
        if (reply) return { id, reply };
        await new Promise((r) => setTimeout(r, 50));
      }
      return { id, lines };
    }, port);
    assert.equal(answer.id, 'wine-tcp');
    assert.ok(answer.reply, `no reply reached the page: ${JSON.stringify(answer.lines)}`);
    assert.ok(!answer.reply.error, JSON.stringify(answer.reply));
  },
);

test(
  'window mode: a stand-in Edge gets the page, the tray menu toggles start with Windows, a second start and a left click reopen the window, "Salir" ends with 0, a restart starts a new instance',
  { skip, timeout: 300000 },
  async (t) => {
    // The prefix's desktop process, which holds the tray icons, stays bound to the display it
    // started on: one left from a test without a display would never show the icon here.
    stopPrefix();
    const desktop = await d.startDesktop(t, { tray: true });
    const run = desktop.run;
    const dir = tempDir(t, 'qvn-wine-edge-');
    // A folder with a space, as under Program Files.
    const edge = path.join(dir, 'Edge Stand-in', 'msedge.exe');
    fs.mkdirSync(path.dirname(edge));
    fs.copyFileSync(FAKE_BROWSER, edge);
    const log = path.join(dir, 'args.json');
    reg('add', APP_PATH, '/ve', '/d', winPath(edge), '/f');
    reg('add', HTTP_OPEN, '/ve', '/d', `"${winPath(FAKE_BROWSER)}" "%1"`, '/f');
    reg('delete', RUN_KEY, '/v', 'quorvane', '/f');
    t.after(() => {
      reg('delete', APP_PATH, '/f');
      reg('delete', RUN_KEY, '/v', 'quorvane', '/f');
    });
    const env = { DISPLAY: desktop.env.DISPLAY, QVN_FAKE_BROWSER_LOG: winPath(log) };

    /** The arguments of the next start of the stand-in Edge. */
    const launched = async (what) => {
      const args = await d.waitFor(what, () => fs.existsSync(log) && JSON.parse(fs.readFileSync(log, 'utf8')), 120000);
      fs.rmSync(log);
      return args;
    };

    const host = startHost(t, [], env);
    const args = await launched('the stand-in Edge');
    assert.equal(args.length, 4, JSON.stringify(args));
    assert.equal(args[0], winPath(edge), 'the Edge that App Paths names');
    const app = /^--app=(http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/index\.html)$/.exec(args[1]);
    assert.ok(app, args[1]);
    assert.match(args[2], /^--user-data-dir=[A-Z]:\\.+\\edge$/, 'a profile of its own under the app data');
    assert.equal(args[3], '--no-first-run');
    const url = app[1];

    // The window is the page: it counts as open while a page is connected.
    const { context } = await openBrowser(t);
    const connect = async () => {
      const page = await context.newPage();
      await page.goto(url);
      await page.waitForFunction(() => window.__QVN_HOST__ && window.__QVN_HOST__.info, null, { timeout: 30000 });
      return page;
    };

    const icon = await d.waitFor(
      'the tray icon',
      () => {
        try {
          // Wine docks the icon into the XEmbed tray as a window of its desktop process.
          return run('xdotool', 'search', '--onlyvisible', '--classname', '^explorer\\.exe$').trim().split('\n')[0];
        } catch {
          return false;
        }
      },
      60000,
    );
    const geometry = (id) =>
      Object.fromEntries(
        run('xdotool', 'getwindowgeometry', '--shell', id)
          .trim()
          .split('\n')
          .map((l) => l.split('='))
          .map(([k, v]) => [k, Number(v)]),
      );
    // Where clicks go: the current instance's icon, measured at each click, since the tray may
    // still be placing an icon that has just appeared.
    let currentIcon = icon;
    // The program's own visible windows: under wine the tray menu is one of them (a balloon is
    // the tray's, so it never counts as the menu).
    const visible = () => {
      try {
        return run('xdotool', 'search', '--onlyvisible', '--classname', '^quorvane\\.exe$').trim().split('\n');
      } catch {
        return [];
      }
    };
    const click = (button) => {
      const geo = geometry(currentIcon);
      run(
        'xdotool',
        'mousemove',
        String(geo.X + Math.floor(geo.WIDTH / 2)),
        String(geo.Y + Math.floor(geo.HEIGHT / 2)),
      );
      run('xdotool', 'click', String(button));
    };
    // A click that lands while the icon is still being placed is lost, so it is repeated a few
    // times; one that did open the menu is never followed by another.
    const openMenu = async () => {
      const before = new Set(visible());
      for (let tries = 0; tries < 6; tries++) {
        click(3);
        const menu = await d
          .waitFor('the tray menu', () => visible().find((id) => !before.has(id)), 5000)
          .catch(() => null);
        if (menu) return menu;
      }
      throw new Error('the tray menu did not open');
    };
    // Items are picked with the mouse: the keyboard goes wherever the X focus happens to be.
    const choose = async (position) => {
      const menu = await openMenu();
      const m = geometry(menu);
      const x = m.X + Math.floor(m.WIDTH / 2);
      const y = m.Y + Math.floor((m.HEIGHT * (2 * position - 1)) / 6);
      run('xdotool', 'mousemove', String(x), String(y));
      run('xdotool', 'click', '1');
      await d.waitFor('the menu to close', () => !visible().includes(menu), 30000);
    };
    const runValue = () => {
      const out = reg('query', RUN_KEY, '/v', 'quorvane');
      return typeof out === 'string' ? /REG_SZ\s+(.*)$/m.exec(out)[1].trim() : null;
    };

    // One look at the menu, kept for people.
    await openMenu();
    await d.sleep(500); // the menu finishes drawing
    const shot = d.screenshot(desktop, 'windows-tray-menu.png');
    assert.ok(fs.statSync(shot).size > 0);
    run('xdotool', 'key', 'Escape');

    await choose(2);
    const value = await d.waitFor('the Run value', runValue, 30000);
    assert.equal(value.toLowerCase(), `"${winPath(BIN)}"`.toLowerCase(), 'the quoted path of the program');
    await choose(2);
    await d.waitFor('the Run value removed', () => runValue() === null, 30000);

    // With no page open, a second start makes the first one open the window again, and ends.
    const first = await connect();
    // Notifications are balloons of the tray icon.
    const notified = await first.evaluate(() =>
      window.__QVN_HOST__.invoke('notify', { title: 'Permiso pedido', body: 'sesión 1' }).then(
        (v) => ({ v }),
        (e) => ({ e: String(e) }),
      ),
    );
    assert.deepEqual(notified, { v: null }, 'the balloon is shown');
    await first.close();
    const second = startHost(t, [], env);
    assert.deepEqual(await d.within(second.exited, 120000), { code: 0, signal: null }, 'the second start ends with 0');
    assert.equal((await launched('the window opened again for the second start'))[1], args[1]);

    // And so does a left click on the icon.
    // The host learns of the closed page from its socket a moment later; until then a click means
    // "hide", so the click is repeated (a bounded number of times) until the window is opened.
    const again = await connect();
    await again.close();
    for (let clicks = 0; clicks < 20 && !fs.existsSync(log); clicks++) {
      click(1);
      await d.within(
        d.waitFor('the stand-in Edge', () => fs.existsSync(log), 3000).catch(() => false),
        4000,
      );
    }
    assert.equal((await launched('the window opened again by a left click'))[1], args[1]);

    await choose(3);
    assert.deepEqual(await d.within(host.exited, 60000), { code: 0, signal: null }, '"Salir" ends with 0');
    const icons = () => {
      try {
        return run('xdotool', 'search', '--onlyvisible', '--classname', '^explorer\\.exe$').trim().split('\n');
      } catch {
        return [];
      }
    };
    await d.waitFor('the icon gone with the instance', () => !icons().includes(icon), 60000);

    // A restart (what the page asks for after an update) ends the instance with 0 and starts a
    // new one, which is not taken for a second start and opens its own page.
    const next = startHost(t, [], env);
    const nextArgs = await launched('the stand-in Edge for the next start');
    const page = await context.newPage();
    await page.goto(/^--app=(.*)$/.exec(nextArgs[1])[1]);
    await page.waitForFunction(() => window.__QVN_HOST__ && window.__QVN_HOST__.info, null, { timeout: 30000 });
    await page.evaluate(() => {
      window.__QVN_HOST__.invoke('app_restart', {}).catch(() => {});
    });
    assert.deepEqual(
      await d.within(next.exited, 60000),
      { code: 0, signal: null },
      'the restarted instance ends with 0',
    );
    const restarted = await launched('the new instance opening its page');
    assert.match(restarted[1], /^--app=http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/index\.html$/);
    assert.notEqual(restarted[1], nextArgs[1], 'a new address and token');
    // The new instance has its own icon; "Salir" there removes it as that instance ends.
    const fresh = await d.waitFor("the new instance's icon", () => icons()[0], 60000);
    currentIcon = fresh;
    await choose(3);
    await d.waitFor('the new instance gone', () => !icons().includes(fresh), 60000);
  },
);
