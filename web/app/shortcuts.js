// Document-wide keys: the palette, the composer, find in the chat and the layered Escape.
import { $ } from './dom.js';
import { S } from './state.js';
import { hooks, provide } from './hooks.js';
import { hidePanels, closeDrawer } from './ui.js';
import { palOpen, palClose, palToggle } from './palette.js';
import { findOpen, findClose, findIsOpen } from './find.js';
import { renderSetPanel } from './settings-panel.js';
import { renderRulesPanel } from './rules-panel.js';

const loggedIn = () => !!S.token;
const activeView = () => (S.active ? S.tabs.get(S.active) || null : null);

function composerOf(view) {
  const root = view && (view.root || view.el || view.rootEl);
  const ta =
    (view && view.ta && view.ta.nodeType === 1 ? view.ta : null) || (root && root.querySelector('.barwrap textarea'));
  return view && view.live !== false && ta && !ta.disabled ? ta : null;
}

export function onKey(e) {
  const ctrl = e.ctrlKey || e.metaKey;
  const k = e.key;
  if (ctrl && !e.altKey && (k === 'k' || k === 'K')) {
    if (!loggedIn()) return;
    e.preventDefault();
    palToggle();
    return;
  }
  if (ctrl && k === '/') {
    e.preventDefault();
    const ta = composerOf(activeView());
    if (ta) ta.focus();
    return;
  }
  if (ctrl && !e.altKey && (k === 'f' || k === 'F')) {
    if (!loggedIn() || !S.active || palOpen()) return;
    const view = activeView();
    if (!view) return;
    e.preventDefault();
    findOpen(view);
    return;
  }
  if (k === 'Escape') {
    if (palOpen()) {
      palClose();
      return;
    }
    const view = activeView();
    if (view && findIsOpen(view)) {
      findClose(view);
      return;
    }
    hidePanels();
    closeDrawer();
    const main = $('main');
    if (main && e.target instanceof Node && main.contains(e.target)) {
      const f = $('filter');
      if (f) f.focus();
    }
  }
}

provide({
  startup() {
    document.addEventListener('keydown', onKey);
    // Every other module has installed its popover by now: the settings and rules ones go in
    // front of whatever draws the rest (the attention center).
    const rest = hooks.renderPanel;
    hooks.renderPanel = (which, panel) => {
      if (which === 'set') renderSetPanel(panel);
      else if (which === 'rules') renderRulesPanel(panel);
      else rest(which, panel);
    };
  },
});
