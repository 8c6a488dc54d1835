'use strict';
// A session's past conversation without bringing it live: the agent's transcript (a local file or,
// for ssh targets, fetched over ssh), else what the registry buffered.

const fsp = require('node:fs/promises');
const reg = require('./registry');
const { ensureLive, targetOf } = require('./live-sessions');
const {
  UNAVAILABLE,
  isSafeSessionId,
  transcriptPath,
  stepsToHistory,
  fetchRemoteTranscript,
} = require('../daemon/nodes/transcripts');

/**
 * {node, sessionId, events} from the transcript; for a local target without one, the buffered
 * updates with `loading` (and a background load starts when nothing holds the session).
 */
async function sessionHistory(node, targetId, sessionId) {
  const target = targetOf(node, targetId);
  if (!isSafeSessionId(sessionId)) throw new Error(UNAVAILABLE);
  let text;
  if (target.transport === 'ssh') {
    text = await fetchRemoteTranscript(target, sessionId);
  } else {
    try {
      text = await fsp.readFile(transcriptPath(target, sessionId), 'utf8');
    } catch {
      return bufferHistory(node, targetId, sessionId);
    }
  }
  return { node: targetId, sessionId, events: stepsToHistory(JSON.parse(text)) };
}

function bufferHistory(node, targetId, sessionId) {
  const entry = reg.getEntry(node, targetId, sessionId);
  const live = reg.isLive(entry);
  if (!live && !entry.loading && !entry.locked) {
    ensureLive(node, targetId, sessionId, entry.cwd, { background: true }).catch((err) => {
      reg.sendTo(node, entry.key, {
        type: 'session_error',
        node: targetId,
        sessionId,
        error: 'no se pudo cargar la sesión: ' + err.message,
      });
    });
  }
  const events = entry.buffer;
  reg.release(node, entry);
  return { node: targetId, sessionId, events, loading: !live };
}

module.exports = { sessionHistory };
