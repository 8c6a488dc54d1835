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
  // Chat views, the event stream and session views (owned by the chat modules).
  /** Sends one message on the event stream when it is open; dropped otherwise. */
  wsSend() {},
  /** Opens (or promotes) a live view of a session and, unless `act` is false, activates it. */
  openSess() {},
  /** openSess with activation and focus. */
  openSession() {},
  /** Opens a read-only preview of a session from its transcript. */
  openPreview() {},
  /** Turns a preview into a live view, or opens one, and activates it. */
  reopenSession() {},
  /** Asks before opening a session another client holds; resolves true for any other session. */
  confirmLockedOpen() {
    return true;
  },
  /** Drops a session's view without asking the node; answers whether there was one. */
  dropTv() {
    return false;
  },
  /** Drops a session's view and asks its node to stop the agent process. */
  unloadSession() {},
  /** Requests a session's details (modes, model, state); rejects with the request's error. */
  async fetchDetails() {},
  /** Redraws the header's state badge for the active session. */
  renderStateBadge() {},
  /** Refreshes a preview's call to action (its composer state). */
  updatePreviewCta() {},
  /** Adds a bubble to a chat view: { el, txtEl, timeEl }. */
  makeBubble() {
    return null;
  },
  /** Adds a turn separator to a chat view when due. */
  turnSep() {},
  /** Ends the streamed block of a chat view, so the next chunk starts a new bubble. */
  closeBlock() {},
  /** Scrolls a chat view to the bottom when forced or following new content. */
  maybeScrollTv() {},
  // Composer, permissions, attention and find (owned by their modules).
  /** Wires the composer block of a new chat view. */
  wireComposer() {},
  /** Wires the find bar of a new chat view. */
  wireFind() {},
  /** Refreshes a view's composer state from the cached session record. */
  updateComposer() {},
  /** Redraws a view's permission banner. */
  renderPermBanner() {},
  /** Counts unseen activity of a session. */
  markUnread() {},
  /** Forgets a session's unseen activity. */
  clearUnread() {},
  /** Shows a chat view's retry banner with a message. */
  showSendFail() {},
  /** Hides a chat view's retry banner. */
  hideSendFail() {},
  /** Puts a chat view's cancel button back after a cancel. */
  restoreCancel() {},
  /** Refreshes a chat view's slash popup when it is open. */
  refreshSlash() {},
  /** Closes a chat view's slash popup. */
  closeSlash() {},
  /** Sounds the permission beep when the setting is on. */
  beep() {},
  /** Forgets a chat view's find results. */
  findClear() {},
  /** Refills the new-session mode and model selects from the last seen options. */
  fillNewboxSels() {},
  /** Turns a preview into a live view (subscribes it) without activating it. */
  promoteTv() {},
  /** Re-renders the session list 250 ms after the last call. */
  scheduleRenderList() {
    hooks.renderList();
  },
  /** Patches the unread badge of one session's row between list renders. */
  updateRowBadge() {},
  /** Stores a partial {pin, tag, note} of a session. */
  saveMeta() {},
  /** Row actions of the session list: edit the tag, duplicate, delete. */
  editTag() {},
  dupSession() {},
  delSession() {},
  /** Requests the per-session metadata after a short quiet period. */
  scheduleMetaFetch() {
    hooks.loadMeta();
  },
  /** Opens a chat view's find bar and searches what its input holds. */
  findOpen() {},
  /** A node card's diagnosis box (checks with their fixes), or null when it is closed. */
  doctorBox() {
    return null;
  },
  /** A node card's line naming its first failing check, or null when there is none. */
  doctorLine() {
    return null;
  },
  /** Opens or closes a node card's diagnosis, running the checks when opened. */
  toggleDoctor() {},
  /** Opens the search across every node's transcripts with a query. */
  openSearch() {},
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
