'use strict';
// Shared pieces of the tests that run the Windows build under wine: where the build is, running a
// program of it in a wine prefix, and Windows names for Linux paths.

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');

const ROOT = path.join(__dirname, '..', '..');
// The cross build that scripts/test makes; QVN_BUILD_WIN points elsewhere (a private build folder).
const BUILD_WIN = path.resolve(ROOT, process.env.QVN_BUILD_WIN || 'build-win');
const WINE_RUN = path.join(ROOT, 'cmake', 'wine-run');

// Why the test cannot run here, or null: the files it needs from the build and the tools.
function missing(files, tools = []) {
  for (const tool of ['wine', ...tools]) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    } catch {
      return `${tool} is not installed`;
    }
  }
  for (const file of files) {
    if (!fs.existsSync(path.join(BUILD_WIN, file))) return `${path.join(BUILD_WIN, file)} is not built`;
  }
  return null;
}

// wine's own drive Z: is the Linux root.
function winPath(linuxPath) {
  return 'Z:' + path.resolve(linuxPath).replace(/\//g, '\\');
}

// Runs `program` (a Linux path to a Windows executable) with `args` in the wine prefix `prefix`,
// bounded by `timeoutMs`; resolves to { code, stdout, stderr } whatever the exit code. Settles when
// the program ends, not when its output pipes close: a wine service it starts on demand (COM's, for
// a shortcut) inherits them and may hold them open for minutes.
function runWine(prefix, program, args, { env = {}, timeoutMs = 120000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(WINE_RUN, [prefix, program, ...args], {
      stdio: ['ignore', 'pipe', 'pipe'],
      // No menu entries or file associations leak from the test prefix into the Linux desktop.
      env: { ...process.env, WINEDLLOVERRIDES: 'mscoree,mshtml,winemenubuilder.exe=', ...env },
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.once('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      if (signal) return reject(new Error(`${program} did not end within ${timeoutMs} ms (${signal})`));
      // What the program itself wrote is in the pipes already; read it unless something else holds
      // them open, then let go of them.
      const done = () => {
        child.stdout.destroy();
        child.stderr.destroy();
        resolve({ code, stdout, stderr });
      };
      const flushed = setTimeout(done, 2000);
      child.once('close', () => {
        clearTimeout(flushed);
        done();
      });
    });
  });
}

// Polls `check` until it returns a truthy value or `timeoutMs` passes; returns the last value.
async function waitFor(check, timeoutMs = 30000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value || Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// Keeps the prefix's wine server up while a test runs: each wine start then takes a second
// instead of booting the server again. Holds it with a command prompt reading a pipe, so the
// server goes on its own when the test ends, and never stops one that others are using.
function holdWine(prefix, env = {}) {
  const child = spawn(WINE_RUN, [prefix, 'cmd.exe'], {
    stdio: ['pipe', 'ignore', 'ignore'],
    env: { ...process.env, WINEDLLOVERRIDES: 'mscoree,mshtml,winemenubuilder.exe=', ...env },
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return async () => {
    child.stdin.end('exit\r\n');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
  };
}

module.exports = { ROOT, BUILD_WIN, missing, winPath, runWine, waitFor, holdWine };
