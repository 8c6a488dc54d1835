'use strict';
// One rich conversation in the real desktop window (WebKitGTK under Xvfb): the local node runs
// the scripted agent, the page opens a session, prompts it and draws text, thought, tool cards
// with a diff and a command, a tool group and a plan; a screenshot is kept for people to look at;
// after a reload and after a restart of the application the view comes back live with its
// conversation.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const d = require('./helpers/gtk-desktop.js');
const { nodeHome, ROOT } = require('./helpers/page-kit.js');

const skip = !fs.existsSync(d.HOST_BIN) && 'the host executable is not built';

const PAGE = `
  const errors = [];
  window.addEventListener('error', (e) => errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => errors.push('rejection: ' + String(e.reason && e.reason.message || e.reason)));
  let step = 0;
  const until = (fn, ms = 60000) => new Promise((resolve, reject) => {
    step++;
    const at = step;
    const end = Date.now() + ms;
    const tick = () => {
      let v = false;
      try { v = fn(); } catch (e) { v = false; }
      if (v) resolve(v); else if (Date.now() > end) reject(new Error('timed out at wait ' + at + ' ' + String(fn).slice(0, 160))); else setTimeout(tick, 50);
    };
    tick();
  });
  window.addEventListener('load', async () => {
    try {
      await until(() => window.QVN_CHAT && QVN.nodes.list().some((n) => n.id === 'local' && n.status === 'ok'));
      const before = localStorage.getItem('qvn-test-session');
      const stage = localStorage.getItem('qvn-test-stage');
      if (before) {
        // After a reload, and after a restart of the application: the view comes back live,
        // subscribed again, with its conversation.
        const S = QVN_CHAT.S;
        await until(() => S.tabs.get(before) && S.tabs.get(before).live && S.active === before);
        await until(() => /mundo/.test(S.tabs.get(before).msgs.textContent) && S.tabs.get(before).msgs.querySelectorAll('.toolcard').length >= 8);
        report({ [stage]: true, errors, tabs: Array.from(S.tabs.keys()), title: document.getElementById('viewTitle').textContent });
        if (stage === 'reloaded') {
          localStorage.setItem('qvn-test-stage', 'restarted');
          setTimeout(() => QVN.restartApp(), 500);
        }
        return;
      }
      const { sessionId } = await QVN_UI.api('/sessions', { method: 'POST', body: { cwd: '/tmp' } });
      await QVN_UI.hooks.refresh();
      QVN_UI.hooks.openSess(sessionId);
      const S = QVN_CHAT.S;
      const view = () => S.tabs.get(sessionId);
      await until(() => view() && !view().loading);
      await QVN_UI.api('/sessions/' + encodeURIComponent(sessionId) + '/prompt', { method: 'POST', body: { text: CFG.prompt } });
      const rec = () => S.sessions.find((s) => s.id === sessionId) || {};
      // A short turn can start and end between two looks at the state, so wait for its content
      // and then for the session to be idle again rather than for the running state itself.
      const msgs = view().msgs;
      await until(() => msgs.querySelector('.plan') && msgs.querySelectorAll('.toolcard').length >= 8 && /mundo/.test(msgs.textContent));
      await until(() => rec().state === 'idle');
      for (const c of Array.from(msgs.querySelectorAll('.toolcard')).slice(0, 2)) c.querySelector('.tc-head').click();
      const th = msgs.querySelector('details.thought');
      if (th) th.open = true;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300)));
      report({
        done: true, errors, pwned: window.__pwned,
        users: msgs.querySelectorAll('.msg.user').length,
        agentHtml: Array.from(msgs.querySelectorAll('.msg.agent .txt')).map((e) => e.innerHTML),
        thoughts: msgs.querySelectorAll('details.thought').length,
        cards: msgs.querySelectorAll('.toolcard').length,
        groupHead: (msgs.querySelector('.tg-head') || {}).textContent || null,
        diffLines: msgs.querySelectorAll('.tc-diff .diffbox > div').length,
        plan: msgs.querySelectorAll('.plan li').length,
        badge: document.getElementById('sessState').textContent,
        dot: document.getElementById('wsdot').className,
        sessionId,
      });
      localStorage.setItem('qvn-test-session', sessionId);
      localStorage.setItem('qvn-test-stage', 'reloaded');
      setTimeout(() => location.reload(), 1500);
    } catch (e) {
      report({ done: true, failed: String(e && e.message || e), errors });
    }
  });
`;

test('a rich conversation in the desktop window', { skip }, async (t) => {
  const desktop = await d.startDesktop(t);
  const node = nodeHome(t, 'gtk');
  const prompt = 'think tool plan say "hola **mundo** <img src=x onerror=window.__pwned=1> `código`" tools 6';
  const host = d.startHost(t, desktop, d.pageScript({ prompt }, PAGE), node.env);
  const report = await d.waitFor('the conversation drawn', () => host.messages.find((m) => m.done), 120000);
  assert.equal(report.failed, undefined, report.failed + '\n' + host.stderr());
  assert.deepEqual(report.errors, []);
  assert.equal(report.pwned, undefined);
  assert.equal(report.users, 1);
  assert.ok(
    report.agentHtml.some((h) =>
      h.includes('hola <strong>mundo</strong> &lt;img src=x onerror=window.__pwned=1&gt; <code>código</code>'),
    ),
    report.agentHtml.join('\n'),
  );
  assert.equal(report.thoughts, 1);
  assert.ok(report.cards >= 8, 'edit, command and six commands: ' + report.cards);
  assert.ok(report.diffLines > 0);
  assert.ok(report.plan > 0);
  assert.equal(report.badge, 'idle');
  assert.equal(report.dot, 'dot on');
  fs.mkdirSync(path.join(ROOT, 'test-results', 'screenshots'), { recursive: true });
  const shot = d.screenshot(desktop, path.join('screenshots', 'chat-gtk-window.png'));
  assert.ok(fs.statSync(shot).size > 0);

  // A reload of the window finds the node the host still holds and restores the live view.
  const again = await d.waitFor(
    'the view restored after a reload',
    () => host.messages.find((m) => m.reloaded || (m.done && m !== report)),
    90000,
  );
  assert.deepEqual(again, { reloaded: true, errors: [], tabs: [report.sessionId], title: report.sessionId });

  // A restart of the application (a new node agent, which loads the session again) too.
  const restarted = await d.waitFor(
    'the view restored after a restart',
    () => host.messages.find((m) => m.restarted || (m.done && m !== report)),
    120000,
  );
  assert.deepEqual(restarted, { restarted: true, errors: [], tabs: [report.sessionId], title: report.sessionId });
});
