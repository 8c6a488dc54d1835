// Default behaviour of the extension points that the frame itself can give: the session list
// and permission requests fill the global state, and the empty view lists the nodes with their
// status. The full session list, permission center and nodes view replace these.
import { $, el, show } from './dom.js';
import { S, QVN_EMBED } from './state.js';
import { hooks, provide } from './hooks.js';
import { api } from './api.js';
import { hidePanels, closeDrawer } from './ui.js';

const STATUS_LABEL = { off: 'desconectado', connecting: 'conectando…', ok: 'conectado', dead: 'caído' };

function nodeLine(n) {
  return el('div', { className: 'nodecard', attrs: { 'data-node': n.id } },
    el('div', { className: 'nc-head' },
      el('span', { className: 'nc-dot ' + n.status, title: STATUS_LABEL[n.status] || n.status }),
      el('span', { className: 'nc-name', text: n.name || n.id }),
      el('span', { className: 'nc-kind', text: n.kind || 'local' })),
    n.lastErr ? el('div', { className: 'nc-err', text: n.lastErr }) : null);
}

function renderNodesView() {
  const view = $('emptyview');
  if (!view || !QVN_EMBED) return;
  view.replaceChildren(
    el('div', { className: 'ev-title', text: 'nodos' }),
    el('div', { className: 'ev-hint', text: 'conectá un nodo para ver sus sesiones' }),
    el('div', { className: 'nodelist' }, ...globalThis.QVN.nodes.list().map(nodeLine)));
}

provide({
  async refresh() {
    const r = await api('/sessions');
    S.sessions = r && Array.isArray(r.sessions) ? r.sessions : [];
    hooks.renderList();
  },
  async loadPerms() {
    const r = await api('/permissions');
    S.perms.clear();
    for (const p of (r && Array.isArray(r.pending) ? r.pending : [])) {
      if (p && p.requestId !== undefined) S.perms.set(p.requestId, { sessionId: p.sessionId, params: p.params, at: p.at || Date.now() });
    }
    hooks.updateAttn();
  },
  activate(id) {
    S.active = id || null;
    hidePanels();
    closeDrawer();
    show($('emptyview'), !S.active);
    if (!S.active) hooks.renderNodesView();
  },
  renderNodesView,
  nodesChanged() {
    if (!S.active) hooks.renderNodesView();
  },
});
