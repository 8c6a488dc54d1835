// Time and text helpers shared by the session list, the chat view and the attention center,
// plus the small questions every view asks about a session record.

/** Agent vendor's metadata namespace; must match the node agent's setting. */
export const META_NS = 'cognition.ai';

const WEEKDAYS = ['dom', 'lun', 'mar', 'mié', 'jue', 'vie', 'sáb'];
const MONTHS = ['ene', 'feb', 'mar', 'abr', 'may', 'jun', 'jul', 'ago', 'sep', 'oct', 'nov', 'dic'];

const pad2 = (n) => String(n).padStart(2, '0');

/** Milliseconds of a number or a date text; 0 when unparsable. */
export function ts(v) {
  if (typeof v === 'number') return Number.isFinite(v) ? v : 0;
  if (v === null || v === undefined || v === '') return 0;
  const t = Date.parse(String(v));
  return Number.isNaN(t) ? 0 : t;
}

/** "ahora", "hace 5m", "hace 3h", "hace 2d", or "" for no date. */
export function relTime(v, now = Date.now()) {
  const t = ts(v);
  if (!t) return '';
  const s = Math.max(0, Math.floor((now - t) / 1000));
  if (s < 60) return 'ahora';
  if (s < 3600) return 'hace ' + Math.floor(s / 60) + 'm';
  if (s < 86400) return 'hace ' + Math.floor(s / 3600) + 'h';
  return 'hace ' + Math.floor(s / 86400) + 'd';
}

/** Date of an update from its vendor timestamp; now when absent or unparsable. */
export function metaTs(update, now = Date.now()) {
  const meta = update && typeof update === 'object' ? update._meta : null;
  const raw = meta && typeof meta === 'object' ? meta[META_NS + '/timestamp'] : undefined;
  const t = typeof raw === 'string' ? Date.parse(raw) : NaN;
  return new Date(Number.isNaN(t) ? now : t);
}

const asDate = (d) => (d instanceof Date ? d : new Date(ts(d)));

/** yyyymmdd as a number, local time. */
export function dayKey(d) {
  const x = asDate(d);
  return x.getFullYear() * 10000 + (x.getMonth() + 1) * 100 + x.getDate();
}

/** "mié 22 oct". */
export function dayLabel(d) {
  const x = asDate(d);
  return WEEKDAYS[x.getDay()] + ' ' + x.getDate() + ' ' + MONTHS[x.getMonth()];
}

const hhmm = (x) => pad2(x.getHours()) + ':' + pad2(x.getMinutes());

/** HH:MM today, DD/MM HH:MM on other days. */
export function shortTime(d, now = Date.now()) {
  const x = asDate(d);
  if (dayKey(x) === dayKey(new Date(now))) return hhmm(x);
  return pad2(x.getDate()) + '/' + pad2(x.getMonth() + 1) + ' ' + hhmm(x);
}

/** DD/MM/YYYY HH:MM. */
export function fullTime(d) {
  const x = asDate(d);
  return pad2(x.getDate()) + '/' + pad2(x.getMonth() + 1) + '/' + x.getFullYear() + ' ' + hhmm(x);
}

export function setTimeEl(el, d) {
  el.textContent = shortTime(d);
  el.title = fullTime(d);
}

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** HTML-escaped text; null and undefined give "". */
export function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, (c) => ESC[c]);
}

/** Session state as shown: "locked" wins; "offline" when unknown. */
export function stateOf(s) {
  if (!s) return 'offline';
  if (s.locked === true) return 'locked';
  return s.state || 'offline';
}

export function isLiveState(s) {
  const st = stateOf(s);
  return st === 'running' || st === 'idle' || st === 'waiting_permission';
}

const GENERIC_TITLE = /^(?:continue\s+)?devin(?:\s+session)?$/i;

export function isGenericTitle(title) {
  const t = String(title == null ? '' : title).trim();
  return t === '' || GENERIC_TITLE.test(t);
}

/** Title to show for a session: generic titles get the first 8 characters of the id. */
export function displayTitle(s, id) {
  const t = String((s && s.title) || '').trim();
  if (!t) return String(id == null ? '' : id);
  if (isGenericTitle(t)) return t + ' · ' + String(id == null ? '' : id).slice(0, 8);
  return t;
}
