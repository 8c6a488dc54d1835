'use strict';
// Checks minisign signatures (Ed25519) with node:crypto, so one tool signs the releases of the host
// and of the node agent.
//
//   verifyMinisign(publicKey, signatureText, data) -> { ok: true, trusted } | { ok: false, reason }
//
// publicKey: the public key line (base64 of "Ed" + 8-byte key id + 32-byte key), or the whole .pub
// file. signatureText: the .minisig file: an untrusted comment line, the base64 signature
// ("Ed" + key id + 64 bytes over the data, or "ED" + key id + 64 bytes over its BLAKE2b-512 hash),
// the "trusted comment: " line, and the base64 global signature over signature + trusted comment.

const crypto = require('node:crypto');

// DER prefix of an Ed25519 SubjectPublicKeyInfo; the raw 32-byte key follows it.
const ED25519_SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');
const TRUSTED_PREFIX = 'trusted comment: ';

function decodePublicKey(text) {
  const lines = String(text)
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('untrusted comment:'));
  if (lines.length === 0) return null;
  const raw = Buffer.from(lines[0], 'base64');
  if (raw.length !== 42 || raw.toString('latin1', 0, 2) !== 'Ed') return null;
  const key = crypto.createPublicKey({
    key: Buffer.concat([ED25519_SPKI_PREFIX, raw.subarray(10)]),
    format: 'der',
    type: 'spki',
  });
  return { keyId: raw.subarray(2, 10), key };
}

function verifyMinisign(publicKey, signatureText, data) {
  let pk;
  try {
    pk = decodePublicKey(publicKey);
  } catch {
    pk = null;
  }
  if (!pk) return { ok: false, reason: 'clave publica invalida' };
  const lines = String(signatureText).split(/\r?\n/);
  if (lines.length < 4 || !lines[2].startsWith(TRUSTED_PREFIX)) return { ok: false, reason: 'firma mal formada' };
  const sig = Buffer.from(lines[1].trim(), 'base64');
  const globalSig = Buffer.from(lines[3].trim(), 'base64');
  if (sig.length !== 74 || globalSig.length !== 64) return { ok: false, reason: 'firma mal formada' };
  const alg = sig.toString('latin1', 0, 2);
  if (alg !== 'Ed' && alg !== 'ED') return { ok: false, reason: 'algoritmo de firma desconocido' };
  if (!sig.subarray(2, 10).equals(pk.keyId)) return { ok: false, reason: 'firmado con otra clave' };
  const signed = alg === 'ED' ? crypto.createHash('blake2b512').update(data).digest() : data;
  if (!crypto.verify(null, signed, pk.key, sig.subarray(10))) return { ok: false, reason: 'firma invalida' };
  const trusted = lines[2].slice(TRUSTED_PREFIX.length);
  const globalData = Buffer.concat([sig.subarray(10), Buffer.from(trusted, 'utf8')]);
  if (!crypto.verify(null, globalData, pk.key, globalSig))
    return { ok: false, reason: 'comentario de confianza alterado' };
  return { ok: true, trusted };
}

module.exports = { verifyMinisign };
