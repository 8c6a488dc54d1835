'use strict';
// The session list in Chromium with two real node agents, driven by clicks and keys.
const test = require('node:test');
const assert = require('node:assert/strict');
const { until, twoNodes, makeSession, say } = require('./helpers/list-kit.js');

const rowIds = (page) => page.locator('#list .sessrow').evaluateAll((rows) => rows.map((r) => r.dataset.sid));

test('ranking, groups with collapse and chips, tags, and a session deleted elsewhere', async (t) => {
  const { page, problems } = await twoNodes(t);
  // Sessions made by "another client" straight through the connection layer.
  const mk = (node, cwd) => makeSession(page, node, cwd);
  const pinned = await mk('pc1', '/tmp/alpha');
  const waiting = await mk('pc2', '/tmp/beta');
  const running = await mk('pc2', '/tmp/gamma');
  const idle = await mk('pc1', '/tmp/delta');

  // One made by a person in the new-session box, on the second node.
  await page.getByRole('button', { name: 'refrescar' }).click();
  await page.locator('#newCwd').fill('/tmp/ui');
  await page.getByRole('combobox', { name: 'nodo donde crear la sesión' }).selectOption('pc2');
  await page.getByRole('button', { name: 'nueva sesión' }).click();
  await until(page, () => document.querySelectorAll('#list .sessrow').length === 5);
  const viaBox = await page.locator('.chatview.active').getAttribute('data-sid');
  assert.match(viaBox, /^pc2~/, 'created on the chosen node');
  assert.equal(await page.locator('#newCwd').inputValue(), '', 'the box empties after creating');

  const row = (id) => page.locator(`#list .sessrow[data-sid="${id}"]`);
  await row(waiting).click();
  await say(page, 'permiso');
  await row(waiting).and(page.locator('.attn')).waitFor();
  await row(running).click();
  await say(page, 'sleep 60000');
  await until(page, (id) => QVN_UI.S.sessions.find((s) => s.id === id).state === 'running', running);
  await row(pinned).hover();
  await row(pinned)
    .getByRole('button', { name: /^fijar sesión / })
    .click();
  await row(pinned).and(page.locator('.pinned')).waitFor();

  // Pinned above waiting above running above a live view above the rest; "fijadas" heads the pinned.
  await until(
    page,
    (want) => JSON.stringify(Array.from(document.querySelectorAll('#list .sessrow'), (r) => r.dataset.sid)) === want,
    JSON.stringify([pinned, waiting, running, viaBox, idle]),
  );
  assert.equal(await page.locator('#list > :first-child').textContent(), 'fijadas');
  await row(pinned).hover();
  assert.equal(
    await row(pinned)
      .getByRole('button', { name: /^desfijar sesión / })
      .getAttribute('aria-pressed'),
    'true',
  );

  // Grouped by origin (the node label here); the waiting group comes first; collapsing it keeps
  // its waiting row in sight.
  await page.getByRole('button', { name: 'cambiar agrupado de la lista de sesiones' }).click();
  const dos = page.getByRole('button', { name: 'dos', exact: false }).and(page.locator('.listsec.grp'));
  await dos.waitFor();
  assert.equal(await page.locator('.listsec.grp').first().getAttribute('data-gkey'), 'origin:dos');
  await dos.click();
  await page.locator('.listsec.grp.collapsed[data-gkey="origin:dos"]').waitFor();
  assert.equal(await dos.getAttribute('aria-expanded'), 'false');
  assert.equal(await dos.locator('.gdot.warn').count(), 1, 'the collapsed group shows the amber dot');
  assert.deepEqual(await rowIds(page), [waiting, pinned, idle], 'only the waiting row of the collapsed group shows');
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('qvn_groups'))), { 'origin:dos': true });

  // Chips count over every session and survive typing; two chips give the union.
  const chipTexts = () => page.locator('#gchips .gchip').allTextContents();
  const before = await chipTexts();
  assert.deepEqual(before, ['dos3', 'uno2']);
  await page.locator('#filter').pressSequentially('alph');
  await until(page, () => document.querySelectorAll('#list .sessrow').length === 1);
  assert.deepEqual(await chipTexts(), before, 'chips unchanged while typing');
  await page.locator('#filter').fill('');
  await page.getByTitle('filtrar por uno').click();
  assert.deepEqual(await rowIds(page), [pinned, idle]);
  await page.getByTitle('filtrar por dos').click();
  assert.deepEqual(await rowIds(page), [waiting, pinned, idle]);
  // Switching mode clears the chips.
  await page.getByRole('button', { name: 'cambiar agrupado de la lista de sesiones' }).click();
  assert.equal(await page.locator('#gchips .gchip.on').count(), 0);
  assert.equal(await page.locator('.listsec.grp[data-gkey="tag:"]').textContent(), '▾sin tag5');

  // A tag typed with 30 characters is kept with 24, on the node too.
  page.once('dialog', (d) => d.accept('  ' + 'etiqueta-larga-'.repeat(2) + '  '));
  await row(idle).hover();
  await row(idle)
    .getByRole('button', { name: /^editar tag de / })
    .click();
  const cut = 'etiqueta-larga-etiqueta-larga-'.slice(0, 24);
  await row(idle).locator('.tagchip', { hasText: cut }).waitFor();
  await until(page, ([id, tag]) => QVN.api('/meta').then((r) => r.meta[id] && r.meta[id].tag === tag), [idle, cut]);
  await page.getByRole('button', { name: 'cambiar agrupado de la lista de sesiones' }).click(); // back to flat

  // A refresh that brings nothing new leaves every row alone (relative times may tick over).
  await page.evaluate(() => {
    window.listChanges = [];
    new MutationObserver((recs) => {
      for (const r of recs)
        if (!(r.target instanceof Element && r.target.closest('.rel'))) window.listChanges.push(r.type);
    }).observe(document.getElementById('list'), {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
  });
  const oks = await page.locator('.toast.ok').count();
  await page.getByRole('button', { name: 'refrescar' }).click();
  await until(page, (n) => document.querySelectorAll('.toast.ok').length > n, oks);
  assert.deepEqual(await page.evaluate(() => window.listChanges), [], 'no row touched');

  // Deleted by another client: gone at the next refresh, and its open view with it.
  // (The nodes also announce the change, which refreshes the list by itself.)
  await row(viaBox).click();
  await page.locator(`.chatview.active[data-sid="${viaBox}"]`).waitFor();
  await page.evaluate(
    async (ids) => {
      for (const id of ids) await QVN.api('/sessions/' + id, { method: 'DELETE' });
    },
    [idle, viaBox],
  );
  await page.getByRole('button', { name: 'refrescar' }).click();
  await until(page, (n) => document.querySelectorAll('#list .sessrow').length === n, 3);
  assert.equal(await page.locator(`.chatview[data-sid="${viaBox}"]`).count(), 0, 'its view is dropped');
  assert.equal(await page.locator('#viewTitle').textContent(), 'quorvane', 'nothing is active');
  assert.deepEqual(problems, []);
});
