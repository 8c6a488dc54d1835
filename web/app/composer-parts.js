// The composer elements of each chat view, kept beside the view (not on the shared object).
const parts = new WeakMap();

export const composerParts = (view) => (view ? parts.get(view) || null : null);

export function setComposerParts(view, p) {
  parts.set(view, p);
}
