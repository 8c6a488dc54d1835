'use strict';
// Pieces shared by the session-list, composer and permission tests: a page with two real node
// agents ("uno" pc1 and "dos" pc2) and a few person-sized actions.
const { openBrowser, nodeHome, startHost, seedRegistry } = require('./page-kit.js');

const until = (page, fn, arg, timeout = 30000) => page.waitForFunction(fn, arg, { timeout });

/** A fresh page with two connected nodes; gives { page, context, problems, host }. */
async function twoNodes(t, opts = {}) {
  const one = nodeHome(t, 'one');
  const two = nodeHome(t, 'two');
  const host = await startHost(t);
  const { context, page, problems } = await openBrowser(t, opts);
  await seedRegistry(context, [
    { id: 'pc1', name: 'uno', kind: 'local', auto: true, cmd: one.cmd },
    { id: 'pc2', name: 'dos', kind: 'local', auto: true, cmd: two.cmd },
  ]);
  await page.goto(host.url);
  await until(page, () => QVN._state('pc1').status === 'ok' && QVN._state('pc2').status === 'ok');
  return { page, context, problems, host };
}

/** Creates a session the way another client would (straight through the connection layer). */
const makeSession = (page, node, cwd) =>
  page.evaluate(
    ([n, c]) => QVN.api('/sessions', { method: 'POST', body: { node: n, cwd: c } }).then((r) => r.sessionId),
    [node, cwd],
  );

const row = (page, id) => page.locator(`#list .sessrow[data-sid="${id}"]`);

/** Clicks the session's row (after a refresh, so that it is listed) and waits for its view. */
async function openRow(page, id) {
  if (!(await row(page, id).count())) await page.getByRole('button', { name: 'refrescar' }).click();
  await row(page, id).click();
  await page.locator(`.chatview.active[data-sid="${id}"]`).waitFor();
}

/** Types into the active composer and presses Enter. */
async function say(page, text) {
  const ta = page.locator('.chatview.active textarea.prompt');
  await ta.fill(text);
  await ta.press('Enter');
}

module.exports = { until, twoNodes, makeSession, row, openRow, say };
