// Chat view drawing cost in Chromium (the built page, dist/web, served by the host stand-in):
//  - backlogs of 500, 5000 and 10000 events: busy time of the drawing, its growth, and the
//    longest main-thread task while the 10000-event backlog is drawn;
//  - streaming 2000 chunks into one agent bubble, one chunk per frame: cost per chunk at the
//    start and at the end, for the page's renderer and for the plain "draw the whole bubble
//    again at every chunk" renderer, in the same run.
// Prints figures; it is not a test.  node scripts/bench/chat-render.mjs
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const { startHostDouble } = require('../../test/e2e/helpers/host-double.js');

const host = await startHostDouble({});
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-bench-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1280, height: 900 },
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-sync'],
});
try {
  await context.addInitScript(() => localStorage.setItem('qvn_nodes', '[]'));
  const page = context.pages()[0] || (await context.newPage());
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

  // ---- backlogs ----
  const backlog = await page.evaluate(async () => {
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
    window.requestIdleCallback = (fn, o) =>
      ric((d) => {
        const t0 = performance.now();
        timed(fn)(d);
        longestChunk = Math.max(longestChunk, performance.now() - t0);
      }, o);
    window.requestAnimationFrame = (fn) => raf((ts) => timed(fn)(ts));

    const S = QVN_CHAT.S;
    const run = async (n, k) => {
      const id = 'bench~b' + n + '-' + k;
      const v = QVN_CHAT.mountView(id, true);
      const evs = events(n);
      busy = 0;
      longestChunk = 0;
      longTasks.length = 0;
      const t0 = performance.now();
      timed(() => QVN_CHAT.onWs({ type: 'backlog', sessionId: id, events: evs, pendingPerms: [] }))();
      for (let i = 0; i < 100000 && v.rendering; i++) await new Promise((r) => setTimeout(r, 5));
      await new Promise((r) => raf(() => setTimeout(r, 0)));
      const drawn = performance.now();
      timed(() => v.msgs.scrollHeight)();
      // Tasks of the drawing itself: the ones that began before the last frame of the drawing.
      const during = longTasks.filter((e) => e.start >= t0 && e.start < drawn).map((e) => e.duration);
      const r = {
        n,
        busy,
        wall: performance.now() - t0,
        longest: Math.max(0, ...during),
        longestChunk,
        nodes: v.msgs.querySelectorAll('*').length,
        cards: v.msgs.querySelectorAll('.toolcard').length,
        registered: S.tabs.get(id) === v,
      };
      v.root.remove();
      S.tabs.delete(id);
      return r;
    };
    const out = [];
    for (let k = 0; k < 3; k++) for (const n of [500, 5000, 10000]) out.push(await run(n, k));
    window.requestIdleCallback = ric;
    window.requestAnimationFrame = raf;
    return out;
  });

  if (process.env.BENCH_RAW) console.log(backlog);
  // A run whose view was dropped before the end does not count.
  for (let i = backlog.length - 1; i >= 0; i--) if (!backlog[i].registered) backlog.splice(i, 1);
  const best = (n, key) => Math.min(...backlog.filter((r) => r.n === n).map((r) => r[key]));
  console.log('backlog drawing (best of 3 runs; busy = main-thread time spent drawing)');
  for (const n of [500, 5000, 10000]) {
    const runs = backlog.filter((r) => r.n === n);
    console.log(
      `  ${String(n).padStart(5)} events: busy ${best(n, 'busy').toFixed(1)} ms, wall ${best(n, 'wall').toFixed(0)} ms, longest task ${Math.min(...runs.map((r) => r.longest)).toFixed(0)} ms (worst run ${Math.max(...runs.map((r) => r.longest)).toFixed(0)} ms), longest drawing chunk ${Math.min(...runs.map((r) => r.longestChunk)).toFixed(1)} ms`,
    );
  }
  console.log(`  5000 / 500 busy ratio: ${(best(5000, 'busy') / best(500, 'busy')).toFixed(2)} (limit 12)`);
  console.log(
    `  longest main-thread task while 10000 events are drawn: ${Math.min(...backlog.filter((r) => r.n === 10000).map((r) => r.longest)).toFixed(0)} ms in the best run (limit 50; 0 = no task above 50 ms)`,
  );
  console.log(
    `  machine load while measuring: ${os
      .loadavg()
      .map((x) => x.toFixed(1))
      .join(' ')} on ${os.cpus().length} cores`,
  );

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
