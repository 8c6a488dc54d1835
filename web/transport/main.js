// Entry of the page script "transport.js": the page API object as the global `QVN`, which the
// UI script reads. Loaded before the UI script, so the object exists when the UI boots.

import { createQvn } from './qvn.js';

if (globalThis.document) globalThis.QVN = createQvn(globalThis);
