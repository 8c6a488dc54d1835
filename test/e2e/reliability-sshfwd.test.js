'use strict';
// The ssh link of a node reached through an ssh tunnel, cut under a live session: by killing the
// tunnel's ssh process on this side, by killing the server's side of the connection, and by a
// link that goes silent without closing. Each time the window must show the node dead, connect it
// again when the user asks, and go on with the session where it was: the next prompt gets its
// reply, and the transcript and the metadata come through whole.
//
// The "remote" host is the loopback sshd of test/harness/sshd.js, logged into as a throw-away
// account (a failed reconnect falls back to provisioning, which must only ever touch that
// account); the daemon the tunnel reaches is a node agent in serve mode run by this test.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startSshd } = require('../harness/sshd.js');
const { openBrowser, startHost, seedRegistry, tempDir, ROOT } = require('./helpers/page-kit.js');
const { startAgent, simTarget, childPids, isAlive, waitUntil } = require('../node/support/node-agent');

const HOST_BIN = process.env.QVN_HOST_BIN || path.join(ROOT, 'build', 'quorvane');
const skip =
  process.getuid() !== 0
    ? 'needs root for sshd on port 22'
    : !fs.existsSync('/usr/sbin/sshd')
      ? 'no sshd'
      : !fs.existsSync(HOST_BIN)
        ? 'needs the host build: the tunnel is made by its node bridge'
        : false;

const until = (page, fn, arg, timeout = 45000) => page.waitForFunction(fn, arg, { timeout, polling: 50 });

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** An account with no home of its own, removed after the test with every process it ran. */
function throwawayUser(t) {
  const name = 'qvnf' + String(process.pid).slice(-6);
  execFileSync('useradd', ['-M', '-d', '/nonexistent', '-s', '/bin/sh', '-p', '*', name]);
  const uid = Number(execFileSync('id', ['-u', name], { encoding: 'utf8' }).trim());
  const pids = () =>
    fs
      .readdirSync('/proc')
      .filter((p) => /^\d+$/.test(p))
      .filter((p) => {
        try {
          return fs.statSync('/proc/' + p).uid === uid;
        } catch {
          return false;
        }
      })
      .map(Number);
  t.after(async () => {
    for (let round = 0; round < 100 && pids().length; round++) {
      for (const pid of pids()) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    execFileSync('userdel', [name]);
  });
  return name;
}

/** Pids of the processes whose command line holds every one of `words`. */
function processesWith(words) {
  const found = [];
  for (const p of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    let argv;
    try {
      argv = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (words.every((w) => argv.includes(w)) && isAlive(Number(p))) found.push(Number(p));
  }
  return found;
}

function descendants(pid) {
  const kids = childPids(pid);
  return kids.concat(...kids.map(descendants));
}

const liveView = (sid) => {
  const v = QVN_UI.S.tabs.get(sid);
  return !!v && v.live && !v.loading && !v.rendering;
};

const viewText = (sid) => {
  const v = QVN_UI.S.tabs.get(sid);
  return v ? v.msgs.textContent : '';
};

/**
 * The window with node "srv" reached through an ssh tunnel to a daemon, and one session of it open
 * live with a first turn done. `send(word)` types "say <word>" in the open view and waits for the
 * echo, the reply and the end of the turn.
 */
async function tunnelledSession(t) {
  const sshd = await startSshd({ keys: [{ name: 'good' }] });
  t.after(() => sshd.stop());
  const account = throwawayUser(t);

  const dir = tempDir(t, 'qvn-fwd-');
  const simDir = path.join(dir, 'sim');
  fs.mkdirSync(simDir);
  const port = await freePort();
  const daemon = await startAgent(t, {
    dir,
    args: ['--serve', `127.0.0.1:${port}`],
    config: {
      node: { id: 'remoto' },
      targets: [simTarget('local', { transcriptDir: simDir })],
      rulesFile: path.join(dir, 'AGENTS.md'),
      update: { feedUrl: 'http://127.0.0.1:9/feed.json', firstCheckMs: 3600000 },
    },
    env: { SIM_AGENT_DIR: simDir },
  });
  await daemon.ready;
  await daemon.waitStderr(/serve en /);

  const dest = `${account}@${sshd.host}`;
  const host = await startHost(t);
  const { context, page, problems } = await openBrowser(t);
  await seedRegistry(context, [
    { id: 'srv', name: 'servidor', kind: 'sshfwd', ssh: dest, key: sshd.keyPath('good'), port, auto: true },
  ]);
  await page.goto(host.url);
  await until(page, () => window.QVN_UI && QVN._state('srv').status === 'ok');
  const tunnels = () => processesWith(['-N', '-L', dest]).filter((pid) => isAlive(pid));
  assert.equal(tunnels().length, 1, 'one tunnel process');

  const id = await page.evaluate(async () => {
    const r = await QVN_UI.api('/sessions', { method: 'POST', body: { node: 'srv', cwd: '/tmp' } });
    await QVN_UI.hooks.refresh();
    return r.sessionId;
  });
  assert.match(id, /^srv~/);
  const sid = id.slice('srv~'.length);
  const row = page.locator(`#list [data-sid="${id}"]`);
  const composer = page.locator(`.chatview[data-sid="${id}"] textarea.prompt`);
  // A prompt typed in the open view; done once its echo and the agent's reply are both shown.
  const send = async (word) => {
    await composer.fill('say ' + word);
    await composer.press('Enter');
    await until(page, ([s, w]) => QVN_UI.S.tabs.get(s).msgs.textContent.split(w).length > 2, [id, word]);
    await until(page, (s) => (QVN_UI.S.sessions.find((x) => x.id === s) || {}).state === 'idle', id);
  };
  await page.evaluate((s) => QVN_UI.hooks.openSession(s), id);
  await until(page, liveView, id);
  await send('antes-del-corte');
  return { sshd, daemon, simDir, dest, host, page, problems, id, sid, row, composer, send, tunnels };
}

test(
  'the ssh link of a tunnelled node cut under a live session: the node shows dead, reconnects, the session goes on',
  { skip, timeout: 300000 },
  async (t) => {
    const { sshd, daemon, simDir, host, page, problems, id, sid, row, composer, send, tunnels } =
      await tunnelledSession(t);
    const meta = { pin: true, tag: 'remoto', note: 'sobrevive al corte' };
    await page.evaluate(([s, m]) => QVN_UI.api('/meta/' + s, { method: 'PUT', body: m }), [id, meta]);

    const shown = () => page.evaluate(viewText, id);
    const times = (text, word) => text.split(word).length - 1;
    const cuts = [
      ['the tunnel process on this side', () => tunnels()],
      // Below the listener are the processes of the connections it serves (a privileged monitor and
      // the account's own process for each); only the tunnel's connection is open.
      ['the server side of the connection', () => descendants(sshd.pid)],
    ];
    for (const [n, [what, victims]] of cuts.entries()) {
      // A turn under way: two chunks shown, then a pause before its last words.
      await composer.fill(`chunks 2 sleep 3000 say cortado-${n}`);
      await composer.press('Enter');
      await until(page, (s) => QVN_UI.S.tabs.get(s).msgs.textContent.includes('chunk 2'), id);
      const pids = victims();
      assert.ok(pids.length >= 1, `${what}: processes to kill`);
      const notified = host.notifications.length;
      for (const pid of pids) process.kill(pid, 'SIGKILL');

      // What the user sees: the node dead on its card and in a notification, the header dot off,
      // its sessions gone from the list.
      await page
        .locator('.nodecard[data-node="srv"] .nc-dot.dead')
        .waitFor({ state: 'attached', timeout: 30000 })
        .catch((e) => assert.fail(`${what}: the node is not shown dead: ${e.message}`));
      await until(page, () => !document.getElementById('wsdot').classList.contains('on'));
      await row.waitFor({ state: 'detached' });
      await waitUntil(
        () => host.notifications.slice(notified).some((m) => m.title === 'Nodo desconectado'),
        `${what}: the node-dead notification`,
      );
      await waitUntil(() => tunnels().length === 0, `${what}: no tunnel process left`);

      // The user opens the nodes view and connects the node again.
      await page.evaluate(() => QVN_UI.hooks.activate(null));
      await page.locator('.nodecard[data-node="srv"]').getByRole('button', { name: 'conectar', exact: true }).click();
      await page.locator('.nodecard[data-node="srv"] .nc-dot.ok').waitFor({ timeout: 30000 });
      await until(page, () => document.getElementById('wsdot').classList.contains('on'));
      assert.equal(tunnels().length, 1, `${what}: a new tunnel`);
      assert.equal(
        await page.evaluate(() => QVN.nodes.list().find((e) => e.id === 'srv').kind),
        'sshfwd',
        `${what}: still reached through the tunnel, nothing provisioned`,
      );

      // The node's sessions went with it, and their views. Listed again, the session opens live
      // from the list: the turn that went on without the link is there whole, and the next works.
      await row.click();
      await until(page, liveView, id);
      await until(page, ([s, w]) => QVN_UI.S.tabs.get(s).msgs.textContent.split(w).length > 2, [id, `cortado-${n}`]);
      await until(page, (s) => (QVN_UI.S.sessions.find((x) => x.id === s) || {}).state === 'idle', id);
      await send(`despues-${n}`);
      const text = await shown();
      assert.match(text, /antes-del-corte/, `${what}: the view holds the earlier turns`);
      for (const word of [`cortado-${n}`, `despues-${n}`]) {
        assert.equal(times(text, word), 2, `${what}: "${word}" as prompt and as reply, once each`);
      }
      assert.equal(times(text, 'chunk 1 '), n + 1, `${what}: each turn's chunks once`);
      const got = await page.evaluate(() => QVN_UI.api('/meta'));
      assert.deepEqual(
        Object.fromEntries(Object.entries(got.meta[id]).filter(([k]) => k in meta)),
        meta,
        `${what}: the metadata is whole`,
      );
    }

    const transcript = JSON.parse(fs.readFileSync(path.join(simDir, sid + '.json'), 'utf8'));
    assert.match(
      JSON.stringify(transcript.steps),
      /antes-del-corte[\s\S]*cortado-0[\s\S]*despues-0[\s\S]*cortado-1[\s\S]*despues-1/,
      'the transcript keeps every turn, in order',
    );
    assert.equal(daemon.proc.exitCode, null, 'the daemon never noticed anything but two channels closing');
    assert.deepEqual(problems, []);
  },
);

test(
  'a link that goes silent (the server side hung, nothing closed) is noticed: the node shows dead, then reconnects',
  { skip, timeout: 300000 },
  async (t) => {
    const { sshd, page, problems, id, row, send, tunnels } = await tunnelledSession(t);
    // Stopped, the server's processes keep the connection open and answer nothing, as a link that
    // dropped without a word would; only the tunnel's own liveness checks can tell.
    const hung = descendants(sshd.pid);
    assert.ok(hung.length >= 1, 'the connection has processes to stop');
    t.after(() => hung.forEach((pid) => isAlive(pid) && process.kill(pid, 'SIGKILL')));
    for (const pid of hung) process.kill(pid, 'SIGSTOP');
    const from = Date.now();
    await page
      .locator('.nodecard[data-node="srv"] .nc-dot.dead')
      .waitFor({ state: 'attached', timeout: 150000 })
      .catch((e) => assert.fail(`the silent link is never noticed: ${e.message}`));
    const noticed = Date.now() - from;
    await waitUntil(() => tunnels().length === 0, 'no tunnel process left');

    // The server comes back; the user connects the node again and the session goes on.
    for (const pid of hung) process.kill(pid, 'SIGKILL');
    await page.evaluate(() => QVN_UI.hooks.activate(null));
    await page.locator('.nodecard[data-node="srv"]').getByRole('button', { name: 'conectar', exact: true }).click();
    await page.locator('.nodecard[data-node="srv"] .nc-dot.ok').waitFor({ timeout: 30000 });
    await row.click();
    await until(page, liveView, id);
    await send('despues-del-silencio');
    assert.match(await page.evaluate(viewText, id), /antes-del-corte[\s\S]*despues-del-silencio/);
    t.diagnostic(`silent link noticed after ${Math.round(noticed / 1000)} s`);
    assert.deepEqual(problems, []);
  },
);
