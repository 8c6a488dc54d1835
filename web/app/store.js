// Guarded local storage: unreadable or unwritable storage falls back silently.

function storage() {
  try {
    return globalThis.localStorage || null;
  } catch (e) {
    return null;
  }
}

export function getItem(key) {
  try {
    const s = storage();
    return s ? s.getItem(key) : null;
  } catch (e) {
    return null;
  }
}

export function setItem(key, value) {
  try {
    const s = storage();
    if (s) s.setItem(key, value);
  } catch (e) {
    /* storage full or blocked: keep going without persisting */
  }
}

export function removeItem(key) {
  try {
    const s = storage();
    if (s) s.removeItem(key);
  } catch (e) {
    /* nothing to do */
  }
}

/** Parsed JSON under key, or `fallback` when missing or unreadable. */
export function getJson(key, fallback) {
  const raw = getItem(key);
  if (raw === null) return fallback;
  try {
    return JSON.parse(raw);
  } catch (e) {
    return fallback;
  }
}

export function setJson(key, value) {
  setItem(key, JSON.stringify(value));
}
