// Small value helpers shared by the connection layer's modules.

/** An Error whose message is the given text, optionally carrying an HTTP status. */
export function fail(text, status) {
  const e = new Error(String(text));
  if (status !== undefined) e.status = status;
  return e;
}

/** Any thrown or rejected value as an Error with one message text. */
export function toError(x) {
  if (x instanceof Error) return x;
  if (x && typeof x === 'object' && typeof x.message === 'string') return fail(x.message);
  return fail(typeof x === 'string' ? x : JSON.stringify(x));
}

export const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export const present = (v) => v !== undefined && v !== null;

/** Calls every callback; one failing must not stop the others. */
export function callEach(callbacks, ...args) {
  for (const cb of callbacks.slice()) {
    try {
      cb(...args);
    } catch (e) {
      /* a failing listener is its own business */
    }
  }
}
