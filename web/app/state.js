// Global state of the client UI (one instance per page) and the settings record.
// Maps are Map objects: tabs, perms, unread, detailReqs and sessMeta are keyed by composite
// session id (perms by permission reference).
import { getItem, getJson, setJson } from './store.js';
import { displayTitle } from './util.js';

const QVN = globalThis.QVN;

/** True inside the host shell: requests and the event stream go through the connection layer. */
export const QVN_EMBED = !!(QVN && typeof QVN.embedded === 'function' && QVN.embedded());

/** Token that only marks the embedded page as logged in; it is never sent anywhere. */
export const EMBED_TOKEN = 'embedded';

export const SETTINGS_KEY = 'qvn_settings';
export const TOKEN_KEY = 'qvn_token';

export const S = {
  token: '',
  ws: null,
  wsTimer: null,
  wsUp: false,
  sessions: [],
  tabs: new Map(),
  tabOrder: [],
  active: null,
  perms: new Map(),
  unread: new Map(),
  recentErrors: [],
  detailReqs: new Map(),
  rlTimer: null,
  sessMeta: new Map(),
  metaTimer: null,
  knownModes: null,
  knownModel: null,
  apiPending: 0,
  apiSlowT: null,
  palPrevFocus: null,
  palIdx: 0,
  settings: null,
};

/** Keep at most this many entries in recentErrors. */
export const MAX_RECENT_ERRORS = 12;

export function pushRecentError(msg, sessionId, at = Date.now()) {
  S.recentErrors.push({ msg, sessionId, at });
  while (S.recentErrors.length > MAX_RECENT_ERRORS) S.recentErrors.shift();
}

export const SETTINGS_DEFAULTS = Object.freeze({
  density: 'comfort',
  beep: false,
  sbCollapsed: false,
  theme: 'dark',
  groupBy: 'flat',
});

const GROUPINGS = ['flat', 'origin', 'tag'];

/** Stored settings merged over the defaults; unknown keys are carried along. */
export function mergeSettings(stored) {
  const s = Object.assign({}, SETTINGS_DEFAULTS);
  if (stored && typeof stored === 'object' && !Array.isArray(stored)) Object.assign(s, stored);
  if (!GROUPINGS.includes(s.groupBy)) s.groupBy = 'flat';
  return s;
}

export function loadSettings() {
  S.settings = mergeSettings(getJson(SETTINGS_KEY, null));
  return S.settings;
}

export function saveSettings() {
  setJson(SETTINGS_KEY, S.settings);
}

/** Applies the settings to the document and stores them. */
export function applySettings() {
  const s = S.settings || loadSettings();
  const root = document.documentElement;
  const light = s.theme === 'light';
  root.dataset.density = s.density === 'compact' ? 'compact' : 'comfort';
  root.dataset.theme = light ? 'light' : 'dark';
  document.body.classList.toggle('sb-collapsed', s.sbCollapsed === true);
  const meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute('content', light ? '#f6f8fa' : '#0d1117');
  saveSettings();
}

export function readToken() {
  return getItem(TOKEN_KEY) || '';
}

export function sessionById(id) {
  return S.sessions.find((s) => s && s.id === id) || null;
}

export function titleOf(id) {
  return displayTitle(sessionById(id), id);
}
