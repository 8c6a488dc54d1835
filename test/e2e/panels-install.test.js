'use strict';
// "instalar daemon" in the nodes view against the loopback ssh host: the agent is uploaded to a
// throw-away account, started as a daemon, and the node is then reached through an ssh tunnel.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startSshd } = require('../harness/sshd.js');
const { ROOT } = require('./helpers/page-kit.js');
const { panelsPage, waitToast, until } = require('./helpers/panels-kit.js');

const skip =
  process.getuid() !== 0 ? 'needs root for sshd on port 22' : !fs.existsSync('/usr/sbin/sshd') ? 'no sshd' : false;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** An account whose home is reachable by it, removed after the test with every process it ran. */
function throwawayUser(t) {
  const base = fs.mkdtempSync('/tmp/qvn-user-');
  fs.chmodSync(base, 0o711);
  const home = path.join(base, 'home');
  const name = 'qvnp' + String(process.pid).slice(-6);
  execFileSync('useradd', ['-M', '-d', home, '-s', '/bin/sh', '-p', '*', name]);
  const uid = Number(execFileSync('id', ['-u', name], { encoding: 'utf8' }).trim());
  const pids = () =>
    fs
      .readdirSync('/proc')
      .filter((p) => /^\d+$/.test(p))
      .filter((p) => {
        try {
          return fs.statSync('/proc/' + p).uid === uid && !/\) Z /.test(fs.readFileSync(`/proc/${p}/stat`, 'utf8'));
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
    fs.rmSync(base, { recursive: true, force: true });
  });
  const write = (rel, text) => {
    fs.mkdirSync(path.dirname(path.join(home, rel)), { recursive: true });
    fs.writeFileSync(path.join(home, rel), text);
    execFileSync('chown', ['-R', name, home]);
  };
  fs.mkdirSync(home, { mode: 0o700 });
  execFileSync('chown', [name, home]);
  return { name, home, write, pids };
}

test('"instalar daemon" provisions the ssh host and the node then goes through an ssh tunnel', { skip }, async (t) => {
  const sshd = await startSshd({ keys: [{ name: 'good' }] });
  t.after(() => sshd.stop());
  const user = throwawayUser(t);
  // The daemon's configuration: the scripted agent, no update checks leaving this machine.
  user.write(
    '.qvn-node/config.json',
    JSON.stringify({
      node: { id: 'srv' },
      update: { feedUrl: 'http://127.0.0.1:9/feed.json', firstCheckMs: 3600000 },
      targets: [
        {
          id: 'local',
          transport: 'local',
          cmd: [process.execPath, path.join(ROOT, 'tools', 'sim-agent.cjs'), '--dir', path.join(user.home, 'sim')],
          transcriptDir: path.join(user.home, 'sim'),
        },
      ],
    }),
  );
  user.write('sim/.keep', '');
  const port = await freePort();
  const dest = `${user.name}@${sshd.host}`;
  const { page, problems } = await panelsPage(t, {
    nodes: [{ id: 'srv', name: 'servidor', kind: 'ssh', ssh: dest, key: sshd.keyPath('good') }],
  });

  const card = page.locator('.nodecard[data-node="srv"]');
  assert.equal(await card.locator('.nc-target').textContent(), `ssh ${dest} → qvn-node`);
  // The daemon's port, set in the edit box.
  await card.getByRole('button', { name: 'editar', exact: true }).click();
  await card.getByPlaceholder('puerto daemon').fill(String(port));
  await card.getByRole('button', { name: 'guardar', exact: true }).click();

  const install = page
    .locator('.nodecard[data-node="srv"]')
    .getByRole('button', { name: 'instalar daemon', exact: true });
  await install.click();
  const shown = await page.evaluate(() => {
    const b = Array.from(document.querySelectorAll('.nodecard[data-node="srv"] .nc-btn')).find(
      (x) => x.textContent === 'instalando…',
    );
    return b ? b.disabled : null;
  });
  assert.equal(shown, true, 'disabled while installing');
  const list = await waitToast(page, 'daemon instalado');
  const done = list.find((x) => x.includes('daemon instalado'));
  assert.match(done, /^ok: daemon instalado \(pid nohup:\d+\) — ahora va por túnel ssh$/);
  const entry = await page.evaluate(() => QVN.nodes.list().find((n) => n.id === 'srv'));
  assert.equal(entry.kind, 'sshfwd');
  assert.equal(entry.port, port);
  assert.equal(entry.status, 'off');
  await until(
    page,
    (d) => document.querySelector('.nodecard[data-node="srv"] .nc-target').textContent === 'daemon ' + d,
    `${dest} → :${port}`,
  );
  assert.equal(
    await page.locator('.nodecard[data-node="srv"]').getByRole('button', { name: 'instalar daemon' }).count(),
    0,
  );

  // Connecting now goes through the tunnel to the daemon, and its sessions come back.
  await page.locator('.nodecard[data-node="srv"]').getByRole('button', { name: 'conectar', exact: true }).click();
  await page.locator('.nodecard[data-node="srv"] .nc-dot.ok').waitFor({ timeout: 30000 });
  const created = await page.evaluate(() =>
    QVN.api('/sessions', { method: 'POST', body: { node: 'srv', cwd: '/tmp' } }),
  );
  assert.match(created.sessionId, /^srv~/);
  const { sessions } = await page.evaluate(() => QVN.api('/sessions'));
  assert.deepEqual(
    sessions.map((s) => s.id),
    [created.sessionId],
  );
  const pid = Number(/nohup:(\d+)/.exec(done)[1]);
  assert.ok(user.pids().includes(pid), 'the daemon runs as the account');
  await page.locator('.nodecard[data-node="srv"]').getByRole('button', { name: 'desconectar', exact: true }).click();
  await page.locator('.nodecard[data-node="srv"] .nc-dot.off').waitFor();
  assert.deepEqual(problems, []);
});
