// The rules popover: global rules (kept by the page and pushed to every node) and one node's own
// rules, rebuilt each time it opens.
import { $, el, show } from './dom.js';
import { QVN_EMBED } from './state.js';
import { provide } from './hooks.js';
import { api } from './api.js';
import { toast } from './ui.js';

const GLOBAL_HINT = 'markdown libre — se incrusta como bloque <!-- QVN:GLOBAL --> en el AGENTS.md global de cada nodo';
const msgOf = (e) => (e && e.message ? e.message : String(e));

function textArea(placeholder) {
  const ta = el('textarea', { className: 'rules-ta', attrs: { rows: 8, spellcheck: 'false' } });
  if (placeholder) ta.placeholder = placeholder;
  return ta;
}

function button(text, onClick) {
  const b = el('button', { text, attrs: { type: 'button' } });
  b.addEventListener('click', onClick);
  return b;
}

/** The toast of "guardar + aplicar en todos" from the answer's pushed entries. */
export function pushOutcome(answer) {
  const pushed = answer && Array.isArray(answer.pushed) ? answer.pushed : [];
  const failed = pushed.filter((p) => !p || !p.ok).map((p) => (p ? p.node : '?'));
  if (failed.length) return { text: 'errores en: ' + failed.join(', '), kind: 'err' };
  return { text: 'aplicado en ' + pushed.length + ' nodo(s)', kind: 'ok' };
}

/** The note under a node's rules. */
export function nodeNote(answer) {
  const a = answer || {};
  const hasGlobal = a.global !== undefined && a.global !== null;
  return (a.path ? a.path + ' · ' : '') + (hasGlobal ? 'tiene bloque global QVN' : 'sin bloque global QVN');
}

async function nodeIds() {
  if (QVN_EMBED) return globalThis.QVN.nodes.list().map((n) => ({ id: n.id, label: n.name || n.id }));
  try {
    const r = await api('/nodes');
    return (r && Array.isArray(r.nodes) ? r.nodes : [])
      .filter((n) => n && n.id)
      .map((n) => ({ id: String(n.id), label: String(n.id) }));
  } catch (e) {
    return [];
  }
}

export function renderRulesPanel(panel = $('rulesPanel')) {
  if (!panel) return;
  const globalTa = textArea(GLOBAL_HINT);
  api('/rules/global').then(
    (r) => {
      globalTa.value = r && typeof r.text === 'string' ? r.text : '';
    },
    (e) => toast(msgOf(e)),
  );
  const save = button('guardar', () =>
    api('/rules/global', { method: 'PUT', body: { text: globalTa.value } }).then(
      () => toast('globales guardadas', 'ok'),
      (e) => toast(msgOf(e)),
    ),
  );
  const push = button('guardar + aplicar en todos', () =>
    api('/rules/global', { method: 'PUT', body: { text: globalTa.value, push: true } }).then(
      (r) => {
        const o = pushOutcome(r);
        toast(o.text, o.kind);
      },
      (e) => toast(msgOf(e)),
    ),
  );

  const sel = el('select', { className: 'hsel rules-sel', attrs: { 'aria-label': 'nodo' } });
  const nodeTa = textArea('');
  const note = el('div', { className: 'pop-note' });
  const saveNode = button('guardar en el nodo', () => {
    const id = sel.value;
    api('/rules/' + encodeURIComponent(id), { method: 'PUT', body: { text: nodeTa.value } }).then(
      () => toast('guardado en ' + id, 'ok'),
      (e) => toast(msgOf(e)),
    );
  });
  const nodeActs = el('div', { className: 'rules-acts' }, saveNode);

  let loading = 0;
  const loadNode = () => {
    const id = sel.value;
    const mine = ++loading;
    nodeTa.value = '';
    note.textContent = 'cargando…';
    api('/rules/' + encodeURIComponent(id)).then(
      (r) => {
        if (mine !== loading) return;
        nodeTa.value = r && typeof r.nodeText === 'string' ? r.nodeText : '';
        note.textContent = nodeNote(r);
      },
      (e) => {
        if (mine === loading) note.textContent = msgOf(e);
      },
    );
  };
  sel.addEventListener('change', loadNode);

  panel.replaceChildren(
    el('div', { className: 'pop-h', text: 'reglas globales — aplican a todos los nodos' }),
    globalTa,
    el('div', { className: 'rules-acts' }, save, push),
    el('div', { className: 'pop-h', text: 'reglas del nodo — solo ese host' }),
    sel,
    nodeTa,
    note,
    nodeActs,
  );

  nodeIds().then((ids) => {
    if (!ids.length) {
      for (const e of [sel, nodeTa, nodeActs]) show(e, false);
      note.textContent = 'sin nodos configurados';
      return;
    }
    sel.replaceChildren(...ids.map((n) => el('option', { text: n.label, attrs: { value: n.id } })));
    loadNode();
  });
}

provide({ renderRulesPanel });
