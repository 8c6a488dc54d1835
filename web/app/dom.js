// DOM helpers: elements are built from text, never from HTML strings.

export const $ = (id) => document.getElementById(id);

/**
 * Creates an element. `props`: className, text (set as textContent), title, attrs (object of
 * attributes), on (object of event listeners); children: nodes or strings (as text nodes).
 */
export function el(tag, props, ...children) {
  const e = document.createElement(tag);
  const p = props || {};
  if (p.className) e.className = p.className;
  if (p.text !== undefined && p.text !== null) e.textContent = String(p.text);
  if (p.title !== undefined) e.title = String(p.title);
  if (p.attrs) for (const k of Object.keys(p.attrs)) e.setAttribute(k, String(p.attrs[k]));
  if (p.on) for (const k of Object.keys(p.on)) e.addEventListener(k, p.on[k]);
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    e.append(typeof c === 'string' ? document.createTextNode(c) : c);
  }
  return e;
}

export function show(e, on = true) {
  if (e) e.classList.toggle('hidden', !on);
}

export const hide = (e) => show(e, false);

export const isShown = (e) => !!e && !e.classList.contains('hidden');
