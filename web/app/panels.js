// The management surfaces and keyboard navigation: nodes view, settings and rules popovers,
// update badge, palette, find in the chat and the document shortcuts.
import './nodes-view.js';
import './settings-panel.js';
import './rules-panel.js';
import './update-badge.js';
import './palette.js';
import './find.js';
import './shortcuts.js';
