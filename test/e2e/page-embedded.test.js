'use strict';
// The page inside the host with real node agents running the scripted agent.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { openBrowser, nodeHome, startHost, seedRegistry, waitFor } = require('./helpers/page-kit.js');

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 30000 });

test('skeleton, automatic connection of the local node and its sessions with composite ids', async (t) => {
  const home = nodeHome(t, 'pc');
  const host = await startHost(t, { env: home.env });
  const { page, problems } = await openBrowser(t);
  await page.goto(host.url);

  assert.equal(await page.title(), 'quorvane');
  await page.getByRole('heading', { name: 'quorvane', level: 1 }).waitFor();
  assert.equal(await page.locator('#login').isVisible(), false, 'embedded: no login');
  await page.locator('#shell').waitFor({ state: 'visible' });
  const view = page.locator('#emptyview');
  await view.getByText('nodos', { exact: true }).waitFor();
  await view.getByText('conectá un nodo para ver sus sesiones').waitFor();

  const local = view.locator('.nodecard[data-node="local"]');
  await local.locator('.nc-dot.ok').waitFor();
  assert.equal(await local.locator('.nc-name').textContent(), 'esta PC');
  assert.equal(
    await view.locator('.nodecard[data-node="servidor"] .nc-dot').getAttribute('class'),
    'nc-dot off',
    'the sample ssh node is not connected automatically',
  );
  const cmd = await page.evaluate(() => QVN.nodes.list()[0].cmd);
  const script = /^node "(.*qvn-node\.cjs)"$/.exec(cmd);
  assert.ok(script && fs.existsSync(script[1]), 'the local node runs the script the host ships: ' + cmd);

  const created = await page.evaluate(() => QVN.api('/sessions', { method: 'POST', body: { cwd: '/tmp' } }));
  assert.match(created.sessionId, /^local~[^~]+$/);
  const { sessions } = await page.evaluate(() => QVN.api('/sessions'));
  assert.deepEqual(
    sessions.map((s) => [s.id, s.node]),
    [[created.sessionId, 'local']],
  );
  assert.deepEqual(problems, []);
});

test('two local nodes: ids, permissions, disconnection and a node killed from outside', async (t) => {
  const one = nodeHome(t, 'one');
  const two = nodeHome(t, 'two');
  const host = await startHost(t);
  const { context, page, problems } = await openBrowser(t);
  const hostile = '<img src=x onerror="window.__pwned=1">';
  await seedRegistry(context, [
    { id: 'pc1', name: hostile, kind: 'local', auto: true, cmd: one.cmd },
    { id: 'pc2', name: 'segunda', kind: 'local', auto: true, cmd: two.cmd },
  ]);
  await page.goto(host.url);
  await until(page, () => QVN._state('pc1').status === 'ok' && QVN._state('pc2').status === 'ok');

  // A hostile name (names also come from the account service) stays text.
  const card1 = page.locator('.nodecard[data-node="pc1"]');
  await card1.locator('.nc-name', { hasText: hostile }).waitFor();
  assert.equal(await page.locator('#emptyview img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  await page.evaluate(() => {
    window.got = [];
    window.sock = QVN.createSocket('');
    window.sock.onmessage = (e) => window.got.push(JSON.parse(e.data));
  });
  const s1 = await page.evaluate(() => QVN.api('/sessions', { method: 'POST', body: { node: 'pc1', cwd: '/tmp' } }));
  const s2 = await page.evaluate(() => QVN.api('/sessions', { method: 'POST', body: { node: 'pc2', cwd: '/tmp' } }));
  assert.match(s1.sessionId, /^pc1~/);
  assert.match(s2.sessionId, /^pc2~/);
  const { sessions } = await page.evaluate(() => QVN.api('/sessions'));
  assert.deepEqual(sessions.map((s) => [s.id, s.node]).sort(), [
    [s1.sessionId, 'pc1'],
    [s2.sessionId, 'pc2'],
  ]);

  // A permission on the second node, answered through the page, reaches the second node.
  await page.evaluate((sid) => window.sock.send(JSON.stringify({ type: 'subscribe', sessionId: sid })), s2.sessionId);
  await until(page, (sid) => window.got.some((m) => m.type === 'backlog' && m.sessionId === sid), s2.sessionId);
  await page.evaluate(
    (sid) => QVN.api('/sessions/' + sid + '/prompt', { method: 'POST', body: { text: 'permiso' } }),
    s2.sessionId,
  );
  const req = await until(page, () => window.got.find((m) => m.type === 'permission_request')).then((h) =>
    h.jsonValue(),
  );
  assert.equal(req.node, 'pc2');
  assert.equal(req.sessionId, s2.sessionId);
  assert.ok(req.requestId.startsWith(s2.sessionId + '~'), req.requestId);
  const { pending } = await page.evaluate(() => QVN.api('/permissions'));
  assert.deepEqual(
    pending.map((p) => [p.node, p.sessionId, p.requestId]),
    [['pc2', s2.sessionId, req.requestId]],
  );

  await page.evaluate(
    (ref) =>
      QVN.api('/permissions/' + encodeURIComponent(ref), {
        method: 'POST',
        body: { outcome: { outcome: 'selected', optionId: 'allow' } },
      }),
    req.requestId,
  );
  await until(
    page,
    (ref) => window.got.some((m) => m.type === 'permission_resolved' && m.requestId === ref),
    req.requestId,
  );
  await until(
    page,
    (sid) => window.got.some((m) => m.type === 'session_state' && m.sessionId === sid && m.state === 'idle'),
    s2.sessionId,
  );
  const texts = await page.evaluate(() =>
    window.got
      .filter((m) => m.type === 'session_update')
      .map((m) => m.update.content && m.update.content.text)
      .join(''),
  );
  assert.match(texts, /permiso: allow/);

  // The notification script announced the permission and the end of the turn through notify.
  const label = s2.sessionId.split('~').pop().slice(0, 8);
  await waitFor(() => host.notifications.some((n) => n.title === 'Turno completado'), 'turn notification');
  assert.ok(
    host.notifications.some(
      (n) => n.title === 'Permiso requerido' && n.body.startsWith('La sesión ' + label + ' pide aprobación · '),
    ),
    JSON.stringify(host.notifications),
  );
  assert.ok(
    host.notifications.some((n) => n.title === 'Turno completado' && n.body === 'Sesión ' + label + ' quedó idle'),
    JSON.stringify(host.notifications),
  );

  // Metadata keys carry the registry id.
  await page.evaluate((sid) => QVN.api('/meta/' + sid, { method: 'PUT', body: { pin: true, tag: 'x' } }), s2.sessionId);
  const { meta } = await page.evaluate(() => QVN.api('/meta'));
  assert.equal(meta[s2.sessionId].pin, true);
  assert.equal(meta[s2.sessionId].tag, 'x');
  assert.equal(Object.keys(meta).filter((k) => !k.startsWith('pc1~') && !k.startsWith('pc2~')).length, 0);

  // The page's own disconnection: status off, nothing announced.
  const before = host.notifications.length;
  await page.evaluate(() => QVN.nodes.disconnect('pc1'));
  await page.locator('.nodecard[data-node="pc1"] .nc-dot.off').waitFor();
  assert.equal(await page.evaluate(() => QVN._state('pc1').status), 'off');

  // A node killed from outside: waiting requests fail, the node turns dead, the user is told.
  const pid = two.pid();
  process.kill(pid, 'SIGSTOP');
  await page.evaluate((sid) => {
    QVN.api('/sessions/' + sid)
      .then(
        () => 'answered',
        (e) => e.message,
      )
      .then((r) => (window.waitingDone = r));
  }, s2.sessionId);
  await until(page, () => QVN._state('pc2').reqs.size > 0);
  process.kill(pid, 'SIGKILL');
  await until(page, () => window.waitingDone);
  assert.equal(await page.evaluate(() => window.waitingDone), 'el proceso del nodo terminó');
  await page.locator('.nodecard[data-node="pc2"] .nc-dot.dead').waitFor();
  await until(page, () => window.got.filter((m) => m.type === 'sessions_changed').length > 0);
  await waitFor(() => host.notifications.length > before, 'node-dead notification');
  assert.deepEqual(host.notifications.slice(before), [{ title: 'Nodo desconectado', body: 'El nodo pc2 terminó' }]);
  assert.deepEqual((await page.evaluate(() => QVN.api('/sessions'))).sessions, []);
  assert.deepEqual(problems, []);
});

test('the connection dot follows the nodes: off with none connected, on once one is, off when it dies', async (t) => {
  const home = nodeHome(t, 'pc');
  const host = await startHost(t);
  const { context, page, problems } = await openBrowser(t);
  await seedRegistry(context, [{ id: 'pc', name: 'pc', kind: 'local', auto: false, cmd: home.cmd }]);
  await page.goto(host.url);
  // The page's own stream opens at once; no node is connected and the account card asks for a login.
  await until(page, () => window.QVN_UI && QVN_UI.S.wsUp);
  await page.locator('#emptyview .nodecard.account input[type="password"]').waitFor();
  const dot = () =>
    page.evaluate(() => {
      const d = document.getElementById('wsdot');
      return [d.className, d.title];
    });
  assert.deepEqual(await dot(), ['dot', 'desconectado'], 'nothing is connected yet');

  await page.locator('.nodecard[data-node="pc"]').getByRole('button', { name: 'conectar', exact: true }).click();
  await until(page, () => document.getElementById('wsdot').classList.contains('on'));
  assert.deepEqual(await dot(), ['dot on', 'conectado']);

  process.kill(home.pid(), 'SIGKILL');
  await page.locator('.nodecard[data-node="pc"] .nc-dot.dead').waitFor();
  await until(page, () => !document.getElementById('wsdot').classList.contains('on'));
  assert.deepEqual(await dot(), ['dot', 'desconectado'], 'the only node died');
  assert.deepEqual(problems, []);
});
