'use strict';
// The nodes view, the account card, the rules and settings popovers and the update badge, driven
// by clicks in Chromium against real node agents in the host.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { nodeHome } = require('./helpers/page-kit.js');
const { panelsPage, nodeHomeWith, toasts, waitToast, startVault, until } = require('./helpers/panels-kit.js');

const card = (page, id) => page.locator(`.nodecard[data-node="${id}"]`);
const btn = (loc, name) => loc.getByRole('button', { name, exact: true });

test('nodes view: status, connect and disconnect, edit, add, remove, account', async (t) => {
  const home = nodeHome(t, 'pc');
  const vault = await startVault(t, { nodes: [{ id: 'remota', name: 'remota', ssh: 'me@127.0.0.9', port: 7001 }] });
  const { page, problems } = await panelsPage(t, {
    nodes: [
      { id: 'pc', name: 'esta PC', kind: 'local', auto: true, cmd: home.cmd },
      { id: 'caja', name: 'caja', kind: 'tcp', ssh: '127.0.0.1', port: 9 },
    ],
    init: [[(url) => (window.__QVN_CONFIG__ = { vaultUrl: url }), vault.url]],
  });
  const pc = card(page, 'pc');
  await pc.locator('.nc-dot.ok').waitFor();
  assert.equal(await pc.locator('.nc-dot').getAttribute('title'), 'conectado');
  assert.equal(await pc.locator('.nc-kind').textContent(), 'local');
  assert.equal(await card(page, 'caja').locator('.nc-target').textContent(), 'tcp 127.0.0.1:9');

  // The node agent's ready line is its last standard-error line: shown, not as a failure.
  await pc.locator('.nc-err').waitFor();
  assert.match(await pc.locator('.nc-err').textContent(), /^\[qvn-node\] /);
  const look = await pc.locator('.nc-err').evaluate((e) => {
    const cs = getComputedStyle(e);
    const probe = document.createElement('span');
    probe.style.color = 'var(--err-fg)';
    document.body.append(probe);
    const errFg = getComputedStyle(probe).color;
    probe.remove();
    return { color: cs.color, errFg, log: e.classList.contains('nc-log') };
  });
  assert.ok(look.log, 'a healthy node shows its log line quietly');
  assert.notEqual(look.color, look.errFg);

  // Disconnect and connect by clicks.
  await btn(pc, 'desconectar').click();
  await pc.locator('.nc-dot.off').waitFor();
  await btn(card(page, 'pc'), 'conectar').click();
  await card(page, 'pc').locator('.nc-dot.ok').waitFor();

  // A failing connection: toast with the host's reason, card dead with the reason styled as a failure.
  await btn(card(page, 'caja'), 'conectar').click();
  await card(page, 'caja').locator('.nc-dot.dead').waitFor();
  const reason = await page.evaluate(() => QVN.nodes.list().find((n) => n.id === 'caja').lastErr);
  assert.ok(reason, 'the failure is kept');
  // The toast carries the failure as connect reported it; the card names it as the first failing
  // check of the diagnosis that runs by itself, with its fix.
  await until(page, () => document.querySelector('#toasts .toast.err'));
  await card(page, 'caja').locator('.nc-docline').waitFor();
  assert.ok(
    (await card(page, 'caja').locator('.nc-err:not(.nc-log)').textContent()).startsWith('✗ conexión al nodo: '),
  );

  // The edit box: an empty port removes it; an emptied name keeps the old one.
  await btn(card(page, 'caja'), 'editar').click();
  const edit = card(page, 'caja').locator('.nc-edit');
  assert.deepEqual(await edit.locator('.nf-in').evaluateAll((ins) => ins.map((i) => [i.placeholder, i.value])), [
    ['nombre', 'caja'],
    ['user@host', '127.0.0.1'],
    ['key ssh (-i)', ''],
    ['puerto daemon', '9'],
  ]);
  await edit.getByPlaceholder('nombre').fill('  ');
  await edit.getByPlaceholder('puerto daemon').fill('');
  // Another node's change redraws the view: the open box and what is typed in it stay.
  await page.locator('.nodeform').getByPlaceholder('user@host').fill('a medias');
  await edit.getByPlaceholder('puerto daemon').focus();
  await page.evaluate(() => QVN.nodes.update('pc', { name: 'esta PC' }));
  assert.deepEqual(
    await card(page, 'caja')
      .locator('.nc-edit .nf-in')
      .evaluateAll((ins) => ins.map((i) => i.value)),
    ['  ', '127.0.0.1', '', ''],
  );
  assert.equal(await page.locator('.nodeform').getByPlaceholder('user@host').inputValue(), 'a medias');
  assert.equal(await page.evaluate(() => document.activeElement.placeholder), 'puerto daemon');
  await page.locator('.nodeform').getByPlaceholder('user@host').fill('');
  await btn(edit, 'guardar').click();
  const caja = await page.evaluate(() => QVN.nodes.list().find((n) => n.id === 'caja'));
  assert.equal(caja.name, 'caja');
  assert.equal('port' in caja, false, 'the port is gone');
  assert.equal(await card(page, 'caja').locator('.nc-target').textContent(), 'tcp 127.0.0.1:7901');
  assert.equal(await card(page, 'caja').locator('.nc-edit').count(), 0, 'the box closed');

  // The add form.
  const form = page.locator('.nodeform');
  assert.equal(await form.locator('.nf-h').textContent(), 'agregar nodo (ssh)');
  await btn(form, 'agregar').click();
  await waitToast(page, 'falta user@host');
  await form.getByPlaceholder('nombre').fill('Casa Nueva');
  await form.getByPlaceholder('user@host').fill(' me@127.0.0.7 ');
  await btn(form, 'agregar').click();
  const casa = card(page, 'casa-nueva');
  await casa.waitFor();
  assert.equal(await casa.locator('.nc-target').textContent(), 'ssh me@127.0.0.7 → qvn-node');
  assert.equal(
    await btn(casa, 'instalar daemon').getAttribute('title'),
    'sube el agente al host y lo deja corriendo (después el nodo va por túnel SSH)',
  );
  assert.deepEqual(await page.locator('.nodeform .nf-in').evaluateAll((ins) => ins.map((i) => i.value)), ['', '', '']);

  // Removing asks first; saying no keeps the node.
  const asked = [];
  page.on('dialog', (d) => {
    asked.push(d.message());
    return asked.length === 1 ? d.dismiss() : d.accept();
  });
  await btn(casa, 'quitar').click();
  assert.equal(await casa.count(), 1);
  await btn(card(page, 'casa-nueva'), 'quitar').click();
  await until(page, () => !document.querySelector('.nodecard[data-node="casa-nueva"]'));
  assert.deepEqual(asked, ['¿Quitar el nodo "Casa Nueva"?', '¿Quitar el nodo "Casa Nueva"?']);

  // Account: "sin cuenta" survives a reload; "conectar cuenta" brings the form back.
  const acc = page.locator('.nodecard.account');
  assert.equal(await acc.locator('.nc-target').textContent(), 'sync de nodos y llaves entre PCs (opcional)');
  await btn(acc, 'sin cuenta').click();
  await page.reload();
  await page.locator('.nodecard.account').getByText('los nodos quedan solo en esta PC').waitFor();
  assert.equal(await page.locator('.nodecard.account input').count(), 0, 'one line, no form');
  await btn(page.locator('.nodecard.account'), 'conectar cuenta').click();
  const acc2 = page.locator('.nodecard.account');
  await acc2.getByPlaceholder('email').waitFor();

  // A refused login toasts its reason; Enter in the password logs in and imports.
  await acc2.getByPlaceholder('email').fill(' yo@example.com ');
  await acc2.getByPlaceholder('clave').fill('mal');
  await btn(acc2, 'entrar').click();
  await waitToast(page, 'clave incorrecta');
  assert.equal(await btn(acc2, 'entrar').isEnabled(), true);
  await acc2.getByPlaceholder('clave').fill('bien');
  await acc2.getByPlaceholder('clave').press('Enter');
  await waitToast(page, 'logueado — 1 nodo(s) importado(s)');
  assert.equal(
    vault.requests.filter((r) => r.url === '/auth').pop().body,
    JSON.stringify({ email: 'yo@example.com', pass: 'bien' }),
  );
  await card(page, 'remota').waitFor();
  assert.equal(await card(page, 'remota').locator('.nc-target').textContent(), 'daemon me@127.0.0.9 → :7001');
  const logged = page.locator('.nodecard.account');
  assert.equal(await logged.locator('.nc-target').textContent(), 'yo@example.com');
  await btn(logged, 'subir nodos').click();
  await waitToast(page, 'subidos: 1');
  await btn(logged, 'bajar nodos').click();
  await waitToast(page, 'importados: 0');
  await btn(logged, 'salir').click();
  await page.locator('.nodecard.account').getByPlaceholder('email').waitFor();
  assert.deepEqual(problems, []);
});

test('rules popover: global rules pushed to two nodes with one failing; node rules', async (t) => {
  const good = nodeHome(t, 'bueno');
  const badDir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'qvn-rules-bad-'));
  t.after(() => fs.rmSync(badDir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(badDir, 'not-a-dir'), '');
  // Its rules file sits under a plain file: every write fails.
  const bad = nodeHomeWith(t, 'malo', { rulesFile: path.join(badDir, 'not-a-dir', 'AGENTS.md') });
  const { page, problems } = await panelsPage(t, {
    nodes: [
      { id: 'bueno', name: 'el bueno', kind: 'local', auto: true, cmd: good.cmd },
      { id: 'malo', kind: 'local', auto: true, cmd: bad.cmd },
    ],
  });
  await until(page, () => QVN.nodes.list().every((n) => n.status === 'ok'));

  await page.locator('#rulesBtn').click();
  const pop = page.locator('#rulesPanel');
  await pop.waitFor();
  assert.deepEqual(await pop.locator('.pop-h').allTextContents(), [
    'reglas globales — aplican a todos los nodos',
    'reglas del nodo — solo ese host',
  ]);
  const [globalTa, nodeTa] = [pop.locator('.rules-ta').nth(0), pop.locator('.rules-ta').nth(1)];
  assert.equal(
    await globalTa.getAttribute('placeholder'),
    'markdown libre — se incrusta como bloque <!-- QVN:GLOBAL --> en el AGENTS.md global de cada nodo',
  );
  assert.equal(await globalTa.getAttribute('rows'), '8');
  assert.equal(await globalTa.getAttribute('spellcheck'), 'false');
  assert.deepEqual(
    await pop.locator('.rules-sel option').evaluateAll((os) => os.map((o) => [o.value, o.textContent])),
    [
      ['bueno', 'el bueno'],
      ['malo', 'malo'],
    ],
  );
  await until(page, () => /sin bloque global QVN/.test(document.querySelector('#rulesPanel .pop-note').textContent));

  await globalTa.fill('usá tabs');
  await btn(pop, 'guardar').click();
  await waitToast(page, 'globales guardadas');
  await btn(pop, 'guardar + aplicar en todos').click();
  await waitToast(page, 'errores en: malo');
  assert.ok((await toasts(page)).includes('err: errores en: malo'), 'an error toast naming only the failing node');
  assert.equal(
    fs.readFileSync(path.join(good.dir, 'AGENTS.md'), 'utf8').includes('usá tabs'),
    true,
    'the good node got the text',
  );

  // Reopened: the global text comes back from the page's storage; the good node now has the block.
  await page.locator('#rulesBtn').click();
  await page.locator('#rulesBtn').click();
  await until(page, () => document.querySelectorAll('#rulesPanel .rules-ta')[0].value === 'usá tabs');
  await until(page, () =>
    /AGENTS\.md · tiene bloque global QVN$/.test(document.querySelector('#rulesPanel .pop-note').textContent),
  );
  await nodeTa.fill('solo acá');
  await btn(pop, 'guardar en el nodo').click();
  await waitToast(page, 'guardado en bueno');
  assert.match(fs.readFileSync(path.join(good.dir, 'AGENTS.md'), 'utf8'), /solo acá/);
  // The failing node: its note says why.
  await pop.locator('.rules-sel').selectOption('malo');
  await until(page, () => document.querySelector('#rulesPanel .pop-note').textContent !== 'cargando…');
  await btn(pop, 'guardar en el nodo').click();
  await until(page, () =>
    Array.from(document.querySelectorAll('#toasts .toast.err')).some((e) => e.textContent !== 'errores en: malo'),
  );

  // Nodes gone: only "sin nodos configurados".
  await page.evaluate(() => QVN.nodes.list().forEach((n) => QVN.nodes.remove(n.id)));
  await page.locator('#rulesBtn').click();
  await page.locator('#rulesBtn').click();
  await until(page, () => document.querySelector('#rulesPanel .pop-note').textContent === 'sin nodos configurados');
  assert.equal(await pop.locator('.rules-sel').isVisible(), false);
  assert.equal(await pop.locator('.rules-ta').nth(1).isVisible(), false);
  assert.equal(await btn(pop, 'guardar en el nodo').isVisible(), false);
  assert.deepEqual(problems, []);
});

test('settings popover: density, theme and beep', async (t) => {
  const { page, problems } = await panelsPage(t);
  const root = () =>
    page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      density: document.documentElement.dataset.density,
      meta: document.querySelector('meta[name="theme-color"]').content,
      font: getComputedStyle(document.documentElement).fontSize,
      scheme: getComputedStyle(document.documentElement).colorScheme,
      stored: JSON.parse(localStorage.getItem('qvn_settings')),
    }));
  assert.deepEqual(await root().then((r) => [r.theme, r.density, r.meta, r.font, r.scheme]), [
    'dark',
    'comfort',
    '#0d1117',
    '16px',
    'dark',
  ]);
  await page.locator('#setBtn').click();
  const pop = page.locator('#setPanel');
  assert.deepEqual(await pop.locator('.pop-h').allTextContents(), ['densidad', 'tema', 'sonido']);
  assert.deepEqual(await pop.locator('.segbtn').allTextContents(), ['cómodo', 'compacto', 'oscuro', 'claro']);
  assert.deepEqual(await pop.locator('.segbtn.on').allTextContents(), ['cómodo', 'oscuro']);
  await btn(pop, 'claro').click();
  await btn(pop, 'compacto').click();
  let r = await root();
  assert.deepEqual([r.theme, r.density, r.meta, r.font, r.scheme], ['light', 'compact', '#f6f8fa', '14px', 'light']);
  assert.equal(r.stored.theme, 'light');
  assert.deepEqual(await pop.locator('.segbtn.on').allTextContents(), ['compacto', 'claro']);
  assert.equal(
    await pop.locator('.pop-note').textContent(),
    'el navegador puede pedir un toque previo para habilitar audio',
  );
  const beep = pop.getByLabel('beep al pedir permiso');
  assert.equal(await beep.isChecked(), false);
  await beep.check();
  assert.equal((await root()).stored.beep, true);
  await page.reload();
  await until(page, () => document.documentElement.dataset.theme === 'light');
  r = await root();
  assert.deepEqual([r.density, r.meta], ['compact', '#f6f8fa']);
  await page.locator('#setBtn').click();
  await btn(page.locator('#setPanel'), 'oscuro').click();
  await btn(page.locator('#setPanel'), 'cómodo').click();
  r = await root();
  assert.deepEqual([r.theme, r.density, r.meta, r.font], ['dark', 'comfort', '#0d1117', '16px']);
  assert.deepEqual(problems, []);
});

test('update badge: install, then restart; a failure; a newer announcement', async (t) => {
  // A stand-in for the update commands, put into the page API object as it is created.
  const double = () => {
    let qvn;
    window.__upd = { installs: 0, restarts: 0, fail: null, cbs: [] };
    Object.defineProperty(window, 'QVN', {
      configurable: true,
      get: () => qvn,
      set(real) {
        qvn = real;
        real.onUpdateAvailable = (cb) => window.__upd.cbs.push(cb);
        real.updateInstall = () =>
          new Promise((resolve, reject) => {
            window.__upd.installs += 1;
            window.__upd.settle = () => (window.__upd.fail ? reject(window.__upd.fail) : resolve(null));
          });
        real.restartApp = () => {
          window.__upd.restarts += 1;
          return new Promise(() => {});
        };
      },
    });
  };
  const { page, problems } = await panelsPage(t, { init: [[double]] });
  const badge = page.locator('#updBadge');
  assert.equal(await badge.count(), 0);
  await page.evaluate(() => window.__upd.cbs.forEach((cb) => cb('0.3.0')));
  assert.equal(await badge.textContent(), '↑ v0.3.0');
  assert.equal(await badge.getAttribute('title'), 'actualizar ahora');
  assert.equal(await badge.evaluate((b) => b.nextElementSibling.id), 'bellBtn');
  assert.ok(await badge.evaluate((b) => b.classList.contains('updBadge')));

  await badge.click();
  assert.equal(await badge.textContent(), 'actualizando…');
  assert.equal(await badge.isDisabled(), true);
  await page.evaluate(() => window.__upd.settle());
  await until(page, () => document.getElementById('updBadge').textContent === 'reiniciar ↻');
  assert.equal(await badge.getAttribute('title'), 'reiniciar para aplicar');
  assert.equal(await badge.isEnabled(), true);
  await badge.click();
  assert.deepEqual(await page.evaluate(() => [window.__upd.installs, window.__upd.restarts]), [1, 1]);

  // A newer announcement while it says "reiniciar ↻": one badge, the new version.
  await page.evaluate(() => window.__upd.cbs.forEach((cb) => cb('0.3.1')));
  assert.equal(await badge.textContent(), '↑ v0.3.1');
  assert.equal(await page.locator('.updBadge').count(), 1);
  await page.evaluate(() => (window.__upd.fail = 'firma inválida'));
  await badge.click();
  await page.evaluate(() => window.__upd.settle());
  await until(page, () => document.getElementById('updBadge').textContent === 'error');
  assert.equal(await badge.getAttribute('title'), 'firma inválida');
  assert.equal(await badge.isDisabled(), true);
  const look = await badge.evaluate((b) => ({
    bg: getComputedStyle(b).backgroundImage,
    color: getComputedStyle(b).color,
    opacity: getComputedStyle(b).opacity,
  }));
  assert.match(look.bg, /linear-gradient\(90deg, rgb\(124, 77, 255\), rgb\(255, 138, 61\)\)/);
  assert.equal(look.color, 'rgb(255, 255, 255)');
  assert.ok(Number(look.opacity) < 1, 'dimmed when disabled');
  assert.deepEqual(problems, []);
});
