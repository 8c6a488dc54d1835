'use strict';
// The desktop window's host keeps its memory through a flood: 500k node lines of 200 bytes
// delivered to the real page must not leave the host process holding more than 10 MB beyond what
// it held after a warm-up flood. A generous bound on memory, not a timing test.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const d = require('./helpers/gtk-desktop.js');

const skip = !fs.existsSync(d.HOST_BIN) && 'the host executable is not built';
const FLOOD_NODE = path.join(__dirname, 'helpers', 'flood-node.cjs');
const WARM_UP = 100000;
const FLOOD = 500000;
const LINE_BYTES = 200;
const BOUND_KB = 10 * 1024;

// Counts the flood node's lines and, at each end-of-flood line, reports how many came before it.
const PAGE_SCRIPT = `
  const host = window.__QVN_HOST__;
  let count = 0;
  host.listen('node-msg', (e) => {
    if (e.payload.nodeId !== CFG.node.id) return;
    if (e.payload.line.startsWith('{"flooded"')) {
      report({ step: 'flooded', asked: JSON.parse(e.payload.line).flooded, count });
      count = 0;
    } else count++;
  });
  window.addEventListener('load', async () => {
    await host.invoke('node_connect', { nodeSpec: CFG.node });
    report({ step: 'connected' });
  });
`;

function pssKb(pid) {
  const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync('/proc/' + pid + '/smaps_rollup', 'utf8'));
  return Number(m[1]);
}

test('the window host gives back what a flood of 500k lines used', { skip, timeout: 600000 }, async (t) => {
  const desktop = await d.startDesktop(t);
  const control = path.join(desktop.home, 'flood-control');
  execFileSync('mkfifo', [control]);
  // Read-write, so opening never waits for the node and the node never sees the FIFO end.
  const controlFd = fs.openSync(control, fs.constants.O_RDWR);
  t.after(() => fs.closeSync(controlFd));
  const quoted = [process.execPath, FLOOD_NODE, control].map((a) => "'" + a.replace(/'/g, "'\\''") + "'");
  const node = { id: 'flood', kind: 'local', cmd: 'exec ' + quoted.join(' ') };
  const host = d.startHost(t, desktop, d.pageScript({ node }, PAGE_SCRIPT));
  await host.message('node connected', (m) => m.step === 'connected', 60000);

  let floods = 0;
  const flood = async (count) => {
    fs.writeSync(controlFd, 'flood ' + count + ' ' + LINE_BYTES + '\n');
    const index = floods++;
    const done = await d.waitFor(
      count + ' lines in the page',
      () => host.messages.filter((m) => m.step === 'flooded')[index],
      300000,
    );
    assert.deepEqual(done, { step: 'flooded', asked: count, count }, 'every line reached the page, none lost');
  };

  // The warm-up brings the allocator and the web view's queues to their working size.
  await flood(WARM_UP);
  const warm = pssKb(host.process.pid);
  await flood(FLOOD);
  const after = pssKb(host.process.pid);
  t.diagnostic(`host PSS after ${WARM_UP} lines ${warm} kB, after ${FLOOD} more ${after} kB`);
  assert.ok(after - warm <= BOUND_KB, `the host grew by ${after - warm} kB over ${FLOOD} lines (bound ${BOUND_KB} kB)`);
});
