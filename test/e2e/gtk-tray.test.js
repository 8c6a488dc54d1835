'use strict';
// The tray icon in a real XEmbed tray (trayer), clicked with xdotool: left-click toggle, the menu
// and its check item, and "Salir" stopping every node before the application exits.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const d = require('./helpers/gtk-desktop.js');

const skip = !fs.existsSync(d.HOST_BIN) && 'the host executable is not built';

test(
  'tray: left click toggles the window, the menu shows, toggles start at login and quits stopping nodes',
  { skip },
  async (t) => {
    const desktop = await d.startDesktop(t, { tray: true });
    const run = desktop.run;

    // A tcp node: a daemon stand-in that only records its connection closing.
    const closed = [];
    const server = net.createServer((socket) => {
      socket.on('close', () => closed.push(Date.now()));
      socket.resume();
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => server.close());
    const pidFiles = ['uno', 'dos'].map((n) => path.join(desktop.home, n + '.pid'));
    const cfg = {
      nodes: [
        d.lineNode('uno', ['--hold', '--pid', pidFiles[0]]),
        d.lineNode('dos', ['--hold', '--pid', pidFiles[1]]),
        { id: 'tres', kind: 'tcp', ssh: '127.0.0.1', port: server.address().port },
      ],
    };
    const host = d.startHost(
      t,
      desktop,
      d.pageScript(
        cfg,
        `
    window.addEventListener('load', async () => {
      const results = [];
      for (const spec of CFG.nodes) {
        results.push(await window.__QVN_HOST__.invoke('node_connect', { nodeSpec: spec }).catch((e) => 'error: ' + e));
      }
      report({ connected: results });
    });
  `,
      ),
    );
    assert.deepEqual((await host.message('nodes connected', (m) => m.connected)).connected, ['uno', 'dos', 'tres']);
    await d.waitFor('both node processes', () => pidFiles.every((f) => fs.existsSync(f) && fs.readFileSync(f, 'utf8')));
    const pids = pidFiles.map((f) => Number(fs.readFileSync(f, 'utf8')));

    const main = await d.windowId(desktop);
    const icon = await d.waitFor('the tray icon', () => {
      try {
        return run('xdotool', 'search', '--onlyvisible', '--classname', '^tray$').trim().split('\n')[0];
      } catch {
        return false;
      }
    });
    assert.equal(run('xdotool', 'getwindowname', icon).trim(), 'quorvane', 'the icon is titled quorvane');
    const geo = Object.fromEntries(
      run('xdotool', 'getwindowgeometry', '--shell', icon)
        .trim()
        .split('\n')
        .map((l) => l.split('=')),
    );
    run(
      'xdotool',
      'mousemove',
      String(Number(geo.X) + Number(geo.WIDTH) / 2),
      String(Number(geo.Y) + Number(geo.HEIGHT) / 2),
    );

    const click = (button) => run('xdotool', 'click', String(button));
    const mapped = (want) =>
      d.waitFor('window ' + (want ? 'shown' : 'hidden'), () => d.isMapped(desktop, main) === want, 15000);
    const visibleOthers = () => {
      try {
        return run('xdotool', 'search', '--onlyvisible', '--classname', 'quorvane')
          .trim()
          .split('\n')
          .filter((id) => id !== main);
      } catch {
        return [];
      }
    };
    click(1);
    await mapped(false);
    assert.deepEqual(visibleOthers(), [], 'the left button opens no menu');
    click(1);
    await mapped(true);
    // Quick successive clicks (double and triple clicks to the toolkit) toggle once per release.
    run('xdotool', 'click', '--repeat', '3', '--delay', '80', '1');
    await mapped(false);
    click(1);
    await mapped(true);

    // The menu opens on the right button; items are reached with the keyboard like a person would.
    const openMenu = () => {
      click(3);
      return d.waitFor('the tray menu', () => visibleOthers()[0], 15000);
    };
    const choose = async (position) => {
      await openMenu();
      run('xdotool', 'key', ...Array(position).fill('Down'), 'Return');
    };
    let shots = 0;
    const menuImage = async () => {
      const menu = await openMenu();
      await d.sleep(300); // let the menu finish drawing
      const file = path.join(desktop.home, 'menu-' + shots++ + '.png');
      run('import', '-window', menu, file);
      run('xdotool', 'key', 'Escape');
      await d.waitFor(
        'the menu to close',
        () => {
          try {
            return !run('xdotool', 'search', '--onlyvisible', '--classname', 'quorvane').includes(menu);
          } catch {
            return true;
          }
        },
        15000,
      );
      return file;
    };
    const sameImage = (a, b) => {
      try {
        run('compare', '-metric', 'AE', a, b, 'null:');
        return true;
      } catch {
        return false;
      }
    };

    const entry = path.join(desktop.env.XDG_CONFIG_HOME, 'autostart', 'quorvane.desktop');
    const unchecked = await menuImage();
    await choose(2);
    await d.waitFor('the autostart entry', () => fs.existsSync(entry), 15000);
    assert.match(
      fs.readFileSync(entry, 'utf8'),
      new RegExp('\\nExec="' + fs.realpathSync(d.HOST_BIN).replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '"\\n'),
      'the entry starts this executable with no arguments',
    );
    const checked = await menuImage();
    assert.equal(sameImage(unchecked, checked), false, 'the check mark appears');
    await choose(2);
    await d.waitFor('the autostart entry removed', () => !fs.existsSync(entry), 15000);
    assert.equal(sameImage(unchecked, await menuImage()), true, 'the check mark is gone again');

    click(1);
    await mapped(false);
    await choose(1); // "Mostrar"
    await mapped(true);

    await choose(3); // "Salir"
    const exit = await d.within(host.exited, 30000, 'still running');
    assert.deepEqual(exit, { code: 0, signal: null }, 'the application exits with 0; host stderr: ' + host.stderr());
    for (const pid of pids)
      assert.ok(d.processGone(pid), 'node process ' + pid + ' was terminated (it ignores end of input)');
    await d.waitFor('the tcp connection closed', () => closed.length === 1, 15000);
  },
);
