'use strict';
// Chat views in the host's page against a real node agent running the scripted agent: a whole
// turn, tool groups, previews and promotion, views kept across a reload, and the stream rules
// that need exact messages (echo reuse, sub-indexes, backlogs in chunks, turn-end line, retry
// banner) fed to the page's dispatch directly.
const test = require('node:test');
const assert = require('node:assert/strict');
const { chatPage, newSession, prompt, waitState, until } = require('./helpers/chat-kit.js');

const NS = 'cognition.ai';

test('a full turn: user and agent text, thought, tool call with diff, plan and permission', async (t) => {
  const { page, problems } = await chatPage(t);
  const id = await newSession(page);
  await page.evaluate((sid) => {
    window.__banner = [];
    const orig = QVN_UI.hooks.renderPermBanner;
    QVN_UI.hooks.renderPermBanner = (v) => {
      window.__banner.push(v.id);
      return orig(v);
    };
    QVN_UI.hooks.openSess(sid);
  }, id);
  await until(page, (sid) => window.__sent.some((m) => m.type === 'subscribe' && m.sessionId === sid), id);
  const view = page.locator(`.chatview.active[data-sid="${id}"]`);
  await view.waitFor();
  assert.equal(
    await page.locator('#viewTitle').textContent(),
    await page.evaluate((sid) => QVN_UI.S.sessions.find((s) => s.id === sid).title || sid, id),
  );

  await prompt(page, id, 'hola **mundo**');
  await waitState(page, id, 'idle');
  await view.locator('.msg.user', { hasText: 'hola **mundo**' }).waitFor();
  await view.locator('.msg.agent').first().waitFor();
  await view.locator('details.thought summary', { hasText: 'pensamiento' }).waitFor();
  assert.equal(
    await view
      .locator('details.thought')
      .first()
      .evaluate((d) => d.open),
    false,
    'thoughts start closed',
  );
  const card = view.locator('.toolcard').first();
  await card.waitFor();
  assert.equal(await card.getAttribute('data-status'), 'completed');
  assert.equal(await card.locator('.tc-ico').textContent(), '✏️');
  assert.equal(await card.locator('.tc-body').isVisible(), false, 'cards start closed');
  await card.locator('.tc-head').click();
  await card.locator('.tc-body .tc-diff .diffbox').waitFor();
  assert.ok((await card.locator('.diffbox .dadd').count()) >= 1);
  const plan = view.locator('.plan');
  await plan.locator('.plan-title', { hasText: 'plan' }).waitFor();
  assert.ok((await plan.locator('li').count()) >= 1);
  assert.equal(await plan.count(), 1);
  assert.equal(await view.locator('.turnsep').count(), 0, 'the first message of a view needs no turn separator');
  assert.equal(await view.locator('.msgs > .mblock:first-child > :first-child').getAttribute('class'), 'daysep');
  assert.equal(await page.locator('#sessState').textContent(), 'idle');
  // Mode and model selects come from the details.
  await until(
    page,
    () =>
      document.getElementById('modeSel').options.length > 0 &&
      !document.getElementById('modeSel').classList.contains('hidden'),
  );

  // A permission: the page records it and hands the view to the banner.
  await prompt(page, id, 'permiso');
  await waitState(page, id, 'waiting_permission');
  await until(
    page,
    (sid) => Array.from(QVN_UI.S.perms.values()).some((p) => p.sessionId === sid) && window.__banner.includes(sid),
    id,
  );
  assert.equal(await page.locator('#sessState').textContent(), 'waiting_permission');
  const rid = await page.evaluate(() => Array.from(QVN_UI.S.perms.keys())[0]);
  await page.evaluate(
    (r) =>
      QVN_UI.api('/permissions/' + encodeURIComponent(r), {
        method: 'POST',
        body: { outcome: { outcome: 'selected', optionId: 'allow' } },
      }),
    rid,
  );
  await waitState(page, id, 'idle');
  await until(page, () => QVN_UI.S.perms.size === 0);
  await view.locator('.msg.agent', { hasText: 'permiso: allow' }).waitFor();
  assert.equal(await view.locator('.turnsep').count(), 1, 'the second user message follows a turn separator');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(problems, []);
});

test('six tool calls make a group with a header that collapses; a seventh arrives hidden', async (t) => {
  const { page, problems } = await chatPage(t);
  const id = await newSession(page);
  await page.evaluate((sid) => QVN_UI.hooks.openSess(sid), id);
  const view = page.locator(`.chatview.active[data-sid="${id}"]`);
  await view.waitFor();
  await prompt(page, id, 'tools 7');
  await waitState(page, id, 'idle');
  const group = view.locator('.toolgroup');
  await until(page, () => document.querySelectorAll('.chatview.active .toolgroup .toolcard').length === 7);
  assert.equal(await group.count(), 1);
  const head = group.locator('.tg-head');
  assert.equal(await head.textContent(), '▸ 7 tools (7 listas) — click para expandir');
  assert.equal(await group.getAttribute('class'), 'toolgroup collapsed');
  assert.equal(await group.locator('.toolcard:visible').count(), 0);
  await head.click();
  assert.equal(await head.textContent(), '▾ 7 tools — click para colapsar');
  assert.equal(await group.locator('.toolcard:visible').count(), 7);
  assert.equal(await group.locator('.toolcard .tc-ico').first().textContent(), '⚙️');
  await group.locator('.toolcard').first().locator('.tc-head').click();
  await group.locator('.toolcard').first().locator('pre.cmd').waitFor();
  await group.locator('.toolcard').first().locator('.tc-out').waitFor();
  await head.click();
  assert.equal(await group.locator('.toolcard:visible').count(), 0);
  assert.deepEqual(problems, []);
});

/** A live, empty view of a fresh session whose first backlog has been drawn. */
async function quietView(page) {
  const id = await newSession(page);
  await page.evaluate((sid) => QVN_UI.hooks.openSess(sid), id);
  await until(
    page,
    (sid) => {
      const v = QVN_CHAT.S.tabs.get(sid);
      return v && !v.loading && !v.rendering;
    },
    id,
  );
  return id;
}

const upd = (sid, update) => ({ type: 'session_update', sessionId: sid, update });
const text = (kind, t, meta) =>
  Object.assign({ sessionUpdate: kind, content: { type: 'text', text: t } }, meta ? { _meta: meta } : {});

test('stream rules: echo reuse, sub-indexes, unknown tool updates, fences, clamping', async (t) => {
  const { page, problems } = await chatPage(t);
  const id = await quietView(page);
  const sel = `.chatview[data-sid="${id}"] .msgs`;
  const run = (fn, arg) => page.evaluate(fn, arg);

  // The page echoes a message; the agent's copy reuses the bubble, its images and its time.
  const stamp = '2024-03-05T10:20:00Z';
  const got = await run(
    ([sid, m1, m2, m3]) => {
      const v = QVN_CHAT.S.tabs.get(sid);
      const b = QVN_UI.hooks.makeBubble(v, 'user', new Date());
      b.el.dataset.echo = '1';
      b.txtEl.textContent = 'eco';
      const strip = document.createElement('div');
      strip.className = 'att-echo';
      b.txtEl.append(strip);
      v.lastEcho = { el: b.el, txtEl: b.txtEl, timeEl: b.timeEl, echoImgs: strip };
      QVN_UI.hooks.closeBlock(v);
      for (const m of [m1, m2, m3]) QVN_CHAT.onWs(m);
      const users = v.msgs.querySelectorAll('.msg.user');
      const d = new Date('2024-03-05T10:20:00Z');
      const p = (n) => String(n).padStart(2, '0');
      return {
        users: Array.from(users).map((u) => u.querySelector('.txt').textContent),
        echoKept: users[0].dataset.echo === '1' && !!users[0].querySelector('.txt > .att-echo'),
        time: users[0].querySelector('.time').title,
        want:
          p(d.getDate()) +
          '/' +
          p(d.getMonth() + 1) +
          '/' +
          d.getFullYear() +
          ' ' +
          p(d.getHours()) +
          ':' +
          p(d.getMinutes()),
        kinds: Array.from(v.msgs.querySelectorAll(':scope > .mblock > *')).map((c) => c.className),
      };
    },
    [
      id,
      upd(id, text('user_message_chunk', 'eco', { [NS + '/timestamp']: stamp, [NS + '/messageSubIndex']: 0 })),
      upd(id, text('user_message_chunk', ' más')), // no sub-index: continues the open bubble
      upd(id, text('user_message_chunk', 'otro', { [NS + '/messageSubIndex']: 0 })), // sub-index 0: a new one
    ],
  );
  assert.deepEqual(got.users, ['eco más', 'otro']);
  assert.ok(got.echoKept, 'the echo keeps its marker and image strip');
  assert.equal(got.time, got.want, 'the agent time wins');
  assert.deepEqual(got.kinds.slice(-3), ['msg user', 'turnsep', 'msg user']);

  // A tool update for an id never seen makes a card "tool" with its status; its title never changes.
  await run(
    ([sid]) => {
      QVN_CHAT.onWs({
        type: 'session_update',
        sessionId: sid,
        update: { sessionUpdate: 'tool_call_update', toolCallId: 'zz', status: 'in_progress' },
      });
      QVN_CHAT.onWs({
        type: 'session_update',
        sessionId: sid,
        update: {
          sessionUpdate: 'tool_call_update',
          toolCallId: 'zz',
          title: 'otro título',
          status: 'failed',
          rawOutput: { code: 2 },
        },
      });
    },
    [id],
  );
  const card = page.locator(sel + ' .toolcard').last();
  assert.equal(await card.locator('.tc-title').textContent(), 'tool');
  assert.equal(await card.getAttribute('data-status'), 'failed');
  assert.equal(await card.locator('.tc-status').textContent(), 'failed');
  assert.equal(await card.locator('.tc-out').textContent(), '{\n  "code": 2\n}');

  // An unclosed fence shows the code so far in a copy box; the closing chunk makes one closed block.
  await run(([_sid, a]) => QVN_CHAT.onWs(a), [id, upd(id, text('agent_message_chunk', 'mirá:\n```sh\nls -la\n'))]);
  const agent = page.locator(sel + ' .msg.agent').last();
  await agent.locator('.copybox pre.mdcode code', { hasText: 'ls -la' }).waitFor();
  await run(([_sid, a]) => QVN_CHAT.onWs(a), [id, upd(id, text('agent_message_chunk', '```\nlisto'))]);
  await agent.locator('.txt', { hasText: 'listo' }).waitFor();
  assert.equal(await agent.locator('pre.mdcode').count(), 1);
  assert.equal(await agent.locator('pre.mdcode code').textContent(), 'ls -la');

  // Clamping: a tall 1000-character message is clamped, an 899-character one never.
  await run(
    ([sid, long, short]) => {
      QVN_CHAT.onWs(long);
      QVN_CHAT.onWs({ type: 'session_update', sessionId: sid, update: { sessionUpdate: 'plan', entries: [] } });
      QVN_CHAT.onWs(short);
      QVN_CHAT.onWs({ type: 'session_update', sessionId: sid, update: { sessionUpdate: 'plan', entries: [] } });
    },
    [
      id,
      upd(id, text('agent_message_chunk', 'línea\n'.repeat(166) + 'fin.')),
      upd(id, text('agent_message_chunk', 'x\n'.repeat(449) + 'y')),
    ],
  );
  const bubbles = page.locator(sel + ' .msg.agent');
  const n = await bubbles.count();
  assert.equal(await bubbles.nth(n - 2).getAttribute('class'), 'msg agent clamped');
  assert.equal(await bubbles.nth(n - 1).getAttribute('class'), 'msg agent');
  await bubbles
    .nth(n - 2)
    .locator('.more')
    .click();
  assert.equal(await bubbles.nth(n - 2).getAttribute('class'), 'msg agent');
  assert.equal(await bubbles.nth(n - 2).getAttribute('data-expanded'), '1');

  // Copying: the flash shows once however fast the clicks; without the clipboard interface the
  // document's copy command is used.
  const copied = await run(async (sid) => {
    const v = QVN_CHAT.S.tabs.get(sid);
    const btn = v.msgs.querySelector('.copybox .copybtn');
    const writes = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (tx) => writes.push(tx) },
    });
    btn.click();
    btn.click();
    await new Promise((r) => setTimeout(r, 50));
    const during = [btn.textContent, btn.className];
    await new Promise((r) => setTimeout(r, 1200));
    const after = [btn.textContent, btn.className];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: undefined });
    const cmds = [];
    const real = document.execCommand.bind(document);
    document.execCommand = (c) => {
      cmds.push([c, document.activeElement && document.activeElement.value]);
      return true;
    };
    const bubble = v.msgs.querySelector('.msg.agent');
    bubble.querySelector('.msgcopy').click();
    await new Promise((r) => setTimeout(r, 50));
    document.execCommand = real;
    return { writes, during, after, cmds, flash: bubble.querySelector('.msgcopy').textContent };
  }, id);
  assert.deepEqual(copied.writes, ['{\n  "code": 2\n}', '{\n  "code": 2\n}'], 'the output block copies its full text');
  assert.deepEqual(copied.during, ['copiado', 'copybtn ok']);
  assert.deepEqual(copied.after, ['copiar', 'copybtn']);
  assert.equal(copied.cmds.length, 1);
  assert.equal(copied.cmds[0][0], 'copy');
  assert.equal(copied.flash, 'copiado');

  // Overlapping details requests of one session share one request.
  assert.equal(await run((sid) => QVN_CHAT.fetchDetails(sid) === QVN_CHAT.fetchDetails(sid), id), true);

  // A preview ignores backlogs; a permission wait turns it into a live, active view.
  const other = await newSession(page);
  await run((sid) => QVN_UI.hooks.openPreview(sid), other);
  const pv = page.locator(`.chatview.active[data-sid="${other}"]`);
  await pv.locator('.pv-empty .pv-empty-t', { hasText: 'esta sesión no tiene historial' }).waitFor();
  await run(
    ([_sid, m]) => QVN_CHAT.onWs(m),
    [other, { type: 'backlog', sessionId: other, events: [text('agent_message_chunk', 'no va')], pendingPerms: [] }],
  );
  assert.equal(await pv.locator('.msg').count(), 0);
  await run(
    (sid) =>
      QVN_UI.hooks.activate(null) ||
      QVN_CHAT.onWs({ type: 'session_state', sessionId: sid, state: 'waiting_permission' }),
    other,
  );
  await until(
    page,
    (sid) =>
      QVN_CHAT.S.active === sid &&
      QVN_CHAT.S.tabs.get(sid).live &&
      window.__sent.some((m) => m.type === 'subscribe' && m.sessionId === sid),
    other,
  );
  assert.equal(await pv.locator('.pv-empty').count(), 0, 'promotion empties the preview');
  assert.deepEqual(problems, []);
});

test('a tool result sent both as text content and as raw output is shown once', async (t) => {
  const { page, problems } = await chatPage(t);
  const id = await quietView(page);
  const content = (txt) => [{ type: 'content', content: { type: 'text', text: txt } }];
  // Each case: the card's updates in order, then the texts of its content and output blocks.
  const cases = [
    ['one update with both', [{ status: 'completed', content: content('ok\n'), rawOutput: 'ok\n' }], [], ['ok\n']],
    [
      'content first, the same output later',
      [
        { status: 'in_progress', content: content('hecho') },
        { status: 'completed', rawOutput: 'hecho\n' },
      ],
      [],
      ['hecho\n'],
    ],
    [
      'output first, the same content later',
      [
        { status: 'in_progress', rawOutput: 'listo' },
        { status: 'completed', content: content('listo') },
      ],
      [],
      ['listo'],
    ],
    ['different texts', [{ content: content('resumen'), rawOutput: 'salida entera' }], ['resumen'], ['salida entera']],
    ['an object output', [{ content: content('x'), rawOutput: { code: 0 } }], ['x'], ['{\n  "code": 0\n}']],
    [
      'the output changes away from the content',
      [{ content: content('igual'), rawOutput: 'igual' }, { rawOutput: 'otra' }, { content: content('igual') }],
      ['igual'],
      ['otra'],
    ],
  ];
  const got = await page.evaluate(
    ([sid, list]) =>
      list.map(([, updates], n) => {
        const toolCallId = 'dup' + n;
        QVN_CHAT.onWs({
          type: 'session_update',
          sessionId: sid,
          update: { sessionUpdate: 'tool_call', toolCallId, title: 'bash', kind: 'execute', status: 'pending' },
        });
        for (const u of updates) {
          const update = Object.assign({ sessionUpdate: 'tool_call_update', toolCallId }, u);
          QVN_CHAT.onWs({ type: 'session_update', sessionId: sid, update });
        }
        const card = Array.from(QVN_CHAT.S.tabs.get(sid).msgs.querySelectorAll('.toolcard')).pop();
        const texts = (cls) => Array.from(card.querySelectorAll('.tc-body ' + cls), (e) => e.textContent);
        const body = card.querySelector('.tc-body');
        return { content: texts('.tc-content'), out: texts('.tc-out'), last: body.lastElementChild.className };
      }),
    [id, cases],
  );
  cases.forEach(([what, , contentWant, outWant], i) => {
    assert.deepEqual(got[i].content, contentWant, what + ': content blocks');
    assert.deepEqual(got[i].out, outWant, what + ': output blocks');
    assert.equal(got[i].last, 'copybox', what + ': the output stays last');
  });
  assert.deepEqual(problems, []);
});

test('backlogs in chunks, the turn-end line and the retry banner rule', async (t) => {
  const { page, problems } = await chatPage(t);
  const id = await quietView(page);

  // 801 events are drawn in 9 chunks of at most 100; a reset in the middle stops the rest.
  const chunks = await page.evaluate(async (sid) => {
    const v = QVN_CHAT.S.tabs.get(sid);
    const real = window.requestIdleCallback;
    let calls = 0;
    let resetAt = 0;
    let completed = 0;
    const origBanner = QVN_UI.hooks.renderPermBanner;
    QVN_UI.hooks.renderPermBanner = (view) => {
      if (view === v && !v.rendering) completed++;
      return origBanner(view);
    };
    const events = Array.from({ length: 801 }, (_, i) => ({
      sessionUpdate: 'tool_call',
      toolCallId: 't' + i,
      title: 'uno ' + i,
      status: 'completed',
    }));
    const run = (withReset) =>
      new Promise((resolve) => {
        calls = 0;
        window.requestIdleCallback = (fn, o) => {
          calls++;
          if (withReset && calls === 4) {
            QVN_CHAT.resetTv(v);
            resetAt = v.msgs.querySelectorAll('.toolcard').length;
            setTimeout(resolve, 300);
          }
          return real(() => {
            fn();
            if (!v.rendering && !withReset) resolve();
          }, o);
        };
        completed = 0;
        QVN_CHAT.onWs({ type: 'backlog', sessionId: sid, events, pendingPerms: [] });
      });
    await run(false);
    const full = { calls, cards: v.msgs.querySelectorAll('.toolcard').length, loading: v.loading, done: completed };
    await run(true);
    const cut = { calls, cards: v.msgs.querySelectorAll('.toolcard').length, resetAt, done: completed };
    window.requestIdleCallback = real;
    QVN_UI.hooks.renderPermBanner = origBanner;
    return { full, cut };
  }, id);
  assert.deepEqual(chunks.full, { calls: 9, cards: 801, loading: false, done: 1 });
  assert.equal(chunks.cut.resetAt, 0);
  assert.equal(chunks.cut.cards, 0, 'nothing is drawn after the reset');
  assert.equal(chunks.cut.calls, 4);
  assert.equal(chunks.cut.done, 0, 'the completion never runs');

  // Turn-end line: only after more than 10 s of a turn that produced content (injected clock).
  const lines = await page.evaluate((sid) => {
    const v = QVN_CHAT.S.tabs.get(sid);
    const rec = QVN_CHAT.S.sessions.find((s) => s.id === sid);
    let now = Date.UTC(2026, 0, 1, 12, 0, 0);
    const saved = QVN_CHAT.clock.now;
    QVN_CHAT.clock.now = () => now;
    const turn = (ms, content) => {
      rec.state = 'idle';
      QVN_CHAT.onWs({ type: 'session_state', sessionId: sid, state: 'running' });
      if (content)
        QVN_CHAT.onWs({
          type: 'session_update',
          sessionId: sid,
          update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'ok' } },
        });
      now += ms;
      QVN_CHAT.onWs({ type: 'session_state', sessionId: sid, state: 'idle' });
      return v.msgs.querySelectorAll('.turnend').length;
    };
    const out = [turn(9000, true), turn(11000, false), turn(11000, true)];
    QVN_CHAT.clock.now = saved;
    return { out, text: v.msgs.querySelector('.turnend') && v.msgs.querySelector('.turnend').textContent };
  }, id);
  assert.deepEqual(lines.out, [0, 0, 1]);
  assert.match(lines.text, /^turno completado \d\d:\d\d$/);

  // session_error: a retry banner only while the turn may still be the prompt's.
  const banners = await page.evaluate((sid) => {
    const v = QVN_CHAT.S.tabs.get(sid);
    const rec = QVN_CHAT.S.sessions.find((s) => s.id === sid);
    const shown = [];
    const orig = QVN_UI.hooks.showSendFail;
    QVN_UI.hooks.showSendFail = (view, msg) => shown.push(msg);
    const now = QVN_CHAT.clock.now();
    const cases = [
      [null, 0, 'idle'],
      ['hola', now - 180000, 'idle'],
      ['hola', now - 180000, 'running'],
      ['hola', now - 60000, 'idle'],
    ];
    const out = [];
    for (const [p, at, st] of cases) {
      shown.length = 0;
      v.lastPrompt = p;
      v.lastPromptAt = at;
      rec.state = st;
      QVN_CHAT.onWs({ type: 'session_error', sessionId: sid, error: 'se cayó' });
      out.push(shown.slice());
    }
    QVN_CHAT.onWs({ type: 'session_error', sessionId: sid });
    QVN_UI.hooks.showSendFail = orig;
    rec.state = 'idle';
    return { out, errors: QVN_CHAT.S.recentErrors.map((e) => e.msg) };
  }, id);
  assert.deepEqual(banners.out, [[], [], ['se cayó'], ['se cayó']]);
  assert.equal(banners.errors.at(-1), 'error de sesión');
  await page.locator('#toasts .toast', { hasText: 'se cayó' }).first().waitFor();
  assert.deepEqual(problems, []);
});

test('previews: opened from history without subscribing, promoted on re-open, restored after a reload', async (t) => {
  const { page, problems } = await chatPage(t);
  const live = await quietView(page);
  const old = await quietView(page);
  await prompt(page, old, 'say "mensaje viejo"');
  await waitState(page, old, 'idle');
  await page.evaluate((sid) => QVN_UI.hooks.unloadSession(sid), old);
  await waitState(page, old, 'offline');

  await page.evaluate(() => (window.__sent.length = 0));
  await page.evaluate((sid) => QVN_UI.hooks.openPreview(sid), old);
  const pv = page.locator(`.chatview.active[data-sid="${old}"]`);
  await pv.locator('.msg.agent', { hasText: 'mensaje viejo' }).waitFor();
  await pv.locator('.msg.user', { hasText: 'mensaje viejo' }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__sent), [], 'a preview subscribes nothing');
  assert.equal(await page.locator('#sessState').textContent(), 'vista previa');
  assert.equal(await page.locator('#sessState').getAttribute('class'), 'badge preview');
  assert.equal(await pv.locator('.barwrap').isVisible(), false);
  assert.equal(await pv.locator('.pvcta .pvhint').textContent(), 'la sesión está cerrada — reabrila para continuar');
  assert.equal(await pv.locator('.pvcta .pvbtn').textContent(), '▶ re-abrir sesión');

  // Views survive a reload: the live one subscribes again, the preview reads its history again.
  await page.evaluate((sid) => QVN_UI.hooks.activate(sid), live);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('qvn_tabs')));
  assert.deepEqual(stored, {
    order: [
      { id: live, live: true },
      { id: old, live: false },
    ],
    active: live,
  });
  await page.reload();
  await until(
    page,
    ([a, b]) =>
      window.QVN_CHAT && QVN_CHAT.S.tabs.size === 2 && QVN_CHAT.S.tabs.get(a).live && !QVN_CHAT.S.tabs.get(b).live,
    [live, old],
  );
  await until(page, (a) => window.__sent.some((m) => m.type === 'subscribe' && m.sessionId === a), live);
  assert.equal(await page.evaluate((b) => window.__sent.some((m) => m.sessionId === b), old), false);
  assert.deepEqual(await page.evaluate(() => QVN_CHAT.S.tabOrder), [live, old]);
  assert.equal(await page.evaluate(() => QVN_CHAT.S.active), live);
  await page.locator(`.chatview.active[data-sid="${live}"]`).waitFor();
  await page
    .locator(`.chatview[data-sid="${old}"] .msg.agent`, { hasText: 'mensaje viejo' })
    .waitFor({ state: 'attached' });

  // Re-opening the preview subscribes it and empties it before its backlog comes.
  await page.evaluate((sid) => QVN_UI.hooks.activate(sid), old);
  const again = page.locator(`.chatview.active[data-sid="${old}"]`);
  await again.locator('.pvcta .pvbtn').click();
  await until(page, (sid) => window.__sent.some((m) => m.type === 'subscribe' && m.sessionId === sid), old);
  assert.equal(await page.evaluate((sid) => QVN_CHAT.S.tabs.get(sid).live, old), true);
  assert.equal(await again.locator('.barwrap').isVisible(), true);
  assert.equal(await again.locator('.pvcta').isVisible(), false);
  await until(page, (_sid) => JSON.parse(localStorage.getItem('qvn_tabs')).order.every((e) => e.live), old);
  assert.notEqual(await page.locator('#sessState').textContent(), 'vista previa');
  assert.deepEqual(problems, []);
});

const HOSTILE = [
  '<script>window.__pwned = 1</script>',
  '<img src=x onerror="window.__pwned = 2">',
  '"><svg onload="window.__pwned = 3">',
  'javascript:window.__pwned = 4',
  '[clic](javascript:window.__pwned = 5) <a href="javascript:window.__pwned = 5">a</a>',
  'data:text/html,<script>parent.__pwned = 6</script>',
  '</div></div></div><div class="msg user">falso',
  '```\n</code></pre><img src=x onerror="window.__pwned = 7">\n```',
  '`<b onmouseover="window.__pwned = 8">x</b>` **<i>negrita</i>**',
  '**<iframe src="javascript:window.__pwned = 9"></iframe>**',
  '\u00000\u0000<img src=x onerror="window.__pwned = 10">',
  '<style>.msgs{display:none!important}</style>',
  '```<img src=x onerror="window.__pwned = 11">\nsin cerrar <svg/onload=window.__pwned=12>',
];

test('hostile text in every field stays text and does not disturb later messages', async (t) => {
  const { page, problems } = await chatPage(t);
  const id = await quietView(page);
  const result = await page.evaluate(
    async ([sid, payloads]) => {
      const v = QVN_CHAT.S.tabs.get(sid);
      const send = (update) => QVN_CHAT.onWs({ type: 'session_update', sessionId: sid, update });
      let n = 0;
      for (const h of payloads) {
        n++;
        send({
          sessionUpdate: 'user_message_chunk',
          content: { type: 'text', text: h },
          _meta: { 'cognition.ai/messageSubIndex': 0 },
        });
        send({ sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: h } });
        send({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: h } });
        send({
          sessionUpdate: 'tool_call',
          toolCallId: 'h' + n,
          title: h,
          kind: h,
          status: h,
          rawInput: { command: h },
          content: [
            { type: 'diff', path: h, oldText: h + '\n' + h, newText: h },
            { type: 'content', content: { type: 'text', text: h } },
          ],
        });
        send({
          sessionUpdate: 'tool_call_update',
          toolCallId: 'h' + n,
          status: 'completed',
          rawOutput: h,
          content: [{ type: 'diff', diff: { path: h, patch: '--- a\n+++ b\n+' + h + '\n-' + h } }],
        });
        send({
          sessionUpdate: 'tool_call_update',
          toolCallId: 'new' + n,
          title: h,
          kind: h,
          status: h,
          rawOutput: { text: h },
          content: [{ type: 'content', content: { type: 'resource', resource: { uri: h } } }],
        });
        send({
          sessionUpdate: 'plan',
          entries: [
            { content: h, status: h },
            { content: h, status: 'completed' },
          ],
        });
        send({ sessionUpdate: 'available_commands_update', availableCommands: [{ name: h, description: h }] });
        send({ sessionUpdate: 'current_mode_update', currentModeId: h });
        QVN_CHAT.renderPreviewEvent(v, { kind: 'tool', text: h, ts: h });
        QVN_CHAT.renderPreviewEvent(v, { kind: 'agent', text: h });
        QVN_CHAT.renderPreviewEvent(v, { kind: 'user', text: h });
        QVN_CHAT.onWs({ type: 'session_error', sessionId: sid, error: h });
      }
      send({
        sessionUpdate: 'user_message_chunk',
        content: { type: 'text', text: 'después' },
        _meta: { 'cognition.ai/messageSubIndex': 0 },
      });
      send({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'respuesta **final**' } });
      for (const c of v.msgs.querySelectorAll('.toolcard')) c.classList.add('open');
      for (const d of v.msgs.querySelectorAll('details')) d.open = true;
      await new Promise((r) => setTimeout(r, 600));
      const all = Array.from(document.querySelectorAll('.chatview .msgs *, #toasts *, #err *'));
      const allowed = new Set([
        'DIV',
        'SPAN',
        'BUTTON',
        'PRE',
        'CODE',
        'STRONG',
        'BR',
        'DETAILS',
        'SUMMARY',
        'UL',
        'LI',
      ]);
      const msgs = v.msgs;
      const items = Array.from(msgs.querySelectorAll(':scope > .mblock > *'));
      const last = items[items.length - 1];
      return {
        pwned: window.__pwned,
        tags: Array.from(new Set(all.map((e) => e.tagName).filter((tg) => !allowed.has(tg)))),
        attrs: Array.from(
          new Set(all.flatMap((e) => e.getAttributeNames()).filter((a) => /^on|^(href|src|style|srcdoc)$/i.test(a))),
        ),
        users: items.filter((e) => e.matches('.msg.user')).length,
        strayUsers: msgs.querySelectorAll('.msg.user').length,
        lastClass: last.className,
        lastHtml: last.querySelector('.txt').innerHTML,
        lastParent:
          last === msgs.lastElementChild.lastElementChild &&
          Array.from(msgs.children).every((c) => c.className.startsWith('mblock')),
        visible: getComputedStyle(msgs).display !== 'none' && last.getBoundingClientRect().height > 0,
        directKinds: Array.from(new Set(items.map((c) => c.className.split(' ')[0]))).sort(),
      };
    },
    [id, HOSTILE],
  );
  assert.equal(result.pwned, undefined);
  assert.deepEqual(result.tags, []);
  assert.deepEqual(result.attrs, []);
  assert.equal(result.users, HOSTILE.length * 2 + 1);
  assert.equal(result.strayUsers, result.users, 'no bubble is forged inside another');
  assert.equal(result.lastClass, 'msg agent');
  assert.equal(result.lastHtml, 'respuesta <strong>final</strong>');
  assert.ok(result.lastParent && result.visible);
  assert.deepEqual(result.directKinds, ['daysep', 'msg', 'plan', 'pvtool', 'thought', 'toolgroup', 'turnsep']);
  assert.deepEqual(problems, []);
});

test('screenshots of a rich conversation in the dark and the light theme', async (t) => {
  const fs = require('node:fs');
  const path = require('node:path');
  const dir = path.join(__dirname, '..', '..', 'test-results', 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  for (const theme of ['dark', 'light']) {
    const { page, problems } = await chatPage(t, { theme, viewport: { width: 1280, height: 860 } });
    const id = await quietView(page);
    await prompt(
      page,
      id,
      'think tool plan say "Listo: cambié **dos archivos** y corrí `npm test`.\n\n```js\nconst x = 1;\n```\nTodo pasa." tools 6',
    );
    await waitState(page, id, 'idle');
    await prompt(page, id, 'say "segunda respuesta, con un diff en la herramienta" tool');
    await waitState(page, id, 'idle');
    const view = page.locator(`.chatview.active[data-sid="${id}"]`);
    await view.locator('.msg.agent', { hasText: 'segunda respuesta' }).waitFor();
    await page.evaluate(() => {
      const v = document.querySelector('.chatview.active .msgs');
      for (const c of v.querySelectorAll('.toolgroup:last-of-type .toolcard')) c.querySelector('.tc-head').click();
      const th = v.querySelector('details.thought');
      if (th) th.open = true;
      v.scrollTop = v.scrollHeight;
    });
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(dir, `chat-${theme}.png`) });
    await page.evaluate(() => (document.querySelector('.chatview.active .msgs').scrollTop = 0));
    await page.waitForTimeout(200);
    await page.screenshot({ path: path.join(dir, `chat-${theme}-top.png`) });
    assert.deepEqual(problems, []);
  }
});
