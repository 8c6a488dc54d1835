// Images pasted into a composer: limits, and the tray of thumbnails waiting to be sent.
import { el, show } from './dom.js';
import { toast } from './ui.js';
import { composerParts } from './composer-parts.js';

export const IMG_MAX_COUNT = 8;
export const IMG_MAX_B64 = 6 * 1024 * 1024;

/** Adds an image (bare base64) to the view's pending images; answers whether it was taken. */
export function addImage(view, type, b64) {
  if (!Array.isArray(view.pendImgs)) view.pendImgs = [];
  if (view.pendImgs.length >= IMG_MAX_COUNT) {
    toast('máximo ' + IMG_MAX_COUNT + ' imágenes por mensaje');
    return false;
  }
  if (String(b64).length > IMG_MAX_B64) {
    toast('imagen demasiado grande');
    return false;
  }
  view.pendImgs.push({ mime: type, data: String(b64) });
  renderImgTray(view);
  return true;
}

export const dataUrl = (img) => 'data:' + img.mime + ';base64,' + img.data;

export function renderImgTray(view) {
  const p = composerParts(view);
  if (!p) return;
  const imgs = Array.isArray(view.pendImgs) ? view.pendImgs : [];
  p.tray.replaceChildren(
    ...imgs.map((img, i) =>
      el(
        'div',
        { className: 'att' },
        el('img', { attrs: { src: dataUrl(img), alt: 'adjunto ' + (i + 1) } }),
        el('button', {
          className: 'att-x',
          text: '✕',
          title: 'quitar adjunto',
          attrs: { type: 'button', 'aria-label': 'quitar adjunto ' + (i + 1) },
          on: {
            click: () => {
              view.pendImgs.splice(i, 1);
              renderImgTray(view);
            },
          },
        }),
      ),
    ),
  );
  show(p.tray, imgs.length > 0);
}

function readDataUrl(file) {
  return new Promise((resolve) => {
    const r = new FileReader();
    r.onload = () => resolve(typeof r.result === 'string' ? r.result : '');
    r.onerror = () => resolve('');
    r.readAsDataURL(file);
  });
}

/** Paste handler of a composer's text area: images go to the tray, anything else pastes. */
export function onPaste(view, ev) {
  const items = ev.clipboardData ? Array.from(ev.clipboardData.items || []) : [];
  const imgs = items.filter((it) => it && typeof it.type === 'string' && it.type.startsWith('image/'));
  if (!imgs.length) return;
  ev.preventDefault();
  // Read in order, one after the other, so the tray keeps the clipboard's order.
  (async () => {
    for (const it of imgs) {
      const file = it.getAsFile ? it.getAsFile() : null;
      if (!file) continue;
      const url = await readDataUrl(file);
      const data = url.slice(url.indexOf(',') + 1);
      if (url.includes(',') && data) addImage(view, file.type || it.type, data);
    }
  })();
}
