// Chat view drawing cost in Chromium (the built page, dist/web, served by the host stand-in):
//  - backlogs of 500, 5000 and 10000 events: busy time of the drawing, its growth, and the
//    longest main-thread task while the 10000-event backlog is drawn, as wall time (what a person
//    waits) and as the thread's own CPU time from a browser trace (what the page costs, which
//    other processes on a loaded machine do not stretch);
//  - streaming 2000 chunks into one agent bubble, one chunk per frame: cost per chunk at the
//    start and at the end, for the page's renderer and for the plain "draw the whole bubble
//    again at every chunk" renderer, in the same run.
// Prints figures; it is not a test.  node scripts/bench/chat-render.mjs [--before DIR]
// --before DIR: also draws the backlogs with the page built in DIR (app.js and styles.css of an
// earlier dist/web) and prints both, measured in the same run.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const { startHostDouble } = require('../../test/e2e/helpers/host-double.js');

const argv = process.argv.slice(2);
const beforeAt = argv.indexOf('--before');
const beforeDir = beforeAt >= 0 ? path.resolve(argv[beforeAt + 1] || '') : null;
if (beforeDir && !fs.existsSync(path.join(beforeDir, 'app.js'))) throw new Error('--before: no app.js in ' + beforeDir);

const host = await startHostDouble({});
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-bench-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1280, height: 900 },
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-sync'],
});

async function openPage(webDir) {
  const page = await context.newPage();
  if (webDir) {
    for (const name of ['app.js', 'styles.css']) {
      const body = fs.readFileSync(path.join(webDir, name));
      const type = name.endsWith('.js') ? 'text/javascript' : 'text/css';
      await page.route(
        (u) => u.pathname.endsWith('/' + name),
        (route) => route.fulfill({ status: 200, contentType: type, body }),
      );
    }
  }
  await page.goto(host.url);
  await page.waitForFunction(
    () =>
      window.QVN_CHAT &&
      document.getElementById('shell') &&
      !document.getElementById('shell').classList.contains('hidden'),
  );
  // Boot's own requests end first: a list arriving later would drop the made-up views.
  await page.waitForFunction(
    () => document.getElementById('wsdot').classList.contains('on') && QVN_UI.S.apiPending === 0,
  );
  return page;
}

// Top-level tasks of the page's main thread between two performance marks of a trace:
// the longest by wall time and by the thread's CPU time.
function traceLongest(events, from, to) {
  const mark = (name) => events.find((e) => e.name === name && String(e.cat).includes('user_timing'));
  const a = mark(from);
  const b = mark(to);
  if (!a || !b) return null;
  const tasks = events.filter(
    (e) =>
      e.ph === 'X' &&
      e.pid === a.pid &&
      e.tid === a.tid &&
      e.name === 'ThreadControllerImpl::RunTask' &&
      e.ts >= a.ts &&
      e.ts < b.ts,
  );
  // Nested task runs are counted once, in the task that holds them.
  tasks.sort((x, y) => x.ts - y.ts || y.dur - x.dur);
  let until = -1;
  let wall = 0;
  let cpu = 0;
  for (const t of tasks) {
    if (t.ts < until) continue;
    until = t.ts + t.dur;
    wall = Math.max(wall, t.dur / 1000);
    cpu = Math.max(cpu, (t.tdur || 0) / 1000);
  }
  return { wall, cpu };
}

async function backlogRuns(page) {
  await page.evaluate(() => {
    const NS = 'cognition.ai';
    // A realistic mix: each turn is a user message, a thought, streamed agent text, a tool call
    // with a diff and its completion with output, and now and then a plan.
    function events(n) {
      const out = [];
      for (let t = 0; out.length < n; t++) {
        const at = {
          [NS + '/timestamp']: new Date(Date.UTC(2026, 0, 1 + Math.floor(t / 50), 10, t % 60)).toISOString(),
        };
        out.push({
          sessionUpdate: 'user_message_chunk',
          content: { type: 'text', text: 'pedido ' + t + ': arreglá el test de **integración**' },
          _meta: Object.assign({ [NS + '/messageSubIndex']: 0 }, at),
        });
        out.push({
          sessionUpdate: 'agent_thought_chunk',
          content: { type: 'text', text: 'pienso en el paso ' + t },
          _meta: at,
        });
        for (let c = 0; c < 4; c++)
          out.push({
            sessionUpdate: 'agent_message_chunk',
            content: { type: 'text', text: 'parte ' + c + ' con `código` y texto\n' },
            _meta: at,
          });
        out.push({
          sessionUpdate: 'tool_call',
          toolCallId: 'c' + t,
          kind: 'edit',
          title: 'Editar src/a' + t + '.js',
          status: 'pending',
          content: [{ type: 'diff', path: 'src/a' + t + '.js', oldText: 'a\nb\nc\nd', newText: 'a\nB\nc\nd\ne' }],
          _meta: at,
        });
        out.push({
          sessionUpdate: 'tool_call_update',
          toolCallId: 'c' + t,
          status: 'completed',
          rawOutput: 'ok ' + t,
          _meta: at,
        });
        if (t % 5 === 0)
          out.push({
            sessionUpdate: 'plan',
            entries: [
              { content: 'paso ' + t, status: 'completed' },
              { content: 'siguiente', status: 'pending' },
            ],
            _meta: at,
          });
      }
      return out.slice(0, n);
    }
    // The session list drops views of sessions it does not list: these views are made up.
    QVN_UI.hooks.refresh = async () => {};
    const longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries())
        longTasks.push({ start: e.startTime, end: e.startTime + e.duration, duration: e.duration });
    }).observe({ type: 'longtask', buffered: false });

    // Busy time: the dispatch itself, every idle chunk and every frame drawing, plus the layout
    // of the result (read back at the end).
    let busy = 0;
    const timed = (fn) =>
      function (...a) {
        const t0 = performance.now();
        try {
          return fn.apply(this, a);
        } finally {
          busy += performance.now() - t0;
        }
      };
    const ric = window.requestIdleCallback;
    const raf = window.requestAnimationFrame;
    let longestChunk = 0;
    const S = QVN_CHAT.S;
    window.__bench = async (n, k) => {
      const id = 'bench~b' + n + '-' + k;
      const v = QVN_CHAT.mountView(id, true);
      const evs = events(n);
      busy = 0;
      longestChunk = 0;
      longTasks.length = 0;
      window.requestIdleCallback = (fn, o) =>
        ric((d) => {
          const t0 = performance.now();
          timed(fn)(d);
          longestChunk = Math.max(longestChunk, performance.now() - t0);
        }, o);
      window.requestAnimationFrame = (fn) => raf((ts) => timed(fn)(ts));
      // The mark ends the task that made the events: the drawing starts in a task of its own.
      performance.mark('bench-start-' + id);
      await new Promise((r) => setTimeout(r, 0));
      const t0 = performance.now();
      timed(() => QVN_CHAT.onWs({ type: 'backlog', sessionId: id, events: evs, pendingPerms: [] }))();
      for (let i = 0; i < 100000 && v.rendering; i++) await new Promise((r) => setTimeout(r, 5));
      await new Promise((r) => raf(() => setTimeout(r, 0)));
      const drawn = performance.now();
      timed(() => v.msgs.scrollHeight)();
      // The frame after the drawing shows its end: the view must still be at the bottom.
      await new Promise((r) => raf(() => setTimeout(r, 0)));
      performance.mark('bench-drawn-' + id);
      window.requestIdleCallback = ric;
      window.requestAnimationFrame = raf;
      // Tasks of the drawing itself: the ones that began before the last frame of the drawing.
      const during = longTasks.filter((e) => e.start >= t0 && e.start < drawn).map((e) => e.duration);
      const m = v.msgs;
      const r = {
        n,
        id,
        busy,
        wall: performance.now() - t0,
        longest: Math.max(0, ...during),
        longestChunk,
        bottom: m.scrollHeight - m.scrollTop - m.clientHeight,
        nodes: m.querySelectorAll('*').length,
        cards: m.querySelectorAll('.toolcard').length,
        registered: S.tabs.get(id) === v,
      };
      v.root.remove();
      S.tabs.delete(id);
      return r;
    };
  });
  const cdp = await context.newCDPSession(page);
  const out = [];
  for (let k = 0; k < 3; k++) {
    for (const n of [500, 5000, 10000]) {
      if (n !== 10000) {
        out.push(await page.evaluate(([a, b]) => window.__bench(a, b), [n, k]));
        continue;
      }
      const events = [];
      const onData = (e) => events.push(...e.value);
      cdp.on('Tracing.dataCollected', onData);
      const complete = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
      await cdp.send('Tracing.start', {
        traceConfig: { includedCategories: ['toplevel', 'blink.user_timing'] },
        transferMode: 'ReportEvents',
      });
      const r = await page.evaluate(([a, b]) => window.__bench(a, b), [n, k]);
      await cdp.send('Tracing.end');
      await complete;
      cdp.off('Tracing.dataCollected', onData);
      const t = traceLongest(events, 'bench-start-' + r.id, 'bench-drawn-' + r.id);
      r.traceWall = t ? t.wall : NaN;
      r.traceCpu = t ? t.cpu : NaN;
      out.push(r);
    }
  }
  await cdp.detach();
  // A run whose view was dropped before the end does not count.
  return out.filter((r) => r.registered);
}

const median = (a) => {
  const s = a.filter((x) => Number.isFinite(x)).sort((x, y) => x - y);
  if (!s.length) return NaN;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function printBacklog(label, backlog) {
  const of = (n, key) => backlog.filter((r) => r.n === n).map((r) => r[key]);
  const best = (n, key) => Math.min(...of(n, key));
  console.log(`backlog drawing, ${label} (best of 3 runs; busy = main-thread time spent drawing)`);
  for (const n of [500, 5000, 10000]) {
    console.log(
      `  ${String(n).padStart(5)} events: busy ${best(n, 'busy').toFixed(1)} ms, wall ${best(n, 'wall').toFixed(0)} ms, longest task ${best(n, 'longest').toFixed(0)} ms (worst run ${Math.max(...of(n, 'longest')).toFixed(0)} ms), longest drawing chunk ${best(n, 'longestChunk').toFixed(1)} ms, ends ${Math.max(...of(n, 'bottom')).toFixed(0)} px from the bottom`,
    );
  }
  console.log(`  5000 / 500 busy ratio: ${(best(5000, 'busy') / best(500, 'busy')).toFixed(2)} (limit 12)`);
  console.log(
    `  longest main-thread task while 10000 events are drawn: ${best(10000, 'longest').toFixed(0)} ms in the best run (limit 50; 0 = no task above 50 ms)`,
  );
  const w = of(10000, 'traceWall');
  const c = of(10000, 'traceCpu');
  console.log(
    `  same, from a browser trace of every task: wall ${w.map((x) => x.toFixed(0)).join(' / ')} ms (median ${median(w).toFixed(0)}), CPU of the page's thread ${c.map((x) => x.toFixed(1)).join(' / ')} ms (median ${median(c).toFixed(1)})`,
  );
  console.log(
    `  machine load while measuring: ${os
      .loadavg()
      .map((x) => x.toFixed(1))
      .join(' ')} on ${os.cpus().length} cores`,
  );
}

try {
  await context.addInitScript(() => localStorage.setItem('qvn_nodes', '[]'));
  const blank = context.pages()[0];
  if (beforeDir) {
    const p0 = await openPage(beforeDir);
    const before = await backlogRuns(p0);
    await p0.close();
    if (process.env.BENCH_RAW) console.log(before);
    printBacklog('before (' + beforeDir + ')', before);
  }
  const page = await openPage(null);
  if (blank) await blank.close();
  const backlog = await backlogRuns(page);
  if (process.env.BENCH_RAW) console.log(backlog);
  printBacklog(beforeDir ? 'after (dist/web)' : 'dist/web', backlog);

  // ---- streaming ----
  const stream = await page.evaluate(async () => {
    const N = 2000;
    const chunk = (i) => {
      let s = 'palabra ' + i + ' ';
      if (i % 7 === 0) s += '**dato ' + i + '** ';
      if (i % 11 === 0) s += '`x' + i + '` ';
      if (i % 40 === 39) s += '\n';
      if (i === 600) s += '\n```js\nconst a = 1;\n';
      if (i === 640) s += '\n```\n';
      return s;
    };
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const window_ = 100;
    const summary = (costs) => {
      const avg = (a) => a.reduce((x, y) => x + y, 0) / a.length;
      const start = avg(costs.slice(0, window_));
      const end = avg(costs.slice(-window_));
      return { start, end, ratio: end / start, total: costs.reduce((x, y) => x + y, 0) };
    };

    // The page's renderer: a chunk is dispatched and the next frame draws it; the dispatch, the
    // view's frame callback and the layout that scrolling asks for are timed.
    const id2 = 'bench~stream2';
    const v2 = QVN_CHAT.mountView(id2, true);
    const raf = window.requestAnimationFrame;
    let frameBusy = 0;
    window.requestAnimationFrame = (fn) =>
      raf((ts) => {
        const t0 = performance.now();
        try {
          fn(ts);
        } finally {
          frameBusy += performance.now() - t0;
        }
      });
    const mine = [];
    for (let i = 0; i < N; i++) {
      frameBusy = 0;
      const t0 = performance.now();
      QVN_CHAT.onWs({
        type: 'session_update',
        sessionId: id2,
        update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: chunk(i) } },
      });
      const d0 = performance.now() - t0;
      await frame();
      const t1 = performance.now();
      void v2.msgs.scrollHeight;
      mine.push(d0 + frameBusy + (performance.now() - t1));
    }
    window.requestAnimationFrame = raf;
    const mineTxt = v2.msgs.querySelector('.msg.agent .txt');
    const same = { h: mineTxt.scrollHeight, text: mineTxt.textContent };
    v2.root.remove();
    QVN_CHAT.S.tabs.delete(id2);

    // The plain renderer: the whole bubble from its buffer at every chunk.
    const id3 = 'bench~naive';
    const v3 = QVN_CHAT.mountView(id3, true);
    const b = QVN_UI.hooks.makeBubble(v3, 'agent', new Date());
    let buf = '';
    const naive = [];
    for (let i = 0; i < N; i++) {
      const t0 = performance.now();
      buf += chunk(i);
      b.txtEl.innerHTML = QVN_CHAT.mdRender(buf);
      void v3.msgs.scrollHeight;
      naive.push(performance.now() - t0);
      await frame();
    }
    const naiveSeen = { h: b.txtEl.scrollHeight, text: b.txtEl.textContent };
    v3.root.remove();
    QVN_CHAT.S.tabs.delete(id3);
    // What the user sees must be the same: the same text, laid out to the same height.
    const identical = same.text === naiveSeen.text && Math.abs(same.h - naiveSeen.h) < 0.5;
    return { mine: summary(mine), naive: summary(naive), identical, heights: [same.h, naiveSeen.h], chars: buf.length };
  });
  const f = (x) => x.toFixed(3);
  console.log(
    `streaming 2000 chunks into one bubble (${stream.chars} characters), one chunk per frame; cost per chunk, mean of the first and last 100`,
  );
  console.log(
    `  before (whole bubble drawn at every chunk): start ${f(stream.naive.start)} ms, end ${f(stream.naive.end)} ms, end/start ${stream.naive.ratio.toFixed(2)}, total ${stream.naive.total.toFixed(0)} ms`,
  );
  console.log(
    `  after  (open tail drawn once per frame):    start ${f(stream.mine.start)} ms, end ${f(stream.mine.end)} ms, end/start ${stream.mine.ratio.toFixed(2)} (limit 2), total ${stream.mine.total.toFixed(0)} ms`,
  );
  console.log(
    `  same text and height as drawing the whole text at once: ${stream.identical ? 'yes' : 'NO'} (${stream.heights.map((h) => h.toFixed(1)).join(' / ')} px)`,
  );
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  await host.stop();
}
