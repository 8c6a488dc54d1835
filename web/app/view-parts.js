// Finding the containers of a chat view that the composer and the permission banner fill. The
// chat view builds them; their element fields are not shared, so they are found by class among
// the root's children (the message list below may hold anything an agent wrote).
export const rootOf = (view) => (view && (view.root || view.el)) || null;

export function partOf(view, cls) {
  const root = rootOf(view);
  if (!root) return null;
  return root.querySelector(':scope > .' + cls) || root.querySelector(':scope > * > .' + cls);
}
