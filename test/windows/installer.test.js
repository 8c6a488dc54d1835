'use strict';
// The Windows installer made by scripts/package-windows, installed and uninstalled silently under
// wine in a fresh prefix of the test's own: per-user files, the Start-menu entry and the uninstall
// entry are there after installing; after uninstalling they are gone, and so is the program's
// start-with-Windows value, while the other programs' values stay.

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile, execFileSync } = require('node:child_process');
const { ROOT, BUILD_WIN, missing, runWine, waitFor, holdWine } = require('./wine-kit.js');

const skip = missing(['quorvane.exe'], ['makensis', 'wineserver']) || false;
const VERSION = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8')).version;
const RUN_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const UNINSTALL_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\quorvane';

let dir, prefix, releaseWine;

after(async () => {
  if (releaseWine) await releaseWine();
  if (prefix && fs.existsSync(prefix)) {
    // This prefix is the test's own: stop its server before its folder goes.
    const env = { ...process.env, WINEPREFIX: prefix };
    execFileSync('wineserver', ['-k'], { env, stdio: 'ignore', timeout: 30000 });
    execFileSync('wineserver', ['-w'], { env, stdio: 'ignore', timeout: 30000 });
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

function packageInstaller(outDir) {
  return new Promise((resolve, reject) => {
    execFile(
      'bash',
      [path.join(ROOT, 'scripts', 'package-windows'), '--build-dir', BUILD_WIN, '--no-build', '--out-dir', outDir],
      { timeout: 120000 },
      (err, stdout, stderr) => (err ? reject(new Error(`package-windows failed: ${stderr}`)) : resolve(stdout)),
    );
  });
}

async function regValue(key, name) {
  const run = await runWine(prefix, 'reg', ['query', key, '/v', name]);
  if (run.code !== 0) return null;
  const line = run.stdout.split(/\r?\n/).find((l) => l.trim().startsWith(name + ' '));
  return line
    ? line
        .trim()
        .split(/\s{2,}|\t/)
        .slice(2)
        .join(' ')
    : '';
}

test('the installer installs for the user alone and its uninstaller takes everything away', { skip }, async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-win-installer-'));
  prefix = path.join(dir, 'wine');
  const out = (await packageInstaller(dir)).trim().split('\n').pop();
  assert.equal(path.basename(out), `quorvane-${VERSION}-x86_64-setup.exe`, 'installer name');
  assert.ok(
    fs.statSync(out).size > fs.statSync(path.join(BUILD_WIN, 'quorvane.exe')).size / 4,
    'installer holds the program',
  );

  releaseWine = holdWine(prefix);
  const install = await runWine(prefix, out, ['/S'], { timeoutMs: 180000 });
  assert.equal(install.code, 0, `silent install exit code (${install.stderr})`);

  const home = path.join(prefix, 'drive_c', 'users', os.userInfo().username);
  const installDir = path.join(home, 'AppData', 'Local', 'Programs', 'quorvane');
  const startMenu = path.join(home, 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Start Menu', 'Programs');
  const installed = [
    'quorvane.exe',
    'uninstall.exe',
    'icon.ico',
    path.join('icons', '32x32.png'),
    path.join('icons', '128x128.png'),
    path.join('icons', '256x256.png'),
  ];
  for (const file of installed) assert.ok(fs.existsSync(path.join(installDir, file)), `${file} installed`);
  assert.ok(
    fs
      .readFileSync(path.join(installDir, 'quorvane.exe'))
      .equals(fs.readFileSync(path.join(BUILD_WIN, 'quorvane.exe'))),
    'the installed program is the one built',
  );
  assert.ok(
    fs.readFileSync(path.join(installDir, 'icon.ico')).equals(fs.readFileSync(path.join(ROOT, 'icons', 'icon.ico'))),
    'the application icon is installed',
  );
  assert.ok(fs.existsSync(path.join(startMenu, 'quorvane.lnk')), 'Start-menu entry');
  assert.equal(await regValue(UNINSTALL_KEY, 'DisplayVersion'), VERSION, 'uninstall entry names the version');
  assert.match(await regValue(UNINSTALL_KEY, 'QuietUninstallString'), /\\uninstall\.exe" \/S$/, 'quiet uninstall');

  // What the program writes when the user turns on start with Windows, and another program's value.
  const program = 'C:\\users\\x\\AppData\\Local\\Programs\\quorvane\\quorvane.exe';
  for (const [name, data] of [
    ['quorvane', `"${program}"`],
    ['other-app', 'C:\\other.exe'],
  ]) {
    const add = await runWine(prefix, 'reg', ['add', RUN_KEY, '/v', name, '/d', data, '/f']);
    assert.equal(add.code, 0, `Run value ${name} written`);
  }
  assert.equal(await regValue(RUN_KEY, 'quorvane'), `"${program}"`, 'Run value in place before uninstalling');

  const uninstall = await runWine(prefix, path.join(installDir, 'uninstall.exe'), ['/S'], { timeoutMs: 180000 });
  assert.equal(uninstall.code, 0, 'silent uninstall starts');
  // The uninstaller runs on from a copy of itself in the temp folder so it can delete its own file.
  assert.ok(await waitFor(() => !fs.existsSync(installDir), 60000), 'the installation folder is gone');
  assert.equal(fs.existsSync(path.join(startMenu, 'quorvane.lnk')), false, 'Start-menu entry gone');
  assert.equal(await regValue(RUN_KEY, 'quorvane'), null, 'start-with-Windows value gone');
  assert.equal(await regValue(RUN_KEY, 'other-app'), 'C:\\other.exe', "another program's Run value stays");
  assert.equal(await regValue(UNINSTALL_KEY, 'DisplayName'), null, 'uninstall entry gone');
});
