// One row of the session list. A row is rebuilt only when what it shows changed (its signature);
// the relative time and the unread badge are patched in place, so a refresh or a burst of
// activity that changes nothing visible touches no row.
import { el } from './dom.js';
import { S } from './state.js';
import { stateOf, displayTitle, relTime } from './util.js';
import { countText } from './list-model.js';

export const metaOf = (id) => S.sessMeta.get(id) || { pin: false, tag: '', note: '' };

/** Everything a row shows except its relative time and unread count. */
export function rowSig(rec) {
  const id = rec.id;
  const v = S.tabs.get(id);
  const m = metaOf(id);
  return JSON.stringify([
    rec.title,
    rec.cwd,
    rec.node,
    rec._nl,
    rec.locked === true,
    stateOf(rec),
    v ? (v.live ? 'live' : 'preview') : '',
    S.active === id,
    !!m.pin,
    m.tag || '',
    m.note || '',
  ]);
}

function tooltip(rec, title, v, m) {
  const lines = [title];
  if (String(rec.title || '').trim()) lines.push(rec.id);
  if (rec._nl) lines.push('nodo: ' + rec._nl);
  if (rec.cwd) lines.push(rec.cwd);
  if (m.tag) lines.push('tag: ' + m.tag);
  if (m.note) lines.push('nota: ' + m.note);
  if (rec.locked === true) lines.push('en uso por otro cliente');
  if (v && !v.live) lines.push('vista previa (solo lectura)');
  return lines.join('\n');
}

function act(cls, text, title, label, extra) {
  const b = el('button', {
    className: cls,
    text,
    title,
    attrs: Object.assign({ type: 'button', 'aria-label': label }, extra || {}),
  });
  return b;
}

/** Builds the row of a record (actions are handled by the list's delegated listeners). */
export function makeRow(rec) {
  const id = rec.id;
  const v = S.tabs.get(id);
  const m = metaOf(id);
  const st = stateOf(rec);
  const title = displayTitle(rec, id);
  const sel = S.active === id;
  const cls = ['sessrow'];
  if (v) cls.push('open');
  if (v && !v.live) cls.push('preview');
  if (m.pin) cls.push('pinned');
  if (sel) cls.push('sel');
  if (st === 'waiting_permission') cls.push('attn');
  const attrs = { 'data-sid': id, role: 'option', 'aria-selected': sel ? 'true' : 'false', tabindex: '0' };
  if (sel) attrs['aria-current'] = 'true';

  const r1 = el(
    'div',
    { className: 'r1' },
    v && v.live ? el('span', { className: 'tdot ' + st, attrs: { 'aria-hidden': 'true' } }) : null,
    v && !v.live ? el('span', { className: 'pvico', text: '👁', attrs: { 'aria-hidden': 'true' } }) : null,
    el('span', { className: 't', text: title }),
    rec.node ? el('span', { className: 'tagchip nodechip', text: rec._nl || rec.node }) : null,
    m.tag
      ? el('span', {
          className: 'tagchip',
          text: m.tag,
          title: 'tag — click para editar',
          attrs: { 'data-act': 'tag' },
        })
      : null,
  );

  const acts = el(
    'span',
    { className: 'acts' },
    act(
      'pinbtn' + (m.pin ? ' on' : ''),
      '📌',
      m.pin ? 'quitar de fijadas' : 'fijar arriba del todo',
      (m.pin ? 'desfijar' : 'fijar') + ' sesión ' + title,
      { 'aria-pressed': m.pin ? 'true' : 'false', 'data-act': 'pin' },
    ),
    act('tagbtn', '🏷', 'editar tag', 'editar tag de ' + title, { 'data-act': 'tag' }),
    act('dupbtn', '⧉', 'duplicar sesión (mismo cwd)', 'duplicar sesión ' + title, { 'data-act': 'dup' }),
    act('del', '🗑', 'eliminar sesión', 'eliminar sesión ' + title, { 'data-act': 'del' }),
    v && v.live
      ? act('pwr', '⏻', 'desactivar (descarga el proceso remoto)', 'desactivar sesión ' + title, { 'data-act': 'pwr' })
      : null,
  );

  const row = el(
    'div',
    { className: cls.join(' '), title: tooltip(rec, title, v, m), attrs },
    r1,
    el(
      'div',
      { className: 'm' },
      el('span', { className: 'cwd', text: rec.cwd || '' }),
      el('span', { className: 'rel', text: relTime(rec.updatedAt) }),
      acts,
    ),
  );
  patchBadge(row, S.unread.get(id) || 0);
  return row;
}

/** Sets, creates (before the actions) or removes the unread count of a row. */
export function patchBadge(row, n) {
  const line = row.querySelector('.m');
  if (!line) return;
  let c = line.querySelector('.tcount');
  if (!n) {
    if (c) c.remove();
    return;
  }
  const text = countText(n);
  if (!c) {
    c = el('span', { className: 'tcount', text });
    line.insertBefore(c, line.querySelector('.acts'));
  } else if (c.textContent !== text) {
    c.textContent = text;
  }
}

/** Patches the relative time when its text changed. */
export function patchRel(row, rec) {
  const r = row.querySelector('.rel');
  const text = relTime(rec.updatedAt);
  if (r && r.textContent !== text) r.textContent = text;
}
