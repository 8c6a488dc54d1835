'use strict';
// Pins, tags and notes per session key, kept in "meta.json" in the data directory.

const fs = require('node:fs');
const path = require('node:path');
const { writeFileAtomic } = require('../daemon/shared/atomic-file');

const FIELDS = ['pin', 'tag', 'note'];
// A record holds a pin, a tag and a note; nothing a person types needs more. The bounds keep one
// hostile value from making the whole map impossible to write or send.
const MAX_DEPTH = 8;
const MAX_RECORD_BYTES = 64 * 1024;
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/** Whether `value` nests objects or arrays more than `depth` levels; stops as soon as it does. */
function tooDeep(value, depth) {
  if (value === null || typeof value !== 'object') return false;
  if (depth === 0) return true;
  for (const v of Object.values(value)) if (tooDeep(v, depth - 1)) return true;
  return false;
}

/** Throws the client's error text when a record cannot be stored as given. */
function checkRecord(record) {
  for (const f of FIELDS) {
    if (tooDeep(record[f], MAX_DEPTH)) throw new Error(`meta invalido: ${f} anida mas de ${MAX_DEPTH} niveles`);
  }
  const size = Buffer.byteLength(JSON.stringify(record), 'utf8');
  if (size > MAX_RECORD_BYTES)
    throw new Error(`meta invalido: el registro ocupa ${size} bytes (maximo ${MAX_RECORD_BYTES})`);
}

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

  /** Writes the whole map; throws the client's error text when it is not on disk afterwards. */
  function save() {
    if (!writable) throw new Error('meta.json no se puede escribir: el archivo invalido no se pudo apartar');
    try {
      writeFileAtomic(file, JSON.stringify(data), { mode: 0o600 });
    } catch (err) {
      log.warn('meta.json no se pudo escribir:', err.message);
      throw new Error('meta.json no se pudo escribir: ' + err.message, { cause: err });
    }
  }

  const get = (key) => (key in data ? data[key] : null);

  return {
    /** The whole map from session key to record. */
    all: () => data,
    /** The record of one session key, or null. */
    get,
    /** Merges the present fields among pin, tag and note (null counts as present) and writes the
     *  file; returns the record. Throws, changing nothing, when the record is out of bounds or the
     *  file cannot be written. */
    set(key, params) {
      const had = key in data;
      const prev = get(key);
      const next = isObject(prev) ? { ...prev } : {};
      for (const f of FIELDS) if (params && Object.prototype.hasOwnProperty.call(params, f)) next[f] = params[f];
      checkRecord(next);
      data[key] = next;
      try {
        save();
      } catch (err) {
        if (had) data[key] = prev;
        else delete data[key];
        throw err;
      }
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

module.exports = { createMetaStore, MAX_DEPTH, MAX_RECORD_BYTES };
