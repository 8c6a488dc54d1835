'use strict';
// The tray on a desktop that only hosts StatusNotifier items (no XEmbed tray): the menu is
// exported over D-Bus, read and clicked here through the session bus like a panel would.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const d = require('./helpers/gtk-desktop.js');

const WATCHER = path.join(__dirname, 'helpers', 'sni-watcher.py');
const skip =
  (!fs.existsSync(d.HOST_BIN) && 'the host executable is not built') ||
  (!fs.existsSync('/usr/bin/python3') && 'no system python3 for the StatusNotifier watcher');

test(
  'StatusNotifier tray: the menu items in order, the check item toggles start at login, Salir exits',
  { skip },
  async (t) => {
    const desktop = await d.startDesktop(t);
    const watcher = d.startProcess(t, '/usr/bin/python3', [WATCHER], { env: desktop.env });
    let said = '';
    watcher.stdout.on('data', (x) => (said += x));
    await d.waitFor('the watcher', () => /^ready$/m.test(said));

    // Start at login already on: the check item must start checked.
    const entry = path.join(desktop.env.XDG_CONFIG_HOME, 'autostart', 'quorvane.desktop');
    fs.mkdirSync(path.dirname(entry), { recursive: true });
    fs.writeFileSync(entry, '[Desktop Entry]\nType=Application\nName=quorvane\nExec=/usr/bin/quorvane\n');
    const host = d.startHost(t, desktop, '');
    const [, sender, service] = await d.waitFor('the tray item to register', () => /^item (\S+) (\S+)$/m.exec(said));
    const call = (objectPath, method, ...args) =>
      desktop.run(
        'gdbus',
        'call',
        '--session',
        '--dest',
        sender,
        '--object-path',
        objectPath,
        '--method',
        method,
        ...args,
      );
    const itemPath = service.startsWith('/') ? service : '/StatusNotifierItem';
    const prop = (name) => call(itemPath, 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', name);
    assert.match(prop('Title'), /'quorvane'/, 'title');
    assert.match(prop('Status'), /'Active'/);
    const menuPath = /objectpath '([^']+)'/.exec(prop('Menu'))[1];

    // Top-level entries of the exported menu: [{ id, props text }] in menu order.
    const entries = () => {
      const layout = call(menuPath, 'com.canonical.dbusmenu.GetLayout', '0', '1', '[]');
      return [...layout.matchAll(/<\((\d+), (\{[^}]*\}), @av \[\]\)>/g)].map((m) => ({ id: m[1], props: m[2] }));
    };
    const label = (e) => /'label': <'([^']*)'>/.exec(e.props)[1];
    const items = entries();
    assert.deepEqual(items.map(label), ['Mostrar', 'Iniciar con Windows', 'Salir'], 'items and their order');
    assert.match(items[1].props, /'toggle-type': <'checkmark'>/, 'the second item is a check item');
    assert.match(items[1].props, /'toggle-state': <1>/, 'checked while start at login is on');
    assert.doesNotMatch(items[0].props + items[2].props, /toggle-type/, 'the others are plain items');

    const click = (id) => call(menuPath, 'com.canonical.dbusmenu.Event', id, 'clicked', '<0>', '0');
    click(items[1].id);
    await d.waitFor('the autostart entry removed', () => !fs.existsSync(entry), 15000);
    await d.waitFor('the check mark cleared', () => /'toggle-state': <0>/.test(entries()[1].props), 15000);
    click(items[1].id);
    await d.waitFor('the autostart entry', () => fs.existsSync(entry), 15000);
    assert.match(fs.readFileSync(entry, 'utf8'), /\nExec="[^"]+"\n/, 'written again for this executable');
    assert.doesNotMatch(fs.readFileSync(entry, 'utf8'), /\/usr\/bin\/quorvane/, 'the old entry was replaced');
    await d.waitFor('the check mark', () => /'toggle-state': <1>/.test(entries()[1].props), 15000);

    try {
      click(items[2].id);
    } catch (e) {
      // The application may be gone before the panel's call is answered.
      assert.match(String(e.stderr), /NoReply/, String(e.stderr));
    }
    const exit = await d.within(host.exited, 30000, 'still running');
    assert.deepEqual(
      exit,
      { code: 0, signal: null },
      'Salir ends the application with 0; host stderr: ' + host.stderr(),
    );
  },
);
