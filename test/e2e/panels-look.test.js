'use strict';
// The visual design in Chromium: the tokens and values the design fixes, read back as computed
// styles (one table), and screenshots of the main screens in both themes at the three widths and
// with a coarse pointer, saved under test-results/screenshots/ for people to look at.
const test = require('node:test');
const assert = require('node:assert/strict');
const { chatPage, newSession, prompt, waitState, until } = require('./helpers/chat-kit.js');
const { coarse, shot } = require('./helpers/panels-kit.js');

// [token, dark, light]
const TOKENS = [
  ['--bg', '#0d1117', '#f6f8fa'],
  ['--panel', '#161b22', '#ffffff'],
  ['--panel-2', '#1c2128', '#ffffff'],
  ['--panel-3', '#21262d', '#eff1f4'],
  ['--border', '#30363d', '#d0d7de'],
  ['--border-soft', '#21262d', '#e5e9ee'],
  ['--fg', '#e6edf3', '#1f2328'],
  ['--dim', '#a5b1bc', '#59636e'],
  ['--dimmer', '#7d8790', '#6e7781'],
  ['--acc', '#58a6ff', '#0969da'],
  ['--acc-h', '#79b8ff', '#0757ba'],
  ['--acc-soft', '#58a6ff14', '#ddf4ff'],
  ['--acc-soft2', '#58a6ff26', '#b6e3ff'],
  ['--acc-bd', '#58a6ff3d', '#0969da40'],
  ['--acc-ring', '#58a6ff2e', '#0969da30'],
  ['--acc-strong', '#58a6ff80', '#0969da80'],
  ['--acc-ping', '#58a6ff70', '#0969da70'],
  ['--on-acc', '#04101f', '#ffffff'],
  ['--ok', '#3fb950', '#1a7f37'],
  ['--warn', '#d29922', '#9a6700'],
  ['--err', '#f85149', '#cf222e'],
  ['--err-fg', '#ffb3ae', '#a40e26'],
  ['--ok-soft', '#3fb95012', '#dafbe1'],
  ['--ok-bd', '#3fb9503d', '#1a7f3740'],
  ['--warn-soft', '#d2992214', '#fff3bf'],
  ['--warn-soft2', '#d2992208', '#fff8c5'],
  ['--warn-bd', '#d2992255', '#d4a72c66'],
  ['--warn-row', '#d2992210', '#fff8c5'],
  ['--warn-glow', '#d2992290', '#d4a72c90'],
  ['--err-soft', '#f8514912', '#ffebe9'],
  ['--err-soft2', '#f8514914', '#ffebe9'],
  ['--err-bd', '#f8514950', '#ff818266'],
  ['--err-bd2', '#f851493d', '#cf222e40'],
  ['--user-bg1', '#1f6feb3d', '#ddf4ff'],
  ['--user-bg2', '#1f6feb29', '#d2ecff'],
  ['--user-bd', '#1f6feb55', '#a9d2f5'],
  ['--hover', '#ffffff07', '#1f23280a'],
  ['--hover-2', '#ffffff10', '#1f232814'],
  ['--open-bg', '#ffffff05', '#1f232808'],
  ['--sel-preview', '#58a6ff0a', '#ddf4ff80'],
  ['--ico-dim', '#3d444d', '#c8d0d9'],
  ['--pv-dash', '#7d879077', '#8c959f77'],
  ['--code-bg', '#0a0e14', '#f6f8fa'],
  ['--code-inline', '#6e768126', '#818b981f'],
  ['--code-inline-bd', '#ffffff0d', '#d0d7de80'],
  ['--cmd-fg', '#a5d6ff', '#0550ae'],
  ['--toolcard-bg', '#161b2280', '#f6f8fa'],
  ['--placeholder', '#576069', '#6e7781'],
  ['--btn-hbg', '#2d333b', '#eef1f4'],
  ['--btn-hbd', '#444c56', '#c9d1d9'],
  ['--note-bg', '#ffffff05', '#f6f8fa'],
  ['--sel-bg', '#58a6ff3d', '#0969da33'],
  ['--scroll', '#30363d', '#c5cdd5'],
  ['--scroll-h', '#484f58', '#8c959f'],
  ['--shimmer', '#ffffff09', '#ffffff90'],
  ['--overlay', '#000a', '#57606a80'],
  ['--drawer-sh', '12px 0 40px #000c', '12px 0 40px #8c959f66'],
  ['--hdr-1', '#181d24', '#ffffff'],
  ['--dot-off-sh', '#f8514922', '#cf222e22'],
  ['--dot-on-1', '#3fb95080', '#1a7f3780'],
  ['--dot-on-2', '#3fb9501f', '#1a7f371f'],
  ['--dadd-bg', '#3fb9501c', '#dafbe1'],
  ['--ddel-bg', '#f851491c', '#ffebe9'],
  ['--hit-bg', '#d2992266', '#ffe9a8'],
  ['--hit-cur', '#d29922', '#d4a72c'],
  ['--on-hit', '#04101f', '#1f2328'],
  ['--shadow-1', '0 4px 16px #0006, inset 0 1px 0 #ffffff07', '0 1px 3px #1f23280a, 0 4px 14px #1f23280f'],
  ['--shadow-2', '0 12px 36px #000b', '0 8px 24px #8c959f40, 0 20px 48px #8c959f2e'],
  ['--r-sm', '6px', '6px'],
  ['--r-md', '10px', '10px'],
  ['--r-lg', '14px', '14px'],
  ['--r-pill', '99px', '99px'],
  ['--r-tail', '4px', '4px'],
  ['--ease', 'cubic-bezier(.2, .7, .3, 1)', 'cubic-bezier(.2, .7, .3, 1)'],
  ['--z-slash', '8', '8'],
  ['--z-ov', '55', '55'],
  ['--z-sb', '56', '56'],
  ['--z-pop', '60', '60'],
  ['--z-pal', '65', '65'],
  ['--z-toast', '70', '70'],
  [
    '--mono',
    'ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace',
    'ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace',
  ],
];

const WIDTHS = {
  narrow: { width: 420, height: 860 },
  medium: { width: 1000, height: 760 },
  wide: { width: 1440, height: 900 },
};

async function setTheme(page, theme) {
  await page.evaluate(async (th) => {
    document.getElementById('setBtn').click();
    const b = Array.from(document.querySelectorAll('#setPanel .segbtn')).find((x) => x.dataset.value === th);
    b.click();
    document.getElementById('setBtn').click();
  }, theme);
  await until(page, (th) => document.documentElement.dataset.theme === th, theme);
}

/** The drawer has finished sliding in. */
function drawerIn(page) {
  return until(page, () => new DOMMatrix(getComputedStyle(document.getElementById('sidebar')).transform).m41 === 0);
}

async function richChat(page) {
  const waiting = await newSession(page);
  await prompt(page, waiting, 'title "despliegue a producción" permiso');
  const id = await newSession(page);
  await prompt(page, id, 'title "refactor del parser" hola, revisá el parser y corré los tests tool plan');
  await waitState(page, id, 'idle');
  await prompt(
    page,
    id,
    'say "Listo: el **parser** ahora acepta `--flag` y los tests pasan.\n\n```js\nconst x = parse(argv);\n```"',
  );
  await waitState(page, id, 'idle');
  await waitState(page, waiting, 'waiting_permission');
  await page.evaluate(() => QVN_UI.hooks.refresh());
  return { id, waiting };
}

test('tokens and fixed values read back from the computed styles', async (t) => {
  const { page, problems } = await chatPage(t, { viewport: WIDTHS.wide });
  const read = () =>
    page.evaluate(
      (names) => {
        const cs = getComputedStyle(document.documentElement);
        return names.map((n) => cs.getPropertyValue(n).trim());
      },
      TOKENS.map((r) => r[0]),
    );
  // Written forms that mean the same value: spacing, quote style, a leading zero.
  const norm = (v) =>
    v
      .replace(/\s+/g, ' ')
      .replace(/,\s*/g, ', ')
      .replace(/'/g, '"')
      .replace(/(^|[^\d])0\./g, '$1.');
  for (const [theme, col] of [
    ['dark', 1],
    ['light', 2],
  ]) {
    if (theme === 'light') await setTheme(page, 'light');
    const got = await read();
    const wrong = TOKENS.filter((r, i) => norm(got[i]) !== norm(r[col])).map(
      (r) => `${r[0]}: ${got[TOKENS.indexOf(r)]} (want ${r[col]})`,
    );
    assert.deepEqual(wrong, [], theme);
    const body = await page.evaluate(() => {
      const cs = getComputedStyle(document.body);
      return {
        bg: cs.backgroundColor,
        fg: cs.color,
        font: cs.fontFamily,
        lh: cs.lineHeight,
        size: cs.fontSize,
        scheme: getComputedStyle(document.documentElement).colorScheme,
      };
    });
    assert.deepEqual(
      body,
      theme === 'dark'
        ? {
            bg: 'rgb(13, 17, 23)',
            fg: 'rgb(230, 237, 243)',
            font: '-apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif',
            lh: '25.6px',
            size: '16px',
            scheme: 'dark',
          }
        : {
            bg: 'rgb(246, 248, 250)',
            fg: 'rgb(31, 35, 40)',
            font: '-apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif',
            lh: '25.6px',
            size: '16px',
            scheme: 'light',
          },
    );
  }
  await setTheme(page, 'dark');

  // Layout values at the three widths (rem = 16px), the drawer, popovers, palette and toasts.
  const layout = async (size) => {
    await page.setViewportSize(size);
    return page.evaluate(() => {
      const sb = document.getElementById('sidebar');
      const cs = getComputedStyle(sb);
      return { width: Math.round(sb.getBoundingClientRect().width), position: cs.position };
    });
  };
  assert.deepEqual(
    await layout({ width: 959, height: 700 }),
    { width: Math.round(Math.min(21 * 16, 0.86 * 959)), position: 'fixed' },
    '59.94rem: a drawer',
  );
  assert.deepEqual(
    await layout({ width: 960, height: 700 }),
    { width: 264, position: 'static' },
    '60rem: 16.5rem column',
  );
  assert.deepEqual(await layout({ width: 1279, height: 700 }), { width: 264, position: 'static' });
  assert.deepEqual(await layout({ width: 1280, height: 700 }), { width: 304, position: 'static' }, '80rem: 19rem');
  await page.setViewportSize(WIDTHS.wide);

  const values = await page.evaluate(async () => {
    const px = (e, p) => getComputedStyle(e)[p];
    document.getElementById('setBtn').click();
    const set = document.getElementById('setPanel');
    // Layout boxes (offset*), not the drawn ones: the entry animation scales the popover.
    const pop = {
      w: set.offsetWidth,
      radius: px(set, 'borderTopLeftRadius'),
      maxH: px(set, 'maxHeight'),
      right: innerWidth - set.offsetLeft - set.offsetWidth,
      z: px(set, 'zIndex'),
    };
    const top = Math.round(document.getElementById('topbar').getBoundingClientRect().bottom + 4);
    pop.top = set.offsetTop - top;
    document.getElementById('rulesBtn').click();
    const rulesW = document.getElementById('rulesPanel').offsetWidth;
    document.getElementById('rulesBtn').click();
    QVN_UI.toast('hola');
    const toast = document.querySelector('#toasts .toast');
    const tb = document.getElementById('toasts').getBoundingClientRect();
    const head = document.getElementById('topbar');
    const title = document.getElementById('viewTitle');
    const icon = document.getElementById('setBtn');
    return {
      pop,
      rulesW,
      toastW: tb.width,
      toastRight: innerWidth - tb.right,
      toastBorder: px(toast, 'borderLeftWidth'),
      toastSize: px(toast, 'fontSize'),
      head: { gap: px(head, 'columnGap'), pad: px(head, 'padding') },
      title: { size: px(title, 'fontSize'), weight: px(title, 'fontWeight'), max: px(title, 'maxWidth') },
      icon: [icon.getBoundingClientRect().width, icon.getBoundingClientRect().height],
      dot: px(document.getElementById('wsdot'), 'width'),
    };
  });
  assert.deepEqual(values, {
    pop: { w: 384, radius: '14px', maxH: `${0.62 * 900}px`, right: 8, z: '60', top: 0 },
    rulesW: 544,
    toastW: 384,
    toastRight: 12,
    toastBorder: '3px',
    toastSize: '13.12px',
    head: { gap: '8px', pad: '8px 12px' },
    title: { size: '14.72px', weight: '600', max: `${0.4 * 1440}px` },
    icon: [32, 32],
    dot: '8px',
  });
  // The connection dot when the stream is open and no request is slow: green.
  await until(page, () => {
    const dot = document.getElementById('wsdot');
    return (
      dot.classList.contains('on') &&
      !dot.classList.contains('slow') &&
      getComputedStyle(dot).backgroundColor === 'rgb(63, 185, 80)'
    );
  });
  // The palette: 12vh from the top, min(94vw, 34rem) wide, the selected row accent-tinted.
  await page.keyboard.press('Escape');
  await page.locator('body').press('Control+k');
  const pal = await page.evaluate(() => {
    const d = document.querySelector('.palette');
    return {
      top: d.offsetTop,
      w: d.offsetWidth,
      z: getComputedStyle(document.getElementById('palWrap')).zIndex,
      input: getComputedStyle(document.getElementById('palIn')).fontSize,
    };
  });
  assert.deepEqual(pal, { top: 108, w: 544, z: '65', input: '15.2px' });
  await page.keyboard.press('Escape');
  // Compact density: the root is 14px and every rem follows.
  await page.evaluate(() => {
    document.getElementById('setBtn').click();
    document.querySelector('#setPanel .segbtn[data-value="compact"]').click();
  });
  assert.deepEqual(
    await page.evaluate(() => [
      getComputedStyle(document.documentElement).fontSize,
      document.getElementById('setBtn').getBoundingClientRect().width,
    ]),
    ['14px', 28],
  );
  // A coarse pointer: 2.5rem icon buttons (compact: 35px).
  await coarse(page.context(), page);
  assert.equal(await page.evaluate(() => document.getElementById('setBtn').getBoundingClientRect().width), 35);

  // Reduced motion: animations last .001s and run once; toasts are not animated at all.
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const motion = await page.evaluate(() => {
    QVN_UI.toast('quieto');
    const toasts = document.querySelectorAll('#toasts .toast');
    const t = getComputedStyle(toasts[toasts.length - 1]);
    const dot = getComputedStyle(document.getElementById('emptyview'));
    return { toast: t.animationName, view: dot.animationDuration, count: dot.animationIterationCount };
  });
  assert.deepEqual(motion, { toast: 'none', view: '0.001s', count: '1' });
  // Print: only the conversation, black on white, without the chrome around it.
  await page.emulateMedia({ media: 'print', reducedMotion: null });
  const print = await page.evaluate(() => ({
    hidden: ['topbar', 'sidebar', 'toasts', 'setPanel'].map(
      (id) => getComputedStyle(document.getElementById(id)).display,
    ),
    body: [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).color],
  }));
  assert.deepEqual(print, { hidden: ['none', 'none', 'none', 'none'], body: ['rgb(255, 255, 255)', 'rgb(0, 0, 0)'] });
  await page.emulateMedia({ media: null });
  assert.deepEqual(problems, []);
});

test('screenshots of the main screens: both themes, three widths, a coarse pointer', async (t) => {
  const { page, context, problems } = await chatPage(t, { viewport: WIDTHS.wide });
  const { id, waiting } = await richChat(page);
  await page.locator(`#list .sessrow[data-sid="${id}"]`).click();
  await until(
    page,
    (sid) =>
      document.querySelector(`.chatview[data-sid="${sid}"] .plan`) &&
      document.querySelector(`.chatview[data-sid="${sid}"] .toolcard`),
    id,
  );
  const saved = [];
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    for (const [w, size] of Object.entries(WIDTHS)) {
      await page.setViewportSize(size);
      await page.evaluate((sid) => QVN_UI.hooks.activate(sid), id);
      await page.locator('body').press('Control+f');
      await page.keyboard.type('parser');
      await page.keyboard.press('Escape'); // closes the find bar: screenshot the chat plain first
      saved.push(await shot(page, `${theme}-${w}-chat`));
      await page.locator('body').press('Control+f');
      await page.keyboard.press('Enter');
      saved.push(await shot(page, `${theme}-${w}-find`));
      await page.keyboard.press('Escape');
      await page.evaluate((sid) => QVN_UI.hooks.openSess(sid, { act: true }), waiting);
      await until(page, () => document.querySelector('.chatview.active .perms:not(.hidden)'));
      saved.push(await shot(page, `${theme}-${w}-permission`));
      await page.evaluate(() => QVN_UI.hooks.activate(null));
      await page.locator('#emptyview .nodelist').waitFor();
      saved.push(await shot(page, `${theme}-${w}-nodes`));
      if (w === 'narrow') {
        await page.locator('#menuBtn').click();
        await until(page, () => document.body.classList.contains('drawer-open'));
        await drawerIn(page);
        saved.push(await shot(page, `${theme}-${w}-drawer`));
        await page.keyboard.press('Escape');
      }
      if (w !== 'narrow') {
        await page.locator('#setBtn').click();
        saved.push(await shot(page, `${theme}-${w}-settings`));
        await page.locator('#rulesBtn').click();
        await page.locator('#rulesPanel .pop-note').waitFor();
        await until(page, () => document.querySelector('#rulesPanel .pop-note').textContent !== 'cargando…');
        saved.push(await shot(page, `${theme}-${w}-rules`));
        await page.keyboard.press('Escape');
        await page.locator('body').press('Control+k');
        saved.push(await shot(page, `${theme}-${w}-palette`));
        await page.keyboard.press('Escape');
        await page.evaluate(() => QVN_UI.hooks.activate(null));
      }
    }
    // A touch device at the narrow width: the larger targets.
    await page.setViewportSize(WIDTHS.narrow);
    await coarse(context, page, true);
    await page.evaluate((sid) => QVN_UI.hooks.activate(sid), id);
    saved.push(await shot(page, `${theme}-coarse-chat`));
    await page.locator('#menuBtn').click();
    await drawerIn(page);
    saved.push(await shot(page, `${theme}-coarse-drawer`));
    await page.keyboard.press('Escape');
    await page.evaluate(() => QVN_UI.hooks.activate(null));
    saved.push(await shot(page, `${theme}-coarse-nodes`));
    await coarse(context, page, false);
    await page.setViewportSize(WIDTHS.wide);
  }
  // The login card (web mode's first screen), once per theme.
  await page.evaluate(() => QVN_UI.showLogin());
  for (const theme of ['light', 'dark']) {
    await page.evaluate((th) => (document.documentElement.dataset.theme = th), theme);
    saved.push(await shot(page, `${theme}-wide-login`));
  }
  assert.ok(saved.length >= 40, `screenshots saved: ${saved.length}`);
  assert.deepEqual(problems, []);
});
