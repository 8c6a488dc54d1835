'use strict';
// The agent's transcript files: where a local target keeps them, how an ssh target hands one over,
// and how their steps become history events.

const { spawn } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const { sshDestination } = require('./targets');

const UNAVAILABLE = 'transcript no disponible';
const MAX_REMOTE_BYTES = 64 * 1024 * 1024;
// ssh gets ConnectTimeout for the handshake only; a remote side that never finishes must not hold
// the request forever.
const REMOTE_TIMEOUT_MS = 120000;

/**
 * True when a session id may become part of a file name or a remote command line. The remote
 * command goes through the remote user's shell, so anything beyond this set is refused.
 */
function isSafeSessionId(id) {
  return typeof id === 'string' && /^[A-Za-z0-9_-]+$/.test(id);
}

/** The agent's default transcript directory on this host. */
function defaultTranscriptDir(platform = process.platform, env = process.env, home = os.homedir()) {
  if (platform === 'win32') {
    const appData = env.APPDATA || path.win32.join(home, 'AppData', 'Roaming');
    return path.win32.join(appData, 'devin', 'cli', 'transcripts');
  }
  return path.posix.join(home, '.local', 'share', 'devin', 'cli', 'transcripts');
}

/** Path of a local target's transcript; the id must have passed isSafeSessionId. */
function transcriptPath(target, sessionId) {
  return path.join(target.transcriptDir || defaultTranscriptDir(), `${sessionId}.json`);
}

/** Turns a parsed transcript into history events, in step order. */
function stepsToHistory(doc) {
  const steps = doc && Array.isArray(doc.steps) ? doc.steps : [];
  const events = [];
  for (const step of steps) {
    if (!step || typeof step !== 'object') continue;
    const ts = step.timestamp;
    if (step.source === 'user') {
      events.push({ kind: 'user', text: typeof step.message === 'string' ? step.message : '', ts });
    } else if (step.source === 'agent') {
      if (typeof step.message === 'string' && step.message) events.push({ kind: 'agent', text: step.message, ts });
    } else if (step.source === 'tool') {
      events.push({ kind: 'tool', text: typeof step.name === 'string' && step.name ? step.name : 'tool', ts });
    }
  }
  return events;
}

/**
 * Asks an ssh target for a transcript with the remote command "transcript <id>" and resolves with
 * its standard output. Any failure rejects with "transcript no disponible".
 */
function fetchRemoteTranscript(target, sessionId, { timeoutMs = REMOTE_TIMEOUT_MS } = {}) {
  return new Promise((resolve, reject) => {
    let child;
    try {
      if (!isSafeSessionId(sessionId)) throw new Error(UNAVAILABLE);
      const args = [
        '-T',
        '-i',
        String(target.readKey || target.key || ''),
        '-o',
        'BatchMode=yes',
        '-o',
        'ConnectTimeout=10',
        '-o',
        'LogLevel=ERROR',
        sshDestination(target),
        `transcript ${sessionId}`,
      ];
      child = spawn('ssh', args, { stdio: ['ignore', 'pipe', 'ignore'], windowsHide: true });
    } catch {
      return reject(new Error(UNAVAILABLE));
    }
    const chunks = [];
    let size = 0;
    let failed = false;
    const fail = () => {
      if (failed) return;
      failed = true;
      clearTimeout(timer);
      try {
        child.kill('SIGTERM');
      } catch {
        /* already gone */
      }
      reject(new Error(UNAVAILABLE));
    };
    const timer = setTimeout(fail, timeoutMs);
    child.on('error', fail);
    child.stdout.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_REMOTE_BYTES) return fail();
      chunks.push(chunk);
    });
    child.on('close', (code) => {
      if (failed) return;
      clearTimeout(timer);
      if (code !== 0) return fail();
      resolve(Buffer.concat(chunks).toString('utf8'));
    });
  });
}

module.exports = {
  UNAVAILABLE,
  isSafeSessionId,
  defaultTranscriptDir,
  transcriptPath,
  stepsToHistory,
  fetchRemoteTranscript,
};
