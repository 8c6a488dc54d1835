// Creating, duplicating and deleting sessions: the new-session box with its initial mode, model
// and node selects, and the duplicate and delete row actions.
import { $, el, show } from './dom.js';
import { S, QVN_EMBED } from './state.js';
import { hooks, provide } from './hooks.js';
import { api } from './api.js';
import { toast } from './ui.js';
import { displayTitle } from './util.js';

const msgOf = (e) => (e && e.message ? e.message : String(e));

/** Rebuilds a select from [value, label] pairs, keeping its value when it still exists. */
export function fillSelOpts(sel, pairs, defLabel) {
  if (!sel) return;
  const keep = sel.value;
  const opts = pairs.length ? [el('option', { text: defLabel, attrs: { value: '' } })] : [];
  for (const [value, label] of pairs) opts.push(el('option', { text: label, attrs: { value } }));
  sel.replaceChildren(...opts);
  if (pairs.some(([v]) => String(v) === keep)) sel.value = keep;
  show(sel, pairs.length > 0);
}

export function fillNewboxSels() {
  const modes = S.knownModes && Array.isArray(S.knownModes.availableModes) ? S.knownModes.availableModes : [];
  fillSelOpts(
    $('newMode'),
    modes.filter((m) => m && m.id != null).map((m) => [String(m.id), 'modo: ' + (m.name || m.id)]),
    'modo: default',
  );
  const models = S.knownModel && Array.isArray(S.knownModel.options) ? S.knownModel.options : [];
  fillSelOpts(
    $('newModel'),
    models.filter((o) => o && o.value != null).map((o) => [String(o.value), 'modelo: ' + (o.name || o.value)]),
    'modelo: default',
  );
}

export function fillNodeSel() {
  const sel = $('newNode');
  if (!sel) return;
  if (!QVN_EMBED) {
    show(sel, false);
    return;
  }
  const nodes = globalThis.QVN.nodes.list().filter((n) => n.status === 'ok');
  const keep = sel.value;
  sel.replaceChildren(...nodes.map((n) => el('option', { text: 'nodo: ' + (n.name || n.id), attrs: { value: n.id } })));
  if (nodes.some((n) => n.id === keep)) sel.value = keep;
  show(sel, nodes.length >= 2);
}

async function createSession() {
  const cwdEl = $('newCwd');
  const promptEl = $('newPrompt');
  const cwd = (cwdEl && cwdEl.value.trim()) || '/root';
  const prompt = promptEl ? promptEl.value.trim() : '';
  const node = $('newNode') ? $('newNode').value : '';
  const mode = $('newMode') ? $('newMode').value : '';
  const model = $('newModel') ? $('newModel').value : '';
  const body = { cwd };
  if (prompt) body.prompt = prompt;
  if (node) body.node = node;
  // Creating can take a while (the node starts an agent): a second click must not make a twin.
  const btn = $('newBtn');
  if (btn) btn.disabled = true;
  let r;
  try {
    r = await api('/sessions', { method: 'POST', body });
  } catch (e) {
    toast(msgOf(e));
    return;
  } finally {
    if (btn) btn.disabled = false;
  }
  if (cwdEl) cwdEl.value = '';
  if (promptEl) promptEl.value = '';
  await hooks.refresh().catch(() => {});
  const id = r && r.sessionId;
  if (!id) return;
  hooks.openSess(id, { act: true, focus: true });
  if (mode)
    api('/sessions/' + id + '/mode', { method: 'POST', body: { modeId: mode } }).catch((e) =>
      toast('modo inicial: ' + msgOf(e)),
    );
  if (model) {
    api('/sessions/' + id + '/config', { method: 'POST', body: { configId: 'model', value: model } }).catch((e) =>
      toast('modelo inicial: ' + msgOf(e)),
    );
  }
}

/** New session in the same directory on the default node. */
export async function dupSession(rec) {
  let r;
  try {
    r = await api('/sessions', { method: 'POST', body: { cwd: rec.cwd || '/root' } });
  } catch (e) {
    toast('no se pudo duplicar: ' + msgOf(e));
    return;
  }
  await hooks.refresh().catch(() => {});
  if (r && r.sessionId) hooks.openSess(r.sessionId, { act: true, focus: true });
  else toast('sesión duplicada', 'ok');
}

export async function delSession(rec) {
  if (!window.confirm('¿Eliminar la sesión "' + displayTitle(rec, rec.id) + '"?')) return;
  try {
    await api('/sessions/' + rec.id, { method: 'DELETE' });
  } catch (e) {
    toast('no se pudo eliminar: ' + msgOf(e));
    return;
  }
  const wasActive = S.active === rec.id;
  hooks.dropTv(rec.id);
  hooks.clearUnread(rec.id);
  if (wasActive) hooks.activate(null);
  hooks.updateAttn();
  await hooks.refresh().catch((e) => toast(msgOf(e)));
}

function createNewboxSels() {
  const btn = $('newBtn');
  if (!btn || $('newMode')) return;
  const mk = (id, title, label) =>
    el('select', { className: 'nsel hidden', title, attrs: { id, 'aria-label': label } });
  btn.before(
    mk('newMode', 'modo inicial (opcional)', 'modo inicial de la nueva sesión'),
    mk('newModel', 'modelo inicial (opcional)', 'modelo inicial de la nueva sesión'),
    mk('newNode', 'nodo destino', 'nodo donde crear la sesión'),
  );
  btn.addEventListener('click', createSession);
  fillNewboxSels();
  fillNodeSel();
  if (QVN_EMBED) globalThis.QVN.onNodesChanged(fillNodeSel);
}

provide({ fillNewboxSels, fillNodeSel, dupSession, delSession, startup: createNewboxSels });
