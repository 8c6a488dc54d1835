'use strict';
// Permissions and the attention center in Chromium with two real node agents.
const test = require('node:test');
const assert = require('node:assert/strict');
const { until, twoNodes, makeSession, row, openRow, say } = require('./helpers/list-kit.js');

test('permission banner, answers here and elsewhere, the bell, the title and the attention center', async (t) => {
  const { page, problems } = await twoNodes(t);
  const pill = page.locator('#bellCount');

  // 150 sessions with unseen activity: the pill caps, the title does not. Read in the same task:
  // a session list arriving meanwhile rightly forgets these made-up sessions.
  const marked = await page.evaluate(() => {
    for (let i = 0; i < 150; i++) QVN_UI.hooks.markUnread('pcx~s' + i);
    return [document.getElementById('bellCount').textContent, document.title];
  });
  assert.deepEqual(marked, ['99+', '(150) quorvane']);
  await page.evaluate(() => {
    for (let i = 0; i < 150; i++) QVN_UI.hooks.clearUnread('pcx~s' + i);
  });
  assert.equal(await pill.isVisible(), false);
  assert.equal(await page.title(), 'quorvane');

  const a = await makeSession(page, 'pc2', '/tmp/a');
  await openRow(page, a);
  await say(page, 'permiso');
  const banner = page.locator('.chatview.active .perms');
  await banner.getByRole('button', { name: 'Permitir', exact: true }).waitFor();
  // A second prompt during the turn is queued, and asks too.
  await say(page, 'permiso');
  await page
    .locator('.chatview.active .sessnote.queuehint', { hasText: '⏳ prompt en cola — se procesa en el turno actual' })
    .waitFor();
  await banner.locator('.perm-title', { hasText: '  · +1 más' }).waitFor();
  assert.match(await banner.locator('.perm-title').textContent(), /^⚠ .+\? {2}· \+1 más$/);
  assert.deepEqual(await banner.locator('.perm-btn').allTextContents(), [
    'Permitir',
    'Permitir siempre',
    'Rechazar',
    'cancelar',
  ]);
  assert.equal(await pill.textContent(), '2');
  assert.equal(await page.title(), '(2) quorvane');

  // Answered here: the next one shows; the agent got the option.
  await banner.getByRole('button', { name: 'Permitir', exact: true }).click();
  await until(page, () => !document.querySelector('.chatview.active .perm-title').textContent.includes('más'));
  await page.locator('.chatview.active .msg.agent', { hasText: 'permiso: allow' }).waitFor();
  assert.equal(await pill.textContent(), '1');

  // Answered by another client: gone from the banner, the bell and the open attention center.
  await page.getByRole('button', { name: 'atención' }).click();
  const panel = page.locator('#attnPanel');
  await panel.getByText('permisos pendientes').waitFor();
  const ref = await page.evaluate(() => Array.from(QVN_UI.S.perms.keys())[0]);
  assert.ok(ref.startsWith(a + '~'), 'the reference names node, session and request: ' + ref);
  await page.evaluate(
    (r) =>
      QVN.api('/permissions/' + encodeURIComponent(r), {
        method: 'POST',
        body: { outcome: { outcome: 'selected', optionId: 'reject' } },
      }),
    ref,
  );
  await panel.getByText('sin nada pendiente').waitFor();
  assert.equal(await banner.isVisible(), false);
  assert.equal(await pill.isVisible(), false);
  await page.locator('.chatview.active .msg.agent', { hasText: 'permiso: reject' }).waitFor();

  // A session of the other node asks while this page looks elsewhere: counted, listed, and
  // "ir →" opens it live at its banner.
  const b = await makeSession(page, 'pc1', '/tmp/b');
  await page.getByRole('button', { name: 'refrescar' }).click();
  await row(page, b).waitFor();
  await page.evaluate((id) => QVN.api('/sessions/' + id + '/prompt', { method: 'POST', body: { text: 'permiso' } }), b);
  await row(page, b).and(page.locator('.attn')).waitFor();
  assert.equal(await pill.textContent(), '2', 'its request and its unread activity');
  await page.getByRole('button', { name: 'atención' }).click();
  const item = panel.locator('.pop-item', { has: page.locator('.pi-go') });
  assert.equal(await item.count(), 1);
  assert.equal(await panel.locator('.pop-h').first().textContent(), 'permisos pendientes');
  await panel.getByText('actividad sin leer').waitFor();
  await item.getByRole('button', { name: 'ir →' }).click();
  const view = page.locator(`.chatview.active[data-sid="${b}"]`);
  await view.locator('.perms .perm-btn').first().waitFor();
  assert.equal(await panel.isVisible(), false, 'activation closes the popover');
  assert.equal(await pill.textContent(), '1', 'seen: only the request is left');
  await view.getByRole('button', { name: 'Permitir siempre' }).click();
  await view.locator('.msg.agent', { hasText: 'permiso: allow_always' }).waitFor();
  assert.equal(await page.title(), 'quorvane');
  assert.deepEqual(problems, []);
});
