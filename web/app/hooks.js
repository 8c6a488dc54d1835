// Extension points of the page frame. The frame (boot, login, header wiring) calls these; the
// modules of the session list, chat views, permissions, panels, palette and event stream replace
// them with `provide({...})` when they load. The defaults keep the frame usable on its own.
export const hooks = {
  /** Opens the event stream (and keeps it open). */
  connectWs() {},
  /** Refreshes the session list from the nodes; rejects with the request's error. */
  async refresh() {},
  /** Re-renders the session list from the cached records. */
  renderList() {},
  /** Requests the pending permissions; rejects with the request's error. */
  async loadPerms() {},
  /** Requests the per-session metadata (debounced by its owner). */
  loadMeta() {},
  /** Restores the views that were open before the reload. */
  restoreTabs() {},
  /** Activates a session (or nothing: the empty view). */
  activate() {},
  /** Draws the nodes view into the empty view (embedded mode). */
  renderNodesView() {},
  /** Called on every node registry or node status change (embedded mode). */
  nodesChanged() {},
  /** Rebuild the content of a popover before it opens: "attn", "set" or "rules". */
  renderPanel() {},
  /** Disposes one chat view (its timers and listeners); the frame removes its root element. */
  disposeView() {},
  closePalette() {},
  /** Updates the attention count in the header. */
  updateAttn() {},
  /** Refills the new-session node select from the connected nodes. */
  fillNodeSel() {},
  /** Priority of a session record in the list (lower first). */
  rowRank() {
    return 4;
  },
  /** Opens (or promotes) a live view of a session; options {act, focus}. */
  openSess() {},
  /** Opens a read-only preview of a session; options {act}. */
  openPreview() {},
  /** Plays the permission sound once (also unlocks audio). */
  beep() {},
  /** Fills the find bar of a freshly made chat view. */
  wireFind() {},
  /** Creates start-up elements (palette button, filter row, turn clock, selects, ...). */
  startup: [],
};

/** Installs implementations of extension points; start-up creators are appended. */
export function provide(impl) {
  for (const k of Object.keys(impl)) {
    if (k === 'startup') hooks.startup.push(...[].concat(impl.startup));
    else hooks[k] = impl[k];
  }
}
