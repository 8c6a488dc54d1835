// The update badge in the header: announced versions install on click, then restart the app.
import { $, el } from './dom.js';
import { QVN_EMBED } from './state.js';
import { provide } from './hooks.js';

const msgOf = (e) => (e && e.message ? e.message : String(e));

/** Shows (or refreshes) the badge for version `v`. */
export function showUpdate(v) {
  const Q = globalThis.QVN;
  let b = $('updBadge');
  if (!b) {
    b = el('button', { className: 'updBadge', attrs: { id: 'updBadge', type: 'button' } });
    b.addEventListener('click', () => {
      if (b.dataset.stage === 'restart') {
        Promise.resolve()
          .then(() => Q.restartApp())
          .catch((e) => {
            b.textContent = 'error';
            b.title = msgOf(e);
            b.disabled = true;
          });
        return;
      }
      b.disabled = true;
      b.textContent = 'actualizando…';
      Promise.resolve()
        .then(() => Q.updateInstall())
        .then(
          () => {
            b.dataset.stage = 'restart';
            b.textContent = 'reiniciar ↻';
            b.title = 'reiniciar para aplicar';
            b.disabled = false;
          },
          (e) => {
            b.textContent = 'error';
            b.title = msgOf(e);
          },
        );
    });
    const bell = $('bellBtn');
    if (bell && bell.parentNode) bell.parentNode.insertBefore(b, bell);
    else ($('topbar') || document.body).append(b);
  }
  b.dataset.stage = 'install';
  b.disabled = false;
  b.textContent = '↑ v' + v;
  b.title = 'actualizar ahora';
  return b;
}

provide({
  startup() {
    const Q = globalThis.QVN;
    if (QVN_EMBED && Q && typeof Q.onUpdateAvailable === 'function') Q.onUpdateAvailable((v) => showUpdate(v));
  },
});
