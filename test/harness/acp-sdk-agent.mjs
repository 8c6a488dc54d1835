// An ACP agent built on the official TypeScript SDK's agent side, to check that what our client side
// sends is ACP as the SDK parses it. Every request and notification it accepts is appended, with the
// params as the SDK parsed them, to the file named by SDK_AGENT_LOG (one {pid, method, params} a line).
// Prompt text "permiso" makes it ask the client for a permission and answer with the outcome's id;
// "sleep" makes the turn wait for session/cancel.
import fs from 'node:fs';
import { Readable, Writable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';

const NS = 'cognition.ai';
const logFile = process.env.SDK_AGENT_LOG;
const record = (method, params) => {
  if (logFile) fs.appendFileSync(logFile, `${JSON.stringify({ pid: process.pid, method, params })}\n`);
};

const modes = (current) => ({
  currentModeId: current,
  availableModes: [
    { id: 'default', name: 'Default' },
    { id: 'plan', name: 'Plan' },
  ],
});
const configOptions = (model) => [
  {
    id: 'model',
    name: 'Model',
    type: 'select',
    currentValue: model,
    options: [
      { value: 'a', name: 'A' },
      { value: 'b', name: 'B' },
    ],
  },
];
const cancels = new Map(); // sessionId -> resolve of the sleeping turn

const app = acp
  .agent({ name: 'sdk-agent' })
  .onRequest(acp.methods.agent.initialize, ({ params }) => {
    record('initialize', params);
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: { loadSession: true, sessionCapabilities: { list: {}, close: {}, delete: {} } },
    };
  })
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    record('session/new', params);
    return { sessionId: 'sdk-session-1', modes: modes('default'), configOptions: configOptions('a') };
  })
  .onRequest(acp.methods.agent.session.load, async ({ params, client }) => {
    record('session/load', params);
    await client.notify(acp.methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: 'replayed' } },
    });
    return { modes: modes('plan') };
  })
  .onRequest(acp.methods.agent.session.list, ({ params }) => {
    record('session/list', params);
    return {
      sessions: [
        {
          sessionId: 'sdk-session-1',
          cwd: '/srv',
          title: 'uno',
          updatedAt: '2026-01-02T03:04:05Z',
          _meta: { [`${NS}/isLocked`]: true, [`${NS}/createdAt`]: '2026-01-01T00:00:00Z' },
        },
      ],
    };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    record('session/prompt', params);
    const text = params.prompt.map((b) => (b.type === 'text' ? b.text : '')).join(' ');
    await client.notify(acp.methods.client.session.update, {
      sessionId: params.sessionId,
      update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: `eco: ${text}` } },
    });
    if (text.includes('sleep')) {
      await new Promise((resolve) => cancels.set(params.sessionId, resolve));
      return { stopReason: 'cancelled' };
    }
    if (text.includes('permiso')) {
      const answer = await client.request(acp.methods.client.session.requestPermission, {
        sessionId: params.sessionId,
        toolCall: { toolCallId: 't1', title: 'rm -rf build', kind: 'execute', status: 'pending' },
        options: [
          { optionId: 'ok', name: 'Permitir', kind: 'allow_once' },
          { optionId: 'no', name: 'Rechazar', kind: 'reject_once' },
        ],
      });
      record('permission-answer', answer);
      return { stopReason: answer.outcome.outcome === 'cancelled' ? 'cancelled' : 'end_turn' };
    }
    return { stopReason: 'end_turn' };
  })
  .onRequest(acp.methods.agent.session.setMode, ({ params }) => {
    record('session/set_mode', params);
    return {};
  })
  .onRequest(acp.methods.agent.session.setConfigOption, ({ params }) => {
    record('session/set_config_option', params);
    return { configOptions: configOptions(params.value) };
  })
  .onRequest(acp.methods.agent.session.close, ({ params }) => {
    record('session/close', params);
    return {};
  })
  .onRequest(acp.methods.agent.session.delete, ({ params }) => {
    record('session/delete', params);
    return {};
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    record('session/cancel', params);
    const resolve = cancels.get(params.sessionId);
    if (resolve) resolve();
  });

const conn = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
conn.closed.then(() => process.exit(0));
