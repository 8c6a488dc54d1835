'use strict';
// Whole-file writes that a crash cannot leave half done: the data goes to a temporary file beside
// the target, is flushed, and is renamed over the target, so readers see the old or the new file.
// Used for every file the node agent keeps: children.json, meta.json, the relay settings.
//
//   writeFileAtomic(path, text, { mode: 0o600 })   // throws on failure; the target is untouched then

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

/** Replaces `file` with `data` (string or Buffer). `mode` sets the permission bits of the new file
 *  (default 0o644). Throws the file system's error; a failed write leaves the old file as it was. */
function writeFileAtomic(file, data, { mode = 0o644 } = {}) {
  const tmp = path.join(
    path.dirname(file),
    `.${path.basename(file)}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`,
  );
  let fd;
  try {
    fd = fs.openSync(tmp, 'wx', mode);
    fs.writeFileSync(fd, data);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fd = undefined;
    // openSync's mode is filtered by the umask; the caller's mode must hold exactly (0600 for secrets).
    fs.chmodSync(tmp, mode);
    fs.renameSync(tmp, file);
  } catch (err) {
    if (fd !== undefined) {
      try {
        fs.closeSync(fd);
      } catch {
        /* already failing */
      }
    }
    try {
      fs.unlinkSync(tmp);
    } catch {
      /* never created */
    }
    throw err;
  }
}

module.exports = { writeFileAtomic };
