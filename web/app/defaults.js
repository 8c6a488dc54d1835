// Default behaviour of the extension points that the frame itself can give: the session list
// and permission requests fill the global state. The full session list and permission center
// replace these.
import { $, show } from './dom.js';
import { S } from './state.js';
import { hooks, provide } from './hooks.js';
import { api } from './api.js';
import { hidePanels, closeDrawer } from './ui.js';

provide({
  async refresh() {
    const r = await api('/sessions');
    S.sessions = r && Array.isArray(r.sessions) ? r.sessions : [];
    hooks.renderList();
  },
  async loadPerms() {
    const r = await api('/permissions');
    S.perms.clear();
    for (const p of r && Array.isArray(r.pending) ? r.pending : []) {
      if (p && p.requestId !== undefined)
        S.perms.set(p.requestId, { sessionId: p.sessionId, params: p.params, at: p.at || Date.now() });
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
});
