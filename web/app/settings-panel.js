// The settings popover (density, theme, beep), rebuilt when it opens and after each change.
import { $, el } from './dom.js';
import { S, applySettings, saveSettings } from './state.js';
import { hooks, provide } from './hooks.js';

const SEGMENTS = [
  {
    key: 'density',
    title: 'densidad',
    options: [
      ['comfort', 'cómodo'],
      ['compact', 'compacto'],
    ],
  },
  {
    key: 'theme',
    title: 'tema',
    options: [
      ['dark', 'oscuro'],
      ['light', 'claro'],
    ],
  },
];

function segment(def, panel) {
  const current = S.settings[def.key] === def.options[1][0] ? def.options[1][0] : def.options[0][0];
  const seg = el('div', { className: 'seg', attrs: { role: 'group', 'aria-label': def.title } });
  for (const [value, label] of def.options) {
    const on = value === current;
    const b = el('button', {
      className: 'segbtn' + (on ? ' on' : ''),
      text: label,
      attrs: { type: 'button', 'aria-pressed': on, 'data-value': value },
    });
    b.addEventListener('click', () => {
      S.settings[def.key] = value;
      applySettings();
      renderSetPanel(panel);
    });
    seg.append(b);
  }
  return [el('div', { className: 'pop-h', text: def.title }), seg];
}

export function renderSetPanel(panel = $('setPanel')) {
  if (!panel) return;
  const box = el('input', { attrs: { type: 'checkbox' } });
  box.checked = S.settings.beep === true;
  box.addEventListener('change', () => {
    S.settings.beep = box.checked;
    saveSettings();
    if (box.checked) hooks.beep();
  });
  panel.replaceChildren(
    ...SEGMENTS.flatMap((d) => segment(d, panel)),
    el('div', { className: 'pop-h', text: 'sonido' }),
    el('label', { className: 'setrow' }, box, el('span', { text: 'beep al pedir permiso' })),
    el('div', { className: 'pop-note', text: 'el navegador puede pedir un toque previo para habilitar audio' }),
  );
}

provide({ renderSetPanel });
