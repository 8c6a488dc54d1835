'use strict';
// Hostile text in every field a node or an agent can fill reaches the page in Chromium through the
// host and a real node agent: message text, thoughts, tool titles, commands, outputs, paths, diff
// lines, plan entries, slash commands and their descriptions, modes, permission texts, error texts,
// session titles and folders, tags, notes, rules, node names and a node's failure text. Each
// payload bumps window.__pwned if it ever runs; none may.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openBrowser, startHost, seedRegistry, tempDir, ROOT } = require('./helpers/page-kit.js');
const { XSS_PAYLOADS } = require('../harness/hostile');

const NODE_SCRIPT = path.join(ROOT, 'dist', 'qvn-node.cjs');
const HOSTILE = path.join(ROOT, 'test', 'harness', 'hostile-agent.cjs');
const until = (page, fn, arg, timeout = 30000) => page.waitForFunction(fn, arg, { timeout, polling: 100 });

/** A node whose only target is the hostile agent speaking `texts`, and whose rules hold them too. */
function hostileHome(t, texts) {
  const dir = tempDir(t, 'qvn-xss-');
  const textsFile = path.join(dir, 'texts.json');
  fs.writeFileSync(textsFile, JSON.stringify(texts));
  const rulesFile = path.join(dir, 'AGENTS.md');
  fs.writeFileSync(rulesFile, texts.join('\n\n') + '\n');
  const config = path.join(dir, 'config.json');
  fs.writeFileSync(
    config,
    JSON.stringify({
      node: { id: texts[0] },
      targets: [{ id: 'local', transport: 'local', cmd: [process.execPath, HOSTILE, textsFile] }],
      rulesFile,
    }),
  );
  const run = path.join(dir, 'run.sh');
  fs.writeFileSync(
    run,
    `#!/bin/sh\nexec env QVN_NODE_CONFIG='${config}' QVN_NODE_DATA='${dir}/data' HOSTILE_DIR='${dir}/h' '${process.execPath}' '${NODE_SCRIPT}'\n`,
    { mode: 0o755 },
  );
  // A node that fails at once, its last words hostile: the page shows them as the node's error.
  const bad = path.join(dir, 'bad.sh');
  fs.writeFileSync(bad, `#!/bin/sh\ncat '${textsFile}' >&2\necho >&2\nexit 3\n`, { mode: 0o755 });
  return { run, bad };
}

test(
  'hostile text from nodes and agents is shown as text and never runs in the page',
  { timeout: 240000 },
  async (t) => {
    const texts = XSS_PAYLOADS;
    const home = hostileHome(t, texts);
    const host = await startHost(t);
    const { context, page, problems } = await openBrowser(t);
    await seedRegistry(context, [
      { id: 'pc', name: texts[0], kind: 'local', auto: true, cmd: home.run },
      { id: 'bad', name: texts[1], kind: 'local', auto: true, cmd: home.bad },
    ]);
    // The canary first: the payloads do run when pasted as markup, so a 0 below means something.
    await page.setContent('<div id=canary></div>');
    const canary = await page.evaluate(async (x) => {
      window.__pwned = 0;
      document.getElementById('canary').innerHTML = x.join('');
      await new Promise((r) => setTimeout(r, 500));
      return window.__pwned;
    }, texts);
    assert.ok(canary > 0, 'the payloads run when they become markup');
    await context.addInitScript(() => {
      window.__pwned = 0;
    });
    await page.goto(host.url);
    await until(
      page,
      () => window.QVN && QVN._state('pc').status === 'ok' && QVN._state('bad').status === 'dead' && window.QVN_UI,
    );
    const pwned = () => page.evaluate(() => window.__pwned);
    // The nodes view with both names and the failed node's words.
    await until(page, () => document.querySelector('#emptyview').textContent.includes('onerror'));

    const id = await page.evaluate(async () => {
      const r = await QVN_UI.api('/sessions', { method: 'POST', body: { cwd: '/tmp', node: 'pc' } });
      return r.sessionId;
    });
    await page.evaluate(
      ([sid, x]) =>
        QVN_UI.api('/meta/' + encodeURIComponent(sid), {
          method: 'PUT',
          body: { pin: true, tag: x[2].slice(0, 20), note: x[3] },
        }),
      [id, texts],
    );
    await page.evaluate(() => QVN_UI.hooks.refresh());
    const row = page.locator(`#list .sessrow[data-sid="${id}"]`);
    await row.waitFor();
    await row.click();
    const view = page.locator(`.chatview.active[data-sid="${id}"]`);
    await view.waitFor();
    await page.evaluate(
      (sid) =>
        QVN_UI.api('/sessions/' + encodeURIComponent(sid) + '/prompt', { method: 'POST', body: { text: 'text' } }),
      id,
    );
    // The turn's last acts: a permission request, then the prompt fails with hostile text.
    await until(page, (sid) => QVN_UI.S.sessions.some((s) => s.id === sid && s.state === 'waiting_permission'), id);
    await until(page, () => document.querySelector('.chatview.active').textContent.includes('onerror'));

    // Open whatever is folded (tool cards, thoughts, outputs), then the other places text shows up.
    await page.evaluate(() => {
      for (const d of document.querySelectorAll('details')) d.open = true;
      for (const b of document.querySelectorAll('.chatview.active [aria-expanded="false"]')) b.click();
    });
    const ta = page.locator('.chatview.active textarea').first();
    await ta.fill('/');
    await ta.press('ArrowDown');
    await ta.fill('');
    await page.locator('#bellBtn').click();
    await page.keyboard.press('Escape');
    await page.locator('#rulesBtn').click();
    await until(page, () => document.querySelector('#rulesPanel').textContent.length > 0);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+k');
    await page.keyboard.type('img');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.locator('#filter').fill('onerror');
    await page.locator('#filter').fill('');
    // The same conversation again from the node's buffer, in a fresh page.
    await page.reload();
    await until(page, () => window.QVN && QVN._state('pc').status === 'ok' && window.QVN_UI);
    await page.evaluate(() => QVN_UI.hooks.refresh());
    await page.locator(`#list .sessrow[data-sid="${id}"]`).click();
    await until(
      page,
      () =>
        document.querySelector('.chatview.active') &&
        document.querySelector('.chatview.active').textContent.includes('onerror'),
    );

    const shown = await page.evaluate(() => document.body.innerText);
    const injected = await page.evaluate(
      () =>
        document.querySelectorAll(
          'img[onerror], svg[onload], details[ontoggle], #main script, #sidebar script, iframe, a[href^="javascript:" i], #qvnpwn',
        ).length,
    );
    const count = await pwned();
    console.log(
      `# hostile text: payloads ${texts.length}, scripts executed in the page ${count}, elements injected ${injected}`,
    );
    assert.equal(count, 0, 'no payload ran');
    assert.equal(injected, 0, 'no payload became markup');
    assert.ok(shown.includes('onerror='), 'the payloads are shown as text');
    assert.deepEqual(problems, [], 'no script errors in the page');
  },
);
