'use strict';
// The desktop window under test: a private X server (Xvfb), a private session bus, optionally a
// notification daemon and an XEmbed tray (trayer), and the real host executable with a page
// script injected after the notification script. What that script posts to the "qvnTest"
// handler arrives here as parsed messages.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..', '..', '..');
const HOST_BIN = process.env.QVN_HOST_BIN || path.join(ROOT, 'build', 'quorvane');
const LINE_NODE = path.join(__dirname, 'gtk-line-node.cjs');
const RESULTS = path.join(ROOT, 'test-results');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5 }));
  return dir;
}

/** Polls `fn` until it yields a truthy value; fails with `what` after `ms`. */
async function waitFor(what, fn, ms = 45000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

/** `promise`, or `fallback` once `ms` have passed (without keeping the process alive). */
function within(promise, ms, fallback = 'timed out') {
  return Promise.race([promise, new Promise((resolve) => setTimeout(resolve, ms, fallback).unref())]);
}

/** Starts `cmd`, stopped by pid (SIGTERM) after the test. */
function startProcess(t, cmd, args, options = {}) {
  const child = spawn(cmd, args, {
    stdio: options.stdio || ['ignore', 'pipe', 'pipe'],
    env: options.env || process.env,
  });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await within(child.exited, 5000);
    }
  });
  return child;
}

/**
 * A private display, session bus and home: `env` carries DISPLAY, DBUS_SESSION_BUS_ADDRESS and
 * XDG directories, `run(cmd, ...args)` runs an X tool against the display.
 */
async function startDesktop(t, { notifications = false, tray = false } = {}) {
  const home = tempDir(t, 'qvn-gtk-');
  const xvfb = startProcess(t, 'Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let displayText = '';
  xvfb.stdio[3].on('data', (d) => (displayText += d));
  const display = ':' + (await waitFor('the X server', () => /\n/.test(displayText) && displayText.trim()));

  const bus = startProcess(t, 'dbus-daemon', ['--session', '--nofork', '--print-address=1']);
  let busText = '';
  bus.stdout.on('data', (d) => (busText += d));
  const address = await waitFor('the session bus', () => /\n/.test(busText) && busText.trim());

  const env = {
    PATH: process.env.PATH,
    HOME: home,
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: address,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: home,
    NO_AT_BRIDGE: '1', // no accessibility bus to activate on the private session bus
  };
  const run = (cmd, ...args) =>
    execFileSync(cmd, args, { env, encoding: 'utf8', timeout: 10000, stdio: ['ignore', 'pipe', 'pipe'] });

  if (notifications) {
    startProcess(t, '/usr/lib/notification-daemon/notification-daemon', [], { env });
    await waitFor('the notification daemon', () => {
      try {
        return /boolean true/.test(
          run(
            'dbus-send',
            '--session',
            '--print-reply',
            '--dest=org.freedesktop.DBus',
            '/org/freedesktop/DBus',
            'org.freedesktop.DBus.NameHasOwner',
            'string:org.freedesktop.Notifications',
          ),
        );
      } catch {
        return false;
      }
    });
  }
  if (tray) {
    startProcess(
      t,
      'trayer',
      [
        '--edge',
        'top',
        '--align',
        'right',
        '--widthtype',
        'request',
        '--height',
        '32',
        '--SetDockType',
        'false',
        '--transparent',
        'false',
      ],
      { env },
    );
    await waitFor('the tray', () => {
      try {
        return run('xdotool', 'search', '--class', 'trayer').trim();
      } catch {
        return false;
      }
    });
  }
  return { env, home, run };
}

/** Records the Notify calls on the session bus: `texts()` is everything seen so far. */
function watchNotifications(t, desktop) {
  const monitor = startProcess(
    t,
    'dbus-monitor',
    ['--session', "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
    {
      env: desktop.env,
    },
  );
  let text = '';
  monitor.stdout.on('data', (d) => (text += d));
  return { texts: () => text };
}

/**
 * Starts the host executable on the desktop with `pageScript` (source text) injected into the
 * main frame. `messages` collects what the script reports; `exited` resolves with the exit.
 */
function startHost(t, desktop, pageScript, extraEnv = {}) {
  const scriptFile = path.join(desktop.home, 'page-test-' + Date.now() + '.js');
  fs.writeFileSync(scriptFile, pageScript);
  const host = startProcess(t, HOST_BIN, [], {
    env: { ...desktop.env, QVN_TEST_PAGE_SCRIPT: scriptFile, ...extraEnv },
  });
  const messages = [];
  let pending = '';
  let stderr = '';
  host.stdout.on('data', (d) => {
    pending += d;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (line.startsWith('qvn-test: ')) messages.push(JSON.parse(line.slice('qvn-test: '.length)));
    }
  });
  host.stderr.on('data', (d) => (stderr += d));
  const message = (what, pred, ms) => waitFor(what, () => messages.find(pred), ms);
  return { process: host, messages, message, exited: host.exited, stderr: () => stderr };
}

/** The page script: `body` runs with `CFG` (JSON data) and `report(message)` in scope. */
function pageScript(cfg, body) {
  return `(function () {
  'use strict';
  const CFG = ${JSON.stringify(cfg)};
  const report = (m) => window.webkit.messageHandlers.qvnTest.postMessage(m);
  ${body}
})();`;
}

/** A local node running the stand-in node process with `args`. */
function lineNode(id, args) {
  const quoted = [process.execPath, LINE_NODE, ...args].map((a) => "'" + String(a).replace(/'/g, "'\\''") + "'");
  return { id, kind: 'local', cmd: 'exec ' + quoted.join(' ') };
}

/** The id of the top-level window titled exactly `title`, once it is mapped. */
function windowId(desktop, title = 'quorvane') {
  return waitFor('the window ' + title, () => {
    try {
      return desktop
        .run('xdotool', 'search', '--onlyvisible', '--name', '^' + title + '$')
        .trim()
        .split('\n')[0];
    } catch {
      return false;
    }
  });
}

function isMapped(desktop, id) {
  return /Map State: IsViewable/.test(desktop.run('xwininfo', '-id', id));
}

/** Saves a screenshot of the whole display under test-results/ and returns its path. */
function screenshot(desktop, name) {
  fs.mkdirSync(RESULTS, { recursive: true });
  const file = path.join(RESULTS, name);
  desktop.run('import', '-window', 'root', file);
  return file;
}

/** Whether the process is gone (a zombie left to a reaper counts as gone). */
function processGone(pid) {
  try {
    const stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}

module.exports = {
  HOST_BIN,
  startDesktop,
  startHost,
  watchNotifications,
  pageScript,
  lineNode,
  windowId,
  isMapped,
  screenshot,
  processGone,
  waitFor,
  within,
  tempDir,
  sleep,
  startProcess,
};
