// Pure rules of the session list: where a session groups, how rows rank, what the filter
// matches and how groups are ordered. No DOM and no global state, so they can be checked alone.

/** Grouping key of a working directory. */
export function originOf(cwd) {
  const d = String(cwd == null ? '' : cwd).trim();
  if (d === '' || d === '/' || d === '/root' || d.startsWith('/root/')) return 'host';
  let m = /^\/var\/lib\/lxc\/([^/]+)(?:\/rootfs(\/.*)?)?(?:\/.*)?$/.exec(d);
  if (m) {
    const rest = (m[2] || '').split('/').filter(Boolean);
    return 'ct:' + m[1] + (rest.length ? '/' + rest[rest.length - 1] : '');
  }
  m = /^\/data\/([^/]+)/.exec(d);
  if (m) return 'data:' + m[1];
  m = /^\/opt\/([^/]+)/.exec(d);
  if (m) return 'opt:' + m[1];
  const parts = d.split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : 'host';
}

/** Origin of a record as the refresh computes it: its node label, else its directory's origin. */
export function recordOrigin(rec) {
  return rec && rec._nl ? rec._nl : originOf(rec && rec.cwd);
}

/**
 * Row priority, lower first. `ctx`: { pinned(id), liveView(id), unread(id) }. The state is the
 * record's raw state, so a locked session that waits still counts as waiting.
 */
export function rowRank(rec, ctx) {
  const id = rec && rec.id;
  if (ctx.pinned(id)) return -1;
  if (rec.state === 'waiting_permission') return 0;
  if (rec.state === 'running') return 1;
  if (ctx.liveView(id)) return 2;
  if (ctx.unread(id) > 0) return 3;
  return 4;
}

/** Text filter: `q` is the lower-cased filter text as typed (not trimmed). */
export function matchesFilter(rec, q, tag) {
  if (!q) return true;
  const low = (v) => String(v == null ? '' : v).toLowerCase();
  return (
    low(rec.title).includes(q) ||
    low(rec.cwd).includes(q) ||
    String(rec.id || '').includes(q) ||
    String(rec.origin || '').includes(q) ||
    low(tag).includes(q)
  );
}

/** Stable sort by rank, then newest `updatedAt` first. */
export function sortRecords(recs, rankOf) {
  const t = (r) => {
    const v = r.updatedAt;
    if (typeof v === 'number') return v;
    const p = Date.parse(v);
    return Number.isNaN(p) ? 0 : p;
  };
  return recs
    .map((r, i) => ({ r, i, k: rankOf(r), t: t(r) }))
    .sort((a, b) => a.k - b.k || b.t - a.t || a.i - b.i)
    .map((x) => x.r);
}

/** Group key of a record in a grouped mode ("origin" or "tag"). */
export function groupKeyOf(rec, mode, tag) {
  if (mode === 'tag') return tag || '';
  return rec.origin || originOf(rec.cwd);
}

export function groupLabel(key, mode) {
  return mode === 'tag' && key === '' ? 'sin tag' : key;
}

/** key → { n, waiting, running }, keys in first-seen order. */
export function groupCounts(recs, keyOf) {
  const m = new Map();
  for (const r of recs) {
    const k = keyOf(r);
    let c = m.get(k);
    if (!c) m.set(k, (c = { n: 0, waiting: 0, running: 0 }));
    c.n += 1;
    if (r.state === 'waiting_permission') c.waiting += 1;
    if (r.state === 'running') c.running += 1;
  }
  return m;
}

/** Group keys by activity (waiting, then running, then the rest), ties by label. */
export function orderGroups(counts, mode) {
  const act = (c) => (c.waiting ? 0 : c.running ? 1 : 2);
  return Array.from(counts.keys()).sort(
    (a, b) => act(counts.get(a)) - act(counts.get(b)) || groupLabel(a, mode).localeCompare(groupLabel(b, mode)),
  );
}

/** Badge text of a count: "99+" above 99. */
export function countText(n) {
  return n > 99 ? '99+' : String(n);
}

export const TAG_MAX = 24;

/** Tag as stored from what the user typed; null when the dialog was cancelled. */
export function cleanTag(answer) {
  if (answer === null || answer === undefined) return null;
  return Array.from(String(answer).trim()).slice(0, TAG_MAX).join('');
}
