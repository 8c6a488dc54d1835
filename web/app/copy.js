// Copy boxes and copying to the clipboard, with the short "copiado" flash on the button.
import { toast } from './ui.js';

export const FLASH_MS = 1000;

/** A copy box (class copybox): a "copiar" button followed by the element it copies. */
export function copyWrap(inner) {
  const box = document.createElement('div');
  box.className = 'copybox';
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'copybtn';
  btn.textContent = 'copiar';
  box.append(btn, inner);
  return box;
}

function legacyCopy(text) {
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.cssText = 'position:fixed;top:0;left:0;width:1px;height:1px;opacity:0;pointer-events:none';
  document.body.append(area);
  try {
    area.select();
    if (!document.execCommand('copy')) throw new Error('copy refused');
  } finally {
    area.remove();
  }
}

function flash(btn) {
  if (!btn || btn.dataset.flashing === '1') return;
  const was = btn.textContent;
  btn.dataset.flashing = '1';
  btn.textContent = 'copiado';
  btn.classList.add('ok');
  setTimeout(() => {
    btn.textContent = was;
    btn.classList.remove('ok');
    delete btn.dataset.flashing;
  }, FLASH_MS);
}

/** Copies the text and flashes the button; a failure toasts "no se pudo copiar". */
export async function copyText(text, btn) {
  const s = text === null || text === undefined ? '' : String(text);
  try {
    const cb = navigator.clipboard;
    if (cb && typeof cb.writeText === 'function') {
      try {
        await cb.writeText(s);
      } catch (e) {
        // Web views often refuse the clipboard interface without a recent gesture.
        legacyCopy(s);
      }
    } else {
      legacyCopy(s);
    }
    flash(btn);
    return true;
  } catch (e) {
    toast('no se pudo copiar');
    return false;
  }
}
