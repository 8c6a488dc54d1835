// The page's local storage, every access guarded: storage may be missing, refused or full.

/** `read(key)` → text or null; `write(key, text)` stores it, `write(key, null)` removes it. */
export function createStorage(win) {
  return {
    read(key) {
      try {
        return win.localStorage ? win.localStorage.getItem(key) : null;
      } catch (e) {
        return null;
      }
    },
    write(key, value) {
      try {
        if (value === null) win.localStorage.removeItem(key);
        else win.localStorage.setItem(key, value);
      } catch (e) {
        /* storage unavailable: the value lives on in memory */
      }
    },
  };
}
