'use strict';
// A private desktop session for the host: its own D-Bus session bus, an Xvfb display and the
// notification daemon, with a bus monitor that records every Notify call (summary and body).
//
//   const d = await startDesktopSession();   // d.env (DISPLAY, DBUS_SESSION_BUS_ADDRESS), d.notifications, d.stop()

const { spawn } = require('node:child_process');

const NOTIFICATION_DAEMON = '/usr/lib/notification-daemon/notification-daemon';

function firstLine(stream, what, ms = 15000) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error('no ' + what)), ms);
    stream.setEncoding('utf8');
    stream.on('data', function onData(c) {
      buf += c;
      const i = buf.indexOf('\n');
      if (i < 0) return;
      clearTimeout(timer);
      stream.off('data', onData);
      resolve(buf.slice(0, i).trim());
    });
  });
}

/** Parses dbus-monitor output: each Notify call's summary and body. */
function notifyParser(onNotify) {
  let buf = '';
  let strings = null;
  return (chunk) => {
    buf += chunk;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      if (/member=Notify\b/.test(line)) {
        strings = [];
        continue;
      }
      if (!strings) continue;
      const m = /^\s*string "(.*)"$/.exec(line);
      if (m) strings.push(m[1]);
      if (strings.length === 4) {
        // app name, icon, summary, body
        onNotify({ title: strings[2], body: strings[3] });
        strings = null;
      }
    }
  };
}

async function startDesktopSession() {
  const procs = [];
  const run = (cmd, args, opts) => {
    const p = spawn(cmd, args, Object.assign({ stdio: ['ignore', 'pipe', 'ignore'] }, opts));
    p.on('error', () => {});
    procs.push(p);
    return p;
  };
  const stop = async () => {
    for (const p of procs.reverse()) {
      if (p.exitCode === null && p.signalCode === null) {
        p.kill('SIGTERM');
        await new Promise((r) => p.once('exit', r));
      }
    }
  };
  try {
    const bus = run('dbus-daemon', ['--session', '--nofork', '--print-address=1']);
    const address = await firstLine(bus.stdout, 'bus address');
    const xvfb = run('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', '1280x800x24']);
    const display = ':' + (await firstLine(xvfb.stdout, 'display number'));
    const env = { DBUS_SESSION_BUS_ADDRESS: address, DISPLAY: display };
    const base = Object.assign({}, process.env, env);
    const notifications = [];
    const monitor = run('dbus-monitor', [
      '--address',
      address,
      "type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
    ]);
    monitor.stdout.setEncoding('utf8');
    monitor.stdout.on(
      'data',
      notifyParser((n) => notifications.push(n)),
    );
    run(NOTIFICATION_DAEMON, [], { env: base, stdio: 'ignore' });
    // The daemon owns its name once it answers; ask until it does (bounded).
    for (let i = 0; i < 100; i++) {
      const probe = spawn(
        'dbus-send',
        [
          '--session',
          '--print-reply',
          '--dest=org.freedesktop.Notifications',
          '/org/freedesktop/Notifications',
          'org.freedesktop.Notifications.GetServerInformation',
        ],
        { env: base, stdio: 'ignore' },
      );
      const code = await new Promise((r) => probe.on('exit', r));
      if (code === 0) return { env, notifications, stop };
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('notification daemon did not start');
  } catch (e) {
    await stop();
    throw e;
  }
}

module.exports = { startDesktopSession, notifyParser };
