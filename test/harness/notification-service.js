'use strict';
// The stand-in notification service of notification-service.py, started on a private session bus
// and stopped by pid after the test.
//
//   const svc = await startNotificationService(t, env, { actions: true });
//   const n = await svc.next((c) => c.call === 'Notify' && c.summary === 'Permiso requerido');
//   svc.press(n.id, 'opt:allow');

const path = require('node:path');
const { spawn } = require('node:child_process');

const SCRIPT = path.join(__dirname, 'notification-service.py');

/**
 * `env` carries DBUS_SESSION_BUS_ADDRESS. `actions: false` leaves "actions" out of the service's
 * capabilities. Resolves once the service owns its name; `calls` are the recorded calls in order.
 */
async function startNotificationService(t, env, { actions = true } = {}) {
  const child = spawn('/usr/bin/python3', [SCRIPT, ...(actions ? [] : ['--no-actions'])], {
    env,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await exited;
    }
  });
  const calls = [];
  const waiters = new Set();
  let stderr = '';
  let buf = '';
  let ready = false;
  const settle = () => {
    for (const w of waiters) w();
  };
  child.stderr.on('data', (d) => (stderr += d));
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buf += chunk;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const record = JSON.parse(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
      if (record.ready) ready = true;
      else calls.push(record);
    }
    settle();
  });
  child.on('exit', settle);

  /** Resolves with the first recorded call that `pred` accepts, waiting for it up to `ms`. */
  function next(pred, what = 'a notification call', ms = 60000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = calls.find(pred);
        if (found) return done(() => resolve(found));
        if (child.exitCode !== null || child.signalCode !== null)
          done(() => reject(new Error('the notification service ended: ' + stderr)));
      };
      const timer = setTimeout(
        () => done(() => reject(new Error('timed out waiting for ' + what + '; calls: ' + JSON.stringify(calls)))),
        ms,
      );
      const done = (fn) => {
        clearTimeout(timer);
        waiters.delete(check);
        fn();
      };
      waiters.add(check);
      check();
    });
  }

  await new Promise((resolve, reject) => {
    const check = () => {
      if (ready) {
        waiters.delete(check);
        clearTimeout(timer);
        resolve();
      } else if (child.exitCode !== null) {
        clearTimeout(timer);
        reject(new Error('the notification service did not start: ' + stderr));
      }
    };
    const timer = setTimeout(() => reject(new Error('the notification service did not start: ' + stderr)), 15000);
    waiters.add(check);
  });

  return {
    calls,
    next,
    /** Presses `action` on notification `id`, as the desktop reports a click on a button. */
    press(id, action) {
      child.stdin.write('invoke ' + id + ' ' + action + '\n');
    },
    pid: child.pid,
  };
}

module.exports = { startNotificationService };
