'use strict';
// The Windows installer made by scripts/package-windows, under wine in a fresh prefix of the test's
// own on a private X display: installed and uninstalled silently, per-user files, the Start-menu
// entry and the uninstall entry are there after installing; after uninstalling they are gone, and so
// is the program's start-with-Windows value, while the other programs' values stay. In passive mode,
// as the updater starts it, it installs without a question and starts the program at the end.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile, execFileSync, spawn } = require('node:child_process');
const { ROOT, BUILD_WIN, missing, winPath, runWine, waitFor, holdWine } = require('./wine-kit.js');

const skip = missing(['quorvane.exe', 'stand_in_installer.exe'], ['makensis', 'wineserver', 'Xvfb']) || false;
const VERSION = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8')).version;
const RUN_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const UNINSTALL_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\quorvane';

let dir, prefix, home, releaseWine, xvfb, display;

// Every wine process of the prefix sees the same display: its desktop is made by the first one.
function wine(program, args, opts = {}) {
  return runWine(prefix, program, args, { ...opts, env: { DISPLAY: display, ...opts.env } });
}

before(async () => {
  if (skip) return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-win-installer-'));
  prefix = path.join(dir, 'wine');
  home = path.join(prefix, 'drive_c', 'users', os.userInfo().username);
  xvfb = spawn('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', '1024x768x24'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let text = '';
  display = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20000);
    xvfb.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    xvfb.once('exit', () => reject(new Error('Xvfb ended')));
  });
  // The first program makes the prefix; programs started while it is still being made may find
  // its desktop missing.
  const boot = await wine('cmd.exe', ['/c', 'exit'], { timeoutMs: 180000 });
  if (boot.code !== 0) throw new Error(`wine prefix not made: ${boot.stderr}`);
  releaseWine = holdWine(prefix, { DISPLAY: display });
});

after(async () => {
  if (releaseWine) await releaseWine();
  if (prefix && fs.existsSync(prefix)) {
    // This prefix is the test's own: stop its server before its folder goes.
    const env = { ...process.env, WINEPREFIX: prefix };
    execFileSync('wineserver', ['-k'], { env, stdio: 'ignore', timeout: 30000 });
    execFileSync('wineserver', ['-w'], { env, stdio: 'ignore', timeout: 30000 });
  }
  if (xvfb && xvfb.exitCode === null) xvfb.kill();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// strip writes the time it ran into the program's header, and the header's checksum with it, so two
// stripped copies differ in those two fields alone.
function withoutLinkTime(exe) {
  const copy = Buffer.from(exe);
  const header = copy.readUInt32LE(0x3c);
  copy.fill(0, header + 8, header + 12);
  copy.fill(0, header + 24 + 64, header + 24 + 68);
  return copy;
}

// Packages the quorvane.exe of `buildDir` into `outDir`; resolves to the installer's path.
function packageInstaller(buildDir, outDir) {
  return new Promise((resolve, reject) => {
    execFile(
      'bash',
      [path.join(ROOT, 'scripts', 'package-windows'), '--build-dir', buildDir, '--no-build', '--out-dir', outDir],
      { timeout: 120000 },
      (err, stdout, stderr) => (err ? reject(new Error(`package-windows failed: ${stderr}`)) : resolve(stdout)),
    );
  });
}

async function regValue(key, name) {
  const run = await wine('reg', ['query', key, '/v', name]);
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
  const out = (await packageInstaller(BUILD_WIN, dir)).trim().split('\n').pop();
  assert.equal(path.basename(out), `quorvane-${VERSION}-x86_64-setup.exe`, 'installer name');

  const install = await wine(out, ['/S'], { timeoutMs: 180000 });
  assert.equal(install.code, 0, `silent install exit code (${install.stderr})`);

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
  // The installer carries the built program without its debug information.
  const stripped = path.join(dir, 'quorvane-stripped.exe');
  execFileSync('x86_64-w64-mingw32-strip', ['--strip-debug', '-o', stripped, path.join(BUILD_WIN, 'quorvane.exe')]);
  assert.ok(
    withoutLinkTime(fs.readFileSync(path.join(installDir, 'quorvane.exe'))).equals(
      withoutLinkTime(fs.readFileSync(stripped)),
    ),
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
    const add = await wine('reg', ['add', RUN_KEY, '/v', name, '/d', data, '/f']);
    assert.equal(add.code, 0, `Run value ${name} written`);
  }
  assert.equal(await regValue(RUN_KEY, 'quorvane'), `"${program}"`, 'Run value in place before uninstalling');

  const uninstall = await wine(path.join(installDir, 'uninstall.exe'), ['/S'], { timeoutMs: 180000 });
  assert.equal(uninstall.code, 0, 'silent uninstall starts');
  // The uninstaller runs on from a copy of itself in the temp folder so it can delete its own file.
  assert.ok(await waitFor(() => !fs.existsSync(installDir), 60000), 'the installation folder is gone');
  assert.equal(fs.existsSync(path.join(startMenu, 'quorvane.lnk')), false, 'Start-menu entry gone');
  assert.equal(await regValue(RUN_KEY, 'quorvane'), null, 'start-with-Windows value gone');
  assert.equal(await regValue(RUN_KEY, 'other-app'), 'C:\\other.exe', "another program's Run value stays");
  assert.equal(await regValue(UNINSTALL_KEY, 'DisplayName'), null, 'uninstall entry gone');
});

test('in passive mode the installer asks nothing and starts the installed program at the end', { skip }, async () => {
  // A program that records how it was started stands in for quorvane.exe.
  const fakeBuild = path.join(dir, 'passive-build');
  fs.mkdirSync(fakeBuild);
  fs.copyFileSync(path.join(BUILD_WIN, 'stand_in_installer.exe'), path.join(fakeBuild, 'quorvane.exe'));
  const out = (await packageInstaller(fakeBuild, fakeBuild)).trim().split('\n').pop();
  const record = path.join(dir, 'started.txt');
  const install = await wine(out, ['/P'], { env: { QVN_STAND_IN_RECORD: winPath(record) }, timeoutMs: 180000 });
  assert.equal(install.code, 0, `passive install exit code (${install.stderr})`);
  assert.ok(await waitFor(() => fs.existsSync(record), 60000), 'the installed program was started');
  const args = fs.readFileSync(record, 'utf8').split('\n').filter(Boolean);
  assert.equal(args.length, 1, `started with no arguments: ${JSON.stringify(args)}`);
  assert.match(args[0], /\\AppData\\Local\\Programs\\quorvane\\quorvane\.exe$/i, 'from the installation folder');
});
