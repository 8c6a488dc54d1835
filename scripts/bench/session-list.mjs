// Session list benchmark: 3 real node agents holding 300 stored sessions, the page in Chromium.
// Prints, for the first render, a refresh, one filter keystroke and a change of grouping: the
// longest main-thread task (long tasks are those over 50 ms), the wall time, and how many DOM
// mutations under the list each caused. A refresh where nothing changed should cause none.
//   node scripts/bench/session-list.mjs          page from dist/web (`npm run build`) through the
//                                                host double
//   node scripts/bench/session-list.mjs --host   through build/quorvane --serve-ui, which serves
//                                                the page it embedded when it was built
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { openBrowser, nodeHome, startHost, seedRegistry } = require('../../test/e2e/helpers/page-kit.js');
const { startHostDouble } = require('../../test/e2e/helpers/host-double.js');

const NODES = 3;
const PER_NODE = 100;

// page-kit's helpers register their clean-up with a test context; this one runs it at the end.
const cleanups = [];
const t = { after: (fn) => cleanups.unshift(fn) };

const DIRS = [
  '/root',
  '/root/api',
  '/var/lib/lxc/web/rootfs/srv/app',
  '/var/lib/lxc/db/rootfs',
  '/data/lake',
  '/opt/tool',
  '/home/ana/repo',
  '/home/ana/site',
  '/srv/shop',
];

function seedSessions(simDir, node) {
  const now = Date.now();
  for (let i = 0; i < PER_NODE; i++) {
    const id = crypto.randomUUID();
    const at = new Date(now - (i * 37 + node.length) * 60000).toISOString();
    fs.writeFileSync(
      path.join(simDir, id + '.json'),
      JSON.stringify({
        sessionId: id,
        cwd: DIRS[i % DIRS.length] + (i % 4 ? '' : '/sub' + i),
        title: i % 5 ? `tarea ${node} ${i}: arreglar cosas` : '',
        createdAt: at,
        updatedAt: at,
        modeId: 'default',
        model: 'sim-rapido',
        locked: i % 17 === 0,
        steps: [],
        updates: [],
      }),
    );
  }
}

async function main() {
  const homes = [];
  for (let n = 0; n < NODES; n++) {
    const h = nodeHome(t, 'bench' + n);
    seedSessions(h.simDir, 'n' + n);
    homes.push(h);
  }
  const host = process.argv.includes('--host')
    ? await startHost(t)
    : Object.assign(await startHostDouble({}), { real: false });
  if (!host.real) t.after(() => host.stop());
  const { context, page, problems } = await openBrowser(t);
  await seedRegistry(
    context,
    homes.map((h, n) => ({ id: 'pc' + n, name: 'nodo' + n, kind: 'local', auto: true, cmd: h.cmd })),
  );
  // Long tasks are buffered from the first script on, so the boot render is seen too.
  await context.addInitScript(() => {
    window.__long = [];
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__long.push({ at: e.startTime, ms: e.duration });
    }).observe({ type: 'longtask', buffered: true });
    // When the list first gets rows, and when it has them all.
    new MutationObserver(() => {
      const n = document.querySelectorAll('#list .sessrow').length;
      if (n && !window.__firstRow) window.__firstRow = performance.now();
      if (n >= window.__want && !window.__allRows) window.__allRows = performance.now();
    }).observe(document, { subtree: true, childList: true });
  });

  /** Runs `act` and waits for `done`; answers the longest task, wall time and list mutations. */
  const measure = async (act, done) => {
    await page.evaluate(() => {
      window.__mut = 0;
      window.__obs = window.__obs || new MutationObserver((recs) => (window.__mut += recs.length));
      window.__obs.disconnect();
      window.__obs.observe(document.getElementById('list'), {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
      window.__t0 = performance.now();
    });
    await act();
    await page.waitForFunction(done, null, { timeout: 120000 });
    // Two frames, so that whatever the change scheduled has run and been drawn.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    return page.evaluate(() => {
      const long = window.__long.filter((e) => e.at + e.ms >= window.__t0);
      return {
        wall: performance.now() - window.__t0,
        longest: long.reduce((m, e) => Math.max(m, e.ms), 0),
        mutations: window.__mut,
      };
    });
  };
  const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  /** Repeats a measured step; prints the median and worst longest task and the mutations. */
  const phase = async (name, runs, step) => {
    const rs = [];
    for (let i = 0; i < runs; i++) rs.push(await step(i));
    const longest = rs.map((r) => r.longest);
    console.log(
      `${name.padEnd(30)} longest task median ${median(longest).toFixed(0).padStart(4)} ms, worst ${Math.max(...longest)
        .toFixed(0)
        .padStart(4)} ms` +
        `  (${rs.filter((r) => r.longest > 50).length}/${runs} runs had a task over 50 ms)  wall median ${median(
          rs.map((r) => r.wall),
        )
          .toFixed(0)
          .padStart(5)} ms` +
        `  list mutations ${rs.map((r) => r.mutations).join(',')}`,
    );
  };

  const t0 = Date.now();
  const total = NODES * PER_NODE;
  await context.addInitScript((n) => (window.__want = n), total);
  await page.goto(host.url);
  await page.waitForFunction((n) => document.querySelectorAll('#list .sessrow').length === n, total, {
    timeout: 120000,
  });
  const boot = await page.evaluate(() => ({
    longest: window.__long.reduce((m, e) => Math.max(m, e.ms), 0),
    n: window.__long.length,
  }));
  const load = (await import('node:os')).loadavg()[0];
  console.log(
    `host: ${host.real ? 'build/quorvane --serve-ui' : 'host double'}; ${NODES} nodes, ${total} sessions; load average ${load.toFixed(1)} on ${(await import('node:os')).cpus().length} cores`,
  );
  console.log(
    `${'page start'.padEnd(30)} longest task ${boot.longest.toFixed(0)} ms, ${boot.n} long tasks, ${Date.now() - t0} ms until ${total} rows`,
  );
  const first = await page.evaluate(() => {
    // Tasks that ran while the rows were being put in: from the task that added the first row on.
    const long = window.__long.filter((e) => e.at + e.ms >= window.__firstRow && e.at <= window.__allRows);
    return {
      longest: long.reduce((m, e) => Math.max(m, e.ms), 0),
      n: long.length,
      wall: window.__allRows - window.__firstRow,
    };
  });
  console.log(
    `${'first render of the list'.padEnd(30)} longest task ${first.longest.toFixed(0)} ms, ${first.n} long tasks, ${first.wall.toFixed(0)} ms from the first row to the last`,
  );

  const oks = () => page.evaluate(() => document.querySelectorAll('.toast.ok').length);
  const refresh = async () => {
    const before = await oks();
    return measure(
      () => page.locator('#refreshBtn').click(),
      `document.querySelectorAll('.toast.ok').length > ${before}`,
    );
  };
  const key = (k, done) => measure(() => page.locator('#filter').press(k), done);
  const RUNS = 5;
  await phase('refresh, nothing changed', RUNS, refresh);
  await phase('filter keystroke (flat)', RUNS * 2, (i) =>
    i % 2
      ? key('Backspace', `document.querySelectorAll('#list .sessrow').length === ${total}`)
      : key('1', `document.querySelectorAll('#list .sessrow').length < ${total}`),
  );
  await phase('grouping button (3 modes)', RUNS + 1, () => measure(() => page.locator('#grpBtn').click(), 'true'));
  await page.locator('#grpBtn').click(); // origin
  await phase('filter keystroke (grouped)', RUNS * 2, (i) => (i % 2 ? key('Backspace', 'true') : key('1', 'true')));
  await phase('refresh, nothing changed (grouped)', RUNS, refresh);
  await page.locator('#grpBtn').click();
  await page.locator('#grpBtn').click(); // flat again
  if (problems.length) console.log('page errors:', problems);
}

try {
  await main();
} finally {
  for (const fn of cleanups) {
    try {
      await fn();
    } catch (e) {
      console.error(e);
    }
  }
}
