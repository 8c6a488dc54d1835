// Per-session pin, tag and note kept by the nodes. The list never waits for them: a failed fetch
// leaves what was there, a failed save says so and fetches again.
import { S } from './state.js';
import { provide, hooks } from './hooks.js';
import { api } from './api.js';
import { toast } from './ui.js';
import { displayTitle } from './util.js';
import { cleanTag } from './list-model.js';

const META_DEBOUNCE_MS = 400;

const norm = (v) => ({
  pin: !!(v && v.pin === true),
  tag: v && v.tag != null ? String(v.tag) : '',
  note: v && v.note != null ? String(v.note) : '',
});

/** Replaces the metadata map from the nodes; failures keep the old map. */
export async function fetchMeta() {
  let r;
  try {
    r = await api('/meta');
  } catch (e) {
    return;
  }
  const m = r && r.meta && typeof r.meta === 'object' ? r.meta : {};
  S.sessMeta.clear();
  for (const id of Object.keys(m)) S.sessMeta.set(id, norm(m[id]));
  hooks.renderList();
}

export function scheduleMetaFetch() {
  if (S.metaTimer) clearTimeout(S.metaTimer);
  S.metaTimer = setTimeout(() => {
    S.metaTimer = null;
    fetchMeta();
  }, META_DEBOUNCE_MS);
}

/** Applies a partial {pin, tag, note} at once, then stores it on the session's node. */
export async function saveMeta(id, patch) {
  S.sessMeta.set(id, Object.assign(norm(S.sessMeta.get(id)), patch));
  hooks.renderList();
  try {
    await api('/meta/' + encodeURIComponent(id), { method: 'PUT', body: patch });
  } catch (e) {
    toast('no se pudo guardar meta: ' + (e && e.message ? e.message : String(e)));
    fetchMeta();
  }
}

export function editTag(rec) {
  const cur = (S.sessMeta.get(rec.id) || {}).tag || '';
  const answer = window.prompt('tag corto para "' + displayTitle(rec, rec.id) + '" (vacío para quitar)', cur);
  const tag = cleanTag(answer);
  if (tag === null) return;
  saveMeta(rec.id, { tag });
}

provide({ loadMeta: fetchMeta, fetchMeta, scheduleMetaFetch, saveMeta, editTag });
