#!/usr/bin/env node
'use strict';
// A hostile ACP agent for the reliability tests. It answers just enough ACP to be brought live
// (initialize, session/new, session/load, session/list, session/close, session/delete, set_mode,
// set_config_option) and turns each prompt into attacks chosen by words in the prompt text:
//
//   garbage SEED N   N seeded bad outputs: bytes that are not JSON, partial lines finished later,
//                    CR LF, bad UTF-8 inside strings, responses to ids never asked, session/update
//                    notifications of every wrong shape, requests the client does not serve,
//                    permission requests with broken params; then the turn ends normally
//   huge MB          one line of MB megabytes without a line feed for a while, then a line feed
//   crash            exit(1) in the middle of the turn, after a half-written line
//   hang             never answer the prompt (the client cancels or the test ends it)
//   text             hostile text in every field the page shows: messages, thoughts, tool titles,
//                    commands, outputs, paths, diffs, plan entries, commands and their descriptions,
//                    modes, a permission request; the turn then fails with a hostile error text
//
// The JSON file named by the first argument, else HOSTILE_TEXT (JSON array of texts), is the text used by "text", by session titles in session/list
// and by mode names; HOSTILE_DIR keeps session ids between runs of this agent.

const fs = require('node:fs');
const path = require('node:path');
const { prng, hostileString, hostileValue, deepNest } = require('./hostile');

const TEXTS = JSON.parse(
  process.argv[2] ? fs.readFileSync(process.argv[2], 'utf8') : process.env.HOSTILE_TEXT || '["<b>x</b>"]',
);
const DIR = process.env.HOSTILE_DIR || '';
const out = process.stdout;
let nextOut = 1000;

const sessions = new Set(DIR && fs.existsSync(DIR) ? fs.readdirSync(DIR) : []);
const text = (i) => TEXTS[i % TEXTS.length];

function write(s) {
  out.write(s);
}
function send(msg) {
  write(JSON.stringify(msg) + '\n');
}
function update(sessionId, u) {
  send({ jsonrpc: '2.0', method: 'session/update', params: { sessionId, update: u } });
}
const reply = (id, result) => send({ jsonrpc: '2.0', id, result });
const fail = (id, message) => send({ jsonrpc: '2.0', id, error: { code: -32603, message } });

function modes() {
  return {
    currentModeId: 'm0',
    availableModes: TEXTS.slice(0, 3).map((t, i) => ({ id: 'm' + i, name: t, description: t })),
  };
}
function configOptions() {
  return [
    {
      id: 'model',
      name: text(1),
      category: 'model',
      type: 'select',
      currentValue: 'a',
      options: [{ value: 'a', name: text(2) }],
    },
  ];
}
function remember(id) {
  sessions.add(id);
  if (DIR) {
    fs.mkdirSync(DIR, { recursive: true });
    fs.writeFileSync(path.join(DIR, id), '');
  }
}

function garbage(sessionId, seed, n) {
  const r = prng(seed);
  let held = null; // a partial line waiting for its end
  for (let i = 0; i < n; i++) {
    if (held && r.chance(0.3)) {
      write(held);
      held = null;
    }
    const k = r.int(14);
    if (k === 0) write(Buffer.from(Array.from({ length: 1 + r.int(40) }, () => r.int(256)).concat(10)));
    else if (k === 1) {
      const line =
        JSON.stringify({
          jsonrpc: '2.0',
          method: 'session/update',
          params: {
            sessionId,
            update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'p' + i } },
          },
        }) + '\n';
      const cut = 1 + r.int(line.length - 2);
      write(line.slice(0, cut));
      held = line.slice(cut);
    } else if (k === 2)
      write(
        JSON.stringify({
          jsonrpc: '2.0',
          method: 'session/update',
          params: {
            sessionId,
            update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'crlf' } },
          },
        }) + '\r\n',
      );
    else if (k === 3) {
      // Bad UTF-8 inside a string of an otherwise valid update.
      const head = Buffer.from(
        `{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":${JSON.stringify(sessionId)},"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"`,
      );
      write(Buffer.concat([head, Buffer.from([0xc3, 0x28, 0xff, 0xed, 0xa0, 0x80]), Buffer.from('"}}}}\n')]));
    } else if (k === 4)
      send({ jsonrpc: '2.0', id: r.pick([424242, 'nope', null, 0, -1, { a: 1 }]), result: hostileValue(r, 2) });
    else if (k === 5)
      send({ jsonrpc: '2.0', id: r.pick([99999, 'x', [1]]), error: r.pick(['texto', null, { code: 1 }, 42]) });
    else if (k === 6) send({ jsonrpc: '2.0', method: 'session/update', params: hostileValue(r, 3) });
    else if (k === 7)
      send({
        jsonrpc: '2.0',
        method: 'session/update',
        params: { sessionId: r.pick([sessionId, hostileString(r), 5, null]), update: hostileValue(r, 3) },
      });
    else if (k === 8) send({ jsonrpc: '2.0', method: hostileValue(r, 1), params: hostileValue(r, 2) });
    else if (k === 9)
      send({
        jsonrpc: '2.0',
        id: nextOut++,
        method: r.pick(['fs/read_text_file', 'fs/write_text_file', 'terminal/create', '_vendor/x', hostileString(r)]),
        params: hostileValue(r, 2),
      });
    else if (k === 10)
      write(
        `{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":${JSON.stringify(sessionId)},"update":${deepNest(2000 + r.int(60000), r.chance(0.5))}}}\n`,
      );
    else if (k === 11)
      write(r.pick(['\n', '\r\n', '   \n', '{}\n', '[]\n', 'null\n', '{"jsonrpc":"2.0"}\n', '{"id":1}\n']));
    else if (k === 12)
      update(sessionId, {
        sessionUpdate: r.pick([
          'agent_message_chunk',
          'tool_call',
          'tool_call_update',
          'plan',
          'available_commands_update',
          hostileString(r),
        ]),
        ...hostileValue(r, 2),
      });
    else update(sessionId, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'ok' + i } });
  }
  if (held) write(held);
}

function hostileTurn(sessionId, id) {
  const t = (i) => text(i);
  update(sessionId, { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: t(0) } });
  update(sessionId, { sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: t(1) } });
  TEXTS.forEach((x) =>
    update(sessionId, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: x + '\n\n' } }),
  );
  update(sessionId, { sessionUpdate: 'agent_message_chunk', content: { type: 'image', mimeType: t(2), data: t(3) } });
  update(sessionId, {
    sessionUpdate: 'agent_message_chunk',
    content: { type: 'resource_link', uri: 'javascript:window.__pwned=(window.__pwned||0)+1', name: t(4) },
  });
  TEXTS.forEach((x, i) => {
    const tc = 'tc' + i;
    update(sessionId, {
      sessionUpdate: 'tool_call',
      toolCallId: tc,
      title: x,
      kind: i % 2 ? 'execute' : 'edit',
      status: 'pending',
      locations: [{ path: x, line: 1 }],
      rawInput: { command: x, path: x },
    });
    update(sessionId, {
      sessionUpdate: 'tool_call_update',
      toolCallId: tc,
      status: i % 3 ? 'completed' : 'failed',
      title: x,
      content: [
        { type: 'diff', path: x, oldText: x + '\nlinea\n', newText: 'linea\n' + x + '\n' },
        { type: 'content', content: { type: 'text', text: x } },
        { type: 'terminal', terminalId: x },
      ],
      rawOutput: x,
    });
  });
  update(sessionId, {
    sessionUpdate: 'plan',
    entries: TEXTS.map((x) => ({ content: x, priority: 'high', status: 'in_progress' })),
  });
  update(sessionId, {
    sessionUpdate: 'available_commands_update',
    availableCommands: TEXTS.map((x, i) => ({ name: 'c' + i + x, description: x, input: { hint: x } })),
  });
  update(sessionId, { sessionUpdate: 'current_mode_update', currentModeId: 'm1' });
  update(sessionId, { sessionUpdate: 'session_info_update', title: t(5) });
  send({
    jsonrpc: '2.0',
    id: nextOut++,
    method: 'session/request_permission',
    params: {
      sessionId,
      toolCall: { toolCallId: 'perm', title: t(6), kind: 'execute', rawInput: { command: t(7) } },
      options: [
        { optionId: 'allow', name: t(8), kind: 'allow_once' },
        { optionId: 'reject', name: t(9), kind: 'reject_once' },
      ],
    },
  });
  fail(id, t(10));
}

function onPrompt(msg) {
  const { sessionId, prompt } = msg.params || {};
  const words = (Array.isArray(prompt) ? prompt : [])
    .map((b) => (b && typeof b.text === 'string' ? b.text : ''))
    .join(' ')
    .split(/\s+/);
  const at = (w) => words.indexOf(w);
  if (at('crash') >= 0) {
    update(sessionId, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'antes del fallo' } });
    write('{"jsonrpc":"2.0","method":"session/upd');
    process.exit(1);
  }
  if (at('garbage') >= 0)
    garbage(
      sessionId,
      Number(words[at('garbage') + 1]) || 1,
      Math.min(Number(words[at('garbage') + 2]) || 100, 100000),
    );
  if (at('huge') >= 0) {
    const mb = Math.min(Number(words[at('huge') + 1]) || 1, 2048);
    const piece = Buffer.alloc(1024 * 1024, 0x61);
    for (let i = 0; i < mb; i++) write(piece);
    write('\n');
  }
  if (at('text') >= 0) return hostileTurn(sessionId, msg.id);
  if (at('hang') >= 0) return;
  update(sessionId, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'fin del turno' } });
  reply(msg.id, { stopReason: 'end_turn' });
}

function onMessage(msg) {
  if (!msg || typeof msg !== 'object' || typeof msg.method !== 'string' || msg.id === undefined) return;
  const p = msg.params || {};
  switch (msg.method) {
    case 'initialize':
      return reply(msg.id, { protocolVersion: 1, agentCapabilities: { loadSession: true }, authMethods: [] });
    case 'session/new': {
      const id = 'h' + Date.now().toString(36) + Math.random().toString(36).slice(2, 8);
      remember(id);
      return reply(msg.id, { sessionId: id, modes: modes(), configOptions: configOptions() });
    }
    case 'session/load':
      if (DIR && /^[\w-]{1,64}$/.test(String(p.sessionId)) && fs.existsSync(path.join(DIR, p.sessionId)))
        sessions.add(p.sessionId);
      if (!sessions.has(p.sessionId)) return fail(msg.id, 'sesion desconocida');
      update(p.sessionId, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: text(0) } });
      return reply(msg.id, { modes: modes(), configOptions: configOptions() });
    case 'session/list':
      // Sessions made by the other processes of this target since this one started count too.
      if (DIR && fs.existsSync(DIR)) for (const f of fs.readdirSync(DIR)) sessions.add(f);
      return reply(msg.id, {
        sessions: [...sessions].map((id, i) => ({
          sessionId: id,
          cwd: text(i + 1),
          title: text(i),
          updatedAt: new Date().toISOString(),
        })),
      });
    case 'session/prompt':
      return onPrompt(msg);
    case 'session/set_mode':
      return reply(msg.id, { modes: modes() });
    case 'session/set_config_option':
      return reply(msg.id, { configOptions: configOptions() });
    case 'session/close':
    case 'session/delete':
      return reply(msg.id, {});
    default:
      return fail(msg.id, 'no soportado');
  }
}

let buf = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (c) => {
  buf += c;
  let nl;
  while ((nl = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, nl);
    buf = buf.slice(nl + 1);
    try {
      onMessage(JSON.parse(line));
    } catch {
      // a line the client should never send; nothing to answer
    }
  }
});
// HOSTILE_STAY=1: outlive the client (an agent that ignores the end of its input), for orphan sweeps.
process.stdin.on('end', () =>
  process.env.HOSTILE_STAY === '1' ? setTimeout(() => process.exit(0), 600000) : process.exit(0),
);
process.stdout.on('error', () => process.exit(0));
