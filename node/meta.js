'use strict';
// Pins, tags and notes per session key, kept in "meta.json" in the data directory.

const fs = require('node:fs');
const path = require('node:path');
const { writeFileAtomic } = require('../daemon/shared/atomic-file');

const FIELDS = ['pin', 'tag', 'note'];
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/**
 * Loads the store from `file`. A missing file gives an empty store; an unreadable or invalid one
 * is moved aside first (logged), so that the next write cannot replace records we failed to read.
 */
function createMetaStore(file, log = { warn() {} }) {
  // Null prototype: session keys are client text and must stay plain keys.
  const data = Object.create(null);
  let text = null;
  let writable = true;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code !== 'ENOENT') writable = quarantine(file, err.message, log);
  }
  if (text !== null) {
    try {
      const parsed = JSON.parse(text);
      if (!isObject(parsed)) throw new Error('no es un objeto');
      Object.assign(data, parsed);
    } catch (err) {
      writable = quarantine(file, err.message, log);
    }
  }

  function save() {
    if (!writable) return;
    try {
      writeFileAtomic(file, JSON.stringify(data));
    } catch (err) {
      // The change lives in memory until the node agent stops.
      log.warn('meta.json no se pudo escribir:', err.message);
    }
  }

  const get = (key) => (key in data ? data[key] : null);

  return {
    /** The whole map from session key to record. */
    all: () => data,
    /** The record of one session key, or null. */
    get,
    /** Merges the present fields among pin, tag and note (null counts as present); returns the record. */
    set(key, params) {
      const prev = get(key);
      const next = isObject(prev) ? { ...prev } : {};
      for (const f of FIELDS) if (params && Object.prototype.hasOwnProperty.call(params, f)) next[f] = params[f];
      data[key] = next;
      save();
      return next;
    },
  };
}

function quarantine(file, reason, log) {
  const aside = `${file}.invalid-${Date.now()}`;
  try {
    fs.renameSync(file, aside);
    log.warn(`meta.json invalido (${reason}); guardado como ${path.basename(aside)}`);
    return true;
  } catch (err) {
    // Leave it alone rather than overwrite it; changes then live in memory only.
    log.warn(`meta.json invalido (${reason}) y no se pudo apartar: ${err.message}`);
    return false;
  }
}

module.exports = { createMetaStore };
