'use strict';
// Helpers for the session tests: a real node agent (child process, stdio) whose targets run the
// scripted agent, plus small readers over the messages it wrote.
//
//   const a = await sessionNode(t, { config: { bufferMax: 3 } });   // a.simDir, a.rulesFile, a.call()
//   const { result } = await a.call('sessions.new', { cwd: '/tmp' }); // throws on an error response
//   await a.event('session_state', (d) => d.state === 'idle');       // waits for one event's data
//   await a.turnEnd(sessionId, mark)   the idle/offline state that follows "running"
//   a.since(mark)   the messages written after a.messages.length was `mark`

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startAgent, simTarget } = require('./node-agent');

async function sessionNode(t, { config = {}, env = {}, targets, transcriptDir } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-sess-'));
  const simDir = path.join(dir, 'sim');
  const rulesFile = path.join(dir, 'rules', 'AGENTS.md');
  const list = targets || [simTarget('local', { transcriptDir: transcriptDir ?? simDir })];
  const agent = await startAgent(t, {
    dir,
    config: { node: { id: 'n1' }, targets: list, rulesFile, ...config },
    env: { SIM_AGENT_DIR: simDir, ...env },
  });
  // After hooks run in the order they were added: the agent is stopped first, then its files go.
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  await agent.ready;
  return Object.assign(agent, {
    dir,
    simDir,
    rulesFile,
    /** The result of a request; an error response throws its message. */
    async call(method, params) {
      const res = await agent.request(method, params);
      if (res.error) throw new Error(res.error.message);
      return res.result;
    },
    /** Data of the first event of `type` matching `pred`, written at or after index `from`. */
    async event(type, pred = () => true, from = 0) {
      const msg = await agent.waitFor((m, i) => i >= from && m.event === type && pred(m.data), `event ${type}`);
      return msg.data;
    },
    /** Data of the state that ends the session's next turn (after "running") written from `from`. */
    async turnEnd(sessionId, from = 0) {
      const ofSession = (m) => m.event === 'session_state' && m.data.sessionId === sessionId;
      const msg = await agent.waitFor((m, i) => {
        if (i < from || !ofSession(m) || (m.data.state !== 'idle' && m.data.state !== 'offline')) return false;
        return agent.messages.slice(from, i).some((p) => ofSession(p) && p.data.state === 'running');
      }, `end of a turn of ${sessionId}`);
      return msg.data;
    },
    since(mark) {
      return agent.messages.slice(mark);
    },
    /** Session updates sent for a session, in order. */
    updates(sessionId, from = 0) {
      return agent.messages
        .slice(from)
        .filter((m) => m.event === 'session_update' && m.data.sessionId === sessionId)
        .map((m) => m.data.update);
    },
  });
}

/** Text of the agent message chunks among updates. */
function agentText(updates) {
  return updates
    .filter((u) => u.sessionUpdate === 'agent_message_chunk' && u.content && u.content.type === 'text')
    .map((u) => u.content.text)
    .join('');
}

module.exports = { sessionNode, agentText, simTarget };
