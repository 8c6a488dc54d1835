// The slash popup of a composer: the agent's commands filtered by what follows a lone slash.
import { el, show } from './dom.js';
import { flashNote } from './composer.js';
import { composerParts } from './composer-parts.js';

const MAX_ITEMS = 60;

/** Lower-cased filter when the whole text is a slash and non-space characters; else null. */
export function slashFilter(text) {
  const m = /^\/(\S*)$/.exec(String(text));
  return m ? m[1].toLowerCase() : null;
}

/** The argument hint a command declares, or null. */
export function cmdInputHint(cmd) {
  if (!cmd || typeof cmd !== 'object') return null;
  const input = cmd.input;
  if (typeof input === 'string') return input;
  const present = (v) => v !== undefined && v !== null && v !== '';
  const cands = [
    input && typeof input === 'object' ? input.hint : null,
    input && typeof input === 'object' ? input.description : null,
    cmd.hint,
    cmd.inputHint,
  ];
  const hit = cands.find(present);
  return hit === undefined ? null : String(hit);
}

/** Footer text for the selected command. */
export function slashFootText(cmd) {
  if (!cmd) return '';
  const desc = cmd.description ? String(cmd.description) : '';
  const hint = cmdInputHint(cmd);
  return desc + (hint !== null ? (desc ? ' — ' : '') + 'args: ' + hint : '');
}

export function closeSlash(view) {
  if (!view) return;
  view.slashOpen = false;
  view.slashList = [];
  const p = composerParts(view);
  if (p && p.pop) {
    p.pop.replaceChildren();
    show(p.pop, false);
  }
}

export function renderSlashFoot(view) {
  const foot = view.slashFoot;
  if (!foot) return;
  const text = slashFootText(view.slashList[view.slashIdx]);
  foot.textContent = text;
  show(foot, !!text);
}

export function markSlashSel(view, i) {
  const p = composerParts(view);
  if (!p) return;
  view.slashIdx = i;
  const items = p.pop.querySelectorAll('.slash-item');
  items.forEach((it, k) => it.classList.toggle('sel', k === i));
  if (items[i] && items[i].scrollIntoView) items[i].scrollIntoView({ block: 'nearest' });
  renderSlashFoot(view);
}

export function pickSlash(view, name) {
  const p = composerParts(view);
  if (!p) return;
  const cmd = (Array.isArray(view.commands) ? view.commands : []).find((c) => c && c.name === name);
  p.ta.value = '/' + name + ' ';
  closeSlash(view);
  p.grow();
  p.ta.focus();
  const hint = cmdInputHint(cmd);
  if (hint !== null) flashNote(view, '/' + name + ' ' + hint, 6000);
}

export function refreshSlash(view) {
  const p = composerParts(view);
  if (!p) return;
  const f = slashFilter(p.ta.value);
  if (f === null || !view.live || p.ta.disabled) {
    closeSlash(view);
    return;
  }
  view.slashOpen = true;
  const known = Array.isArray(view.commands);
  const list = known
    ? view.commands.filter((c) => c && String(c.name).toLowerCase().includes(f)).slice(0, MAX_ITEMS)
    : [];
  view.slashList = list;
  if (!(view.slashIdx >= 0 && view.slashIdx < list.length)) view.slashIdx = list.length ? 0 : -1;
  const kids = [];
  if (!known) kids.push(el('div', { className: 'slash-empty', text: 'cargando comandos…' }));
  else if (!list.length) kids.push(el('div', { className: 'slash-empty', text: 'sin comandos' }));
  list.forEach((c, i) => {
    kids.push(
      el(
        'div',
        {
          className: 'slash-item' + (i === view.slashIdx ? ' sel' : ''),
          attrs: { role: 'option', 'aria-selected': i === view.slashIdx ? 'true' : 'false' },
          on: {
            pointerdown: (e) => {
              e.preventDefault();
              pickSlash(view, c.name);
            },
            mousemove: () => {
              if (view.slashIdx !== i) markSlashSel(view, i);
            },
          },
        },
        el('span', { className: 'sc-name', text: '/' + c.name }),
        el('span', { className: 'sc-desc', text: c.description || '' }),
      ),
    );
  });
  view.slashFoot = el('div', { className: 'slash-foot' });
  kids.push(view.slashFoot);
  p.pop.replaceChildren(...kids);
  renderSlashFoot(view);
  show(p.pop, true);
}
