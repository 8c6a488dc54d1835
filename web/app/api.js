// Page requests: every UI request goes through api(), which tracks it for the slow marker and,
// in web mode, turns a refused token into the login card.
import { S, QVN_EMBED, TOKEN_KEY } from './state.js';
import { removeItem } from './store.js';
import { apiTrackStart, apiTrackEnd } from './ui.js';
import { showLogin } from './session.js';

/** Performs a REST-shaped request; resolves to the decoded answer or rejects with an Error. */
export async function api(path, opts) {
  const o = opts || {};
  apiTrackStart();
  try {
    if (QVN_EMBED) return await globalThis.QVN.api(path, o);
    try {
      return await globalThis.QVN.api(path, o, S.token);
    } catch (e) {
      if (e && e.status === 401) {
        removeItem(TOKEN_KEY);
        showLogin();
      }
      throw e;
    }
  } finally {
    apiTrackEnd();
  }
}
