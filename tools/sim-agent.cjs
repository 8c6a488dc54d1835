#!/usr/bin/env node
'use strict';
// sim-agent: a scripted coding agent that speaks ACP (JSON-RPC 2.0, one message per line) on its
// standard input and output. It stands in for the real agent in tests and in the demo, so every turn
// is deterministic and driven by words in the prompt text.
//
// Usage
//   node tools/sim-agent.cjs [options]                   run the agent on stdin/stdout
//   node tools/sim-agent.cjs [options] transcript <id>   print the transcript of session <id> and exit
//   When SSH_ORIGINAL_COMMAND is "transcript <id>" (a forced ssh command), the second form is taken;
//   any other remote command is refused.
//
// Options (each also an environment variable; the option wins)
//   --dir DIR       SIM_AGENT_DIR       where sessions live, one "<sessionId>.json" each
//                                       (default: <tmpdir>/sim-agent)
//   --meta-ns NS    SIM_AGENT_META_NS   vendor namespace of the `_meta` keys (default "cognition.ai")
//   --delay MS      SIM_AGENT_DELAY_MS  pause before each streamed update, for a demo that looks
//                                       typed (default 0)
//
// Session file (also the transcript): { sessionId, cwd, title, createdAt, updatedAt, modeId, model,
//   locked, steps: [{ source: "user"|"agent"|"tool", message?, name?, timestamp }], updates: [...] }
//   `updates` are the session/update payloads replayed by session/load.
//
// Prompt script words (case-insensitive; a prompt without any of them gets the default turn: an echo
// reply that counts attached images, with a thought, one edit tool call with a diff and a plan). Words run in order; other words
// are ignored. Arguments may be quoted with "..." or '...'.
//   permiso | permission   ask permission for a command, then say "permiso: <optionId>"
//                          (options allow, allow_always, reject); a cancelled answer ends the turn
//                          with stopReason "cancelled"
//   chunks N               stream N agent text chunks "chunk 1 " ... "chunk N " (N <= 10000)
//   long N                 one agent message of N characters (N <= 1000000)
//   sleep MS               wait MS milliseconds (<= 120000); session/cancel cuts it short
//   think                  stream a thought
//   tool                   an edit tool call with a diff, then a command tool call with its output
//   tools N                N command tool calls, each completed (N <= 200)
//   plan                   a plan, first pending then completed
//   mode X                 switch the session mode to X (current_mode_update)
//   title T                set the session title (session_info_update, kept for session/list)
//   stderr TEXT            write TEXT and a line feed to standard error
//   lock | unlock          mark the session as in use elsewhere, as session/list reports it
//   say TEXT               stream TEXT as agent text
//   fail                   answer the prompt with a JSON-RPC error "fallo simulado"
//   crash                  exit the process (code 1) in the middle of the turn
// Every turn first re-emits the user's text as user_message_chunk, as the agent does, and ends with
// stopReason "end_turn", or "cancelled" after session/cancel.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');

const PROTOCOL_VERSION = 1;
const VERSION = '1.0.0';
const DIR = path.resolve(flag('--dir') || process.env.SIM_AGENT_DIR || path.join(os.tmpdir(), 'sim-agent'));
const NS = flag('--meta-ns') || process.env.SIM_AGENT_META_NS || 'cognition.ai';
const DELAY_MS = boundedInt(flag('--delay') || process.env.SIM_AGENT_DELAY_MS, 0, 0, 10000);
const MAX_LINE = 64 * 1024 * 1024;
const ID_RE = /^[A-Za-z0-9_-]{1,128}$/;

const ERR = {
  parse: -32700,
  invalidRequest: -32600,
  noMethod: -32601,
  badParams: -32602,
  internal: -32603,
  notFound: -32002,
};

const MODES = [
  { id: 'default', name: 'Por defecto', description: 'Pide permiso antes de ejecutar comandos' },
  { id: 'plan', name: 'Planificar', description: 'Propone un plan antes de tocar archivos' },
  { id: 'auto', name: 'Automático', description: 'Ejecuta sin preguntar' },
];
const MODELS = [
  { value: 'sim-rapido', name: 'Sim rápido' },
  { value: 'sim-preciso', name: 'Sim preciso' },
];
const COMMANDS = [
  { name: 'plan', description: 'Muestra un plan de trabajo' },
  { name: 'tool', description: 'Edita un archivo y ejecuta un comando' },
  { name: 'permiso', description: 'Pide permiso para un comando' },
  { name: 'review', description: 'Revisa los cambios', input: { hint: 'archivo o carpeta' } },
];
const PERMISSION_OPTIONS = [
  { optionId: 'allow', name: 'Permitir', kind: 'allow_once' },
  { optionId: 'allow_always', name: 'Permitir siempre', kind: 'allow_always' },
  { optionId: 'reject', name: 'Rechazar', kind: 'reject_once' },
];

class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// Value of a command-line option given as "--name value"; a flag wins over its variable.
function flag(name) {
  const at = process.argv.indexOf(name);
  return at > 1 && at + 1 < process.argv.length ? process.argv[at + 1] : undefined;
}

function boundedInt(text, fallback, min, max) {
  const n = Number.parseInt(text, 10);
  if (!Number.isFinite(n)) return fallback;
  return Math.min(max, Math.max(min, n));
}

const nowIso = () => new Date().toISOString();

// ---------------------------------------------------------------------------------------------
// Session files

function sessionFile(id) {
  return path.join(DIR, `${id}.json`);
}

function readSession(id) {
  let text;
  try {
    text = fs.readFileSync(sessionFile(id), 'utf8');
  } catch {
    return null;
  }
  try {
    const s = JSON.parse(text);
    return s && typeof s === 'object' && s.sessionId === id ? s : null;
  } catch {
    return null;
  }
}

// Written through a temporary file and a rename, so another process listing or loading the
// session never reads half a file.
function writeSession(s) {
  const file = sessionFile(s.sessionId);
  const tmp = `${file}.${process.pid}.tmp`;
  const stored = { ...s };
  delete stored.live; // runtime state of this process only
  fs.writeFileSync(tmp, JSON.stringify(stored));
  fs.renameSync(tmp, file);
}

function listSessionIds() {
  let names;
  try {
    names = fs.readdirSync(DIR);
  } catch {
    return [];
  }
  return names
    .filter((n) => n.endsWith('.json'))
    .map((n) => n.slice(0, -5))
    .filter((id) => ID_RE.test(id));
}

// ---------------------------------------------------------------------------------------------
// Wire

function send(msg) {
  process.stdout.write(`${JSON.stringify(msg)}\n`);
}

let nextOutId = 1;
const outPending = new Map(); // our request id -> resolve(response message)

function requestClient(method, params) {
  const id = nextOutId++;
  return {
    id,
    done: new Promise((resolve) => {
      outPending.set(id, resolve);
      send({ jsonrpc: '2.0', id, method, params });
    }),
  };
}

function respond(id, result) {
  send({ jsonrpc: '2.0', id, result });
}

function respondError(id, code, message) {
  send({ jsonrpc: '2.0', id, error: { code, message } });
}

// ---------------------------------------------------------------------------------------------
// Sessions held by this process

const live = new Map(); // sessionId -> session record (with `live` runtime state)

function attach(s) {
  s.live = { turns: new Set(), subIndex: 0 };
  live.set(s.sessionId, s);
  return s;
}

function modeState(s) {
  return { currentModeId: s.modeId, availableModes: MODES };
}

function configOptions(s) {
  return [{ id: 'model', name: 'Modelo', category: 'model', type: 'select', currentValue: s.model, options: MODELS }];
}

function requireObject(params) {
  if (!params || typeof params !== 'object' || Array.isArray(params)) {
    throw new RpcError(ERR.badParams, 'params must be an object');
  }
  return params;
}

function requireString(params, key) {
  const v = params[key];
  if (typeof v !== 'string' || v === '') throw new RpcError(ERR.badParams, `missing or invalid ${key}`);
  return v;
}

function requireSessionId(params) {
  const id = requireString(params, 'sessionId');
  if (!ID_RE.test(id)) throw new RpcError(ERR.badParams, `invalid sessionId: ${JSON.stringify(id).slice(0, 80)}`);
  return id;
}

function requireMcpServers(params) {
  if (params.mcpServers !== undefined && !Array.isArray(params.mcpServers)) {
    throw new RpcError(ERR.badParams, 'mcpServers must be an array');
  }
}

function liveSession(params) {
  const id = requireSessionId(params);
  const s = live.get(id);
  if (!s) throw new RpcError(ERR.notFound, `session not loaded: ${id}`);
  return s;
}

function update(s, body, { record = true } = {}) {
  const u = { ...body, _meta: { ...(body._meta || {}), [`${NS}/timestamp`]: nowIso() } };
  if (record) s.updates.push(u);
  send({ jsonrpc: '2.0', method: 'session/update', params: { sessionId: s.sessionId, update: u } });
  return u;
}

function touch(s) {
  s.updatedAt = nowIso();
}

// Saves a session this process holds. A sessions directory that has vanished meanwhile (its owner
// cleaned up) is not brought back: the sessions in it are gone.
function persist(s) {
  if (!s.live || s.live.closed) return;
  try {
    writeSession(s);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
}

// ---------------------------------------------------------------------------------------------
// Methods

const methods = {
  initialize(params) {
    requireObject(params);
    if (typeof params.protocolVersion !== 'number') throw new RpcError(ERR.badParams, 'missing protocolVersion');
    return {
      protocolVersion: PROTOCOL_VERSION,
      agentCapabilities: {
        loadSession: true,
        promptCapabilities: { image: true, audio: false, embeddedContext: true },
        mcpCapabilities: { http: false, sse: false },
        sessionCapabilities: { list: {}, close: {}, delete: {} },
      },
      agentInfo: { name: 'sim-agent', title: 'Sim Agent', version: VERSION },
      authMethods: [],
    };
  },

  authenticate() {
    return {};
  },

  'session/new'(params) {
    requireObject(params);
    const cwd = requireString(params, 'cwd');
    requireMcpServers(params);
    const at = nowIso();
    const s = attach({
      sessionId: crypto.randomUUID(),
      cwd,
      title: '',
      createdAt: at,
      updatedAt: at,
      modeId: MODES[0].id,
      model: MODELS[0].value,
      locked: false,
      steps: [],
      updates: [],
    });
    fs.mkdirSync(DIR, { recursive: true });
    writeSession(s);
    // The command list follows the answer, the way agents announce it once the session exists.
    setImmediate(() =>
      update(s, { sessionUpdate: 'available_commands_update', availableCommands: COMMANDS }, { record: false }),
    );
    return { sessionId: s.sessionId, modes: modeState(s), configOptions: configOptions(s) };
  },

  async 'session/load'(params) {
    requireObject(params);
    const id = requireSessionId(params);
    requireString(params, 'cwd');
    requireMcpServers(params);
    // Loading a session this process already holds keeps its running turns attached to it.
    let s = live.get(id);
    if (!s) {
      const stored = readSession(id);
      if (!stored) throw new RpcError(ERR.notFound, `session not found: ${id}`);
      s = attach(stored);
    }
    for (const u of s.updates) {
      send({ jsonrpc: '2.0', method: 'session/update', params: { sessionId: id, update: u } });
    }
    update(s, { sessionUpdate: 'available_commands_update', availableCommands: COMMANDS }, { record: false });
    return { modes: modeState(s), configOptions: configOptions(s) };
  },

  'session/list'(params) {
    const p = params == null ? {} : requireObject(params);
    if (p.cwd != null && typeof p.cwd !== 'string') throw new RpcError(ERR.badParams, 'cwd must be a string');
    const sessions = [];
    for (const id of listSessionIds()) {
      const s = readSession(id);
      if (!s || (p.cwd && s.cwd !== p.cwd)) continue;
      sessions.push({
        sessionId: s.sessionId,
        cwd: s.cwd,
        title: s.title || '',
        updatedAt: s.updatedAt,
        _meta: { [`${NS}/isLocked`]: Boolean(s.locked), [`${NS}/createdAt`]: s.createdAt },
      });
    }
    sessions.sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
    return { sessions };
  },

  'session/prompt'(params) {
    requireObject(params);
    const s = liveSession(params);
    if (!Array.isArray(params.prompt)) throw new RpcError(ERR.badParams, 'prompt must be an array of content blocks');
    return runTurn(s, params.prompt);
  },

  'session/set_mode'(params) {
    requireObject(params);
    const s = liveSession(params);
    const modeId = requireString(params, 'modeId');
    if (!MODES.some((m) => m.id === modeId)) throw new RpcError(ERR.badParams, `unknown mode: ${modeId}`);
    setMode(s, modeId);
    persist(s);
    // `modes` is an extension the client stores; ACP clients ignore it.
    return { modes: modeState(s) };
  },

  'session/set_config_option'(params) {
    requireObject(params);
    const s = liveSession(params);
    const configId = requireString(params, 'configId');
    if (configId !== 'model') throw new RpcError(ERR.badParams, `unknown config option: ${configId}`);
    if (!MODELS.some((m) => m.value === params.value)) {
      throw new RpcError(ERR.badParams, `invalid value for model: ${JSON.stringify(params.value)}`);
    }
    s.model = params.value;
    touch(s);
    persist(s);
    return { configOptions: configOptions(s) };
  },

  'session/close'(params) {
    requireObject(params);
    const id = requireSessionId(params);
    const s = live.get(id);
    if (s) {
      cancelTurns(s);
      persist(s);
      s.live.closed = true;
      live.delete(id);
    }
    return {};
  },

  'session/delete'(params) {
    requireObject(params);
    const id = requireSessionId(params);
    const s = live.get(id);
    if (s) {
      cancelTurns(s);
      s.live.closed = true;
      live.delete(id);
    }
    try {
      fs.unlinkSync(sessionFile(id));
    } catch (e) {
      if (e.code === 'ENOENT') throw new RpcError(ERR.notFound, `session not found: ${id}`);
      throw new RpcError(ERR.internal, `cannot delete session: ${e.message}`);
    }
    return {};
  },
};

const notifications = {
  'session/cancel'(params) {
    if (!params || typeof params.sessionId !== 'string') return;
    const s = live.get(params.sessionId);
    if (s) cancelTurns(s);
  },
};

function setMode(s, modeId) {
  s.modeId = modeId;
  touch(s);
  update(s, { sessionUpdate: 'current_mode_update', currentModeId: modeId });
}

function cancelTurns(s) {
  for (const turn of s.live.turns) turn.cancel();
}

// ---------------------------------------------------------------------------------------------
// Turns

// Splits the prompt into words: quoted runs (quotes dropped) or runs of non-blanks.
function tokenize(text) {
  const out = [];
  const re = /"([^"]*)"|'([^']*)'|(\S+)/g;
  let m;
  while ((m = re.exec(text))) out.push(m[1] ?? m[2] ?? m[3]);
  return out;
}

const WORDS = {
  permiso: 0,
  permission: 0,
  chunks: 1,
  long: 1,
  sleep: 1,
  think: 0,
  tool: 0,
  tools: 1,
  plan: 0,
  mode: 1,
  title: 1,
  stderr: 1,
  lock: 0,
  unlock: 0,
  say: 1,
  fail: 0,
  crash: 0,
};

// Returns the scripted steps of a prompt text, or null when it names no script word.
function parseScript(text) {
  const tokens = tokenize(text);
  const steps = [];
  for (let i = 0; i < tokens.length; i++) {
    const word = tokens[i].toLowerCase();
    if (!Object.prototype.hasOwnProperty.call(WORDS, word)) continue;
    const arity = WORDS[word];
    if (arity && i + 1 >= tokens.length) continue; // a word without its argument is plain text
    steps.push({ word: word === 'permission' ? 'permiso' : word, arg: arity ? tokens[++i] : undefined });
  }
  return steps.length ? steps : null;
}

class Turn {
  constructor(s) {
    this.s = s;
    this.cancelled = false;
    this.waiters = new Set();
  }
  cancel() {
    this.cancelled = true;
    for (const w of this.waiters) w();
    this.waiters.clear();
  }
  // Resolves after ms, or at once when the turn is cancelled.
  wait(ms) {
    if (this.cancelled) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(done);
        resolve();
      };
      const timer = setTimeout(done, ms);
      this.waiters.add(done);
    });
  }
  // Resolves with the value, or with undefined when the turn is cancelled first.
  race(promise) {
    if (this.cancelled) return Promise.resolve(undefined);
    return new Promise((resolve) => {
      const done = () => {
        this.waiters.delete(done);
        resolve(undefined);
      };
      this.waiters.add(done);
      promise.then((v) => {
        this.waiters.delete(done);
        resolve(v);
      });
    });
  }
  async emit(body) {
    if (DELAY_MS) await this.wait(DELAY_MS);
    if (this.cancelled) return;
    update(this.s, body);
    touch(this.s);
  }
}

async function runTurn(s, prompt) {
  const turn = new Turn(s);
  s.live.turns.add(turn);
  const text = prompt
    .filter((b) => b && b.type === 'text' && typeof b.text === 'string')
    .map((b) => b.text)
    .join('\n');
  try {
    s.steps.push({ source: 'user', message: text, timestamp: nowIso() });
    await turn.emit({
      sessionUpdate: 'user_message_chunk',
      content: { type: 'text', text },
      _meta: { [`${NS}/messageSubIndex`]: 0 },
    });
    const script = parseScript(text);
    if (script) {
      for (const step of script) {
        if (turn.cancelled) break;
        await runStep(turn, step);
      }
    } else {
      await defaultTurn(turn, text, prompt.filter((b) => b && b.type === 'image').length);
    }
    touch(s);
    return { stopReason: turn.cancelled ? 'cancelled' : 'end_turn' };
  } finally {
    s.live.turns.delete(turn);
    persist(s);
  }
}

async function say(turn, text, chunkSize = 24) {
  for (let i = 0; i < text.length && !turn.cancelled; i += chunkSize) {
    await turn.emit({
      sessionUpdate: 'agent_message_chunk',
      content: { type: 'text', text: text.slice(i, i + chunkSize) },
    });
  }
  if (!turn.cancelled) turn.s.steps.push({ source: 'agent', message: text, timestamp: nowIso() });
}

async function think(turn, text) {
  for (const part of text.match(/.{1,40}/gs) || []) {
    await turn.emit({ sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: part } });
  }
}

// Tool call ids stay unique across the processes that take turns on one session's history.
const TOOL_PREFIX = `tool-${crypto.randomBytes(4).toString('hex')}`;
let toolSeq = 0;
function toolId() {
  return `${TOOL_PREFIX}-${++toolSeq}`;
}

async function editTool(turn) {
  const id = toolId();
  const file = path.join(turn.s.cwd, 'notas.md');
  const oldText = '# Notas\n\n- revisar el login\n';
  const newText = '# Notas\n\n- revisar el login\n- agregar pruebas del login\n';
  await turn.emit({
    sessionUpdate: 'tool_call',
    toolCallId: id,
    title: 'Editar notas.md',
    kind: 'edit',
    status: 'pending',
    locations: [{ path: file }],
    rawInput: { path: file },
  });
  await turn.emit({
    sessionUpdate: 'tool_call_update',
    toolCallId: id,
    status: 'completed',
    content: [{ type: 'diff', path: file, oldText, newText }],
  });
  if (!turn.cancelled) turn.s.steps.push({ source: 'tool', name: 'edit', timestamp: nowIso() });
}

async function commandTool(turn, command, output) {
  const id = toolId();
  await turn.emit({
    sessionUpdate: 'tool_call',
    toolCallId: id,
    title: `Ejecutar ${command}`,
    kind: 'execute',
    status: 'pending',
    rawInput: { command },
  });
  await turn.emit({ sessionUpdate: 'tool_call_update', toolCallId: id, status: 'in_progress' });
  await turn.emit({
    sessionUpdate: 'tool_call_update',
    toolCallId: id,
    status: 'completed',
    content: [{ type: 'content', content: { type: 'text', text: output } }],
    rawOutput: output,
  });
  if (!turn.cancelled) turn.s.steps.push({ source: 'tool', name: 'bash', timestamp: nowIso() });
}

async function plan(turn) {
  const entries = ['Leer el código', 'Hacer el cambio', 'Correr las pruebas'];
  await turn.emit({
    sessionUpdate: 'plan',
    entries: entries.map((content, i) => ({
      content,
      priority: 'medium',
      status: i === 0 ? 'in_progress' : 'pending',
    })),
  });
  await turn.emit({
    sessionUpdate: 'plan',
    entries: entries.map((content) => ({ content, priority: 'medium', status: 'completed' })),
  });
}

async function askPermission(turn) {
  const s = turn.s;
  const id = toolId();
  const command = 'rm -rf build';
  const toolCall = {
    toolCallId: id,
    title: `Ejecutar ${command}`,
    kind: 'execute',
    status: 'pending',
    rawInput: { command },
  };
  await turn.emit({ sessionUpdate: 'tool_call', ...toolCall });
  if (turn.cancelled) return;
  const req = requestClient('session/request_permission', {
    sessionId: s.sessionId,
    toolCall,
    options: PERMISSION_OPTIONS,
  });
  const answer = await turn.race(req.done);
  if (answer === undefined) {
    outPending.delete(req.id); // a late answer is ignored
    return;
  }
  const outcome = answer.result && answer.result.outcome;
  if (!outcome || outcome.outcome !== 'selected') {
    // A cancelled permission cancels the turn, as ACP prescribes.
    turn.cancel();
    return;
  }
  const chosen = String(outcome.optionId);
  const allowed = PERMISSION_OPTIONS.some((o) => o.optionId === chosen && o.kind.startsWith('allow'));
  if (allowed) {
    await turn.emit({
      sessionUpdate: 'tool_call_update',
      toolCallId: id,
      status: 'completed',
      rawOutput: 'build borrado',
    });
  } else {
    await turn.emit({ sessionUpdate: 'tool_call_update', toolCallId: id, status: 'failed', rawOutput: 'rechazado' });
  }
  if (!turn.cancelled) s.steps.push({ source: 'tool', name: 'bash', timestamp: nowIso() });
  await say(turn, `permiso: ${chosen}`);
}

async function runStep(turn, { word, arg }) {
  const s = turn.s;
  switch (word) {
    case 'permiso':
      return askPermission(turn);
    case 'chunks': {
      const n = boundedInt(arg, 1, 0, 10000);
      const parts = [];
      for (let i = 1; i <= n && !turn.cancelled; i++) {
        parts.push(`chunk ${i} `);
        await turn.emit({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: `chunk ${i} ` } });
      }
      if (parts.length) s.steps.push({ source: 'agent', message: parts.join(''), timestamp: nowIso() });
      return;
    }
    case 'long': {
      const n = boundedInt(arg, 1000, 0, 1000000);
      const line = 'Esta es una respuesta larga del agente simulado. ';
      return say(turn, line.repeat(Math.ceil(n / line.length)).slice(0, n), 4096);
    }
    case 'sleep':
      return turn.wait(boundedInt(arg, 0, 0, 120000));
    case 'think':
      return think(turn, 'Veamos qué pide el usuario y qué archivos toca.');
    case 'tool':
      await editTool(turn);
      return commandTool(turn, 'npm test', '> 12 passing\n> 0 failing\n');
    case 'tools': {
      const n = boundedInt(arg, 1, 0, 200);
      for (let i = 1; i <= n && !turn.cancelled; i++) await commandTool(turn, `echo ${i}`, `${i}\n`);
      return;
    }
    case 'plan':
      return plan(turn);
    case 'mode':
      if (MODES.some((m) => m.id === arg)) setMode(s, arg);
      else await say(turn, `modo desconocido: ${arg}`);
      return;
    case 'title':
      s.title = arg;
      touch(s);
      return turn.emit({ sessionUpdate: 'session_info_update', title: arg, updatedAt: s.updatedAt });
    case 'stderr':
      process.stderr.write(`${arg}\n`);
      return;
    case 'lock':
    case 'unlock':
      s.locked = word === 'lock';
      touch(s);
      persist(s);
      return;
    case 'say':
      return say(turn, arg);
    case 'fail':
      throw new RpcError(ERR.internal, 'fallo simulado');
    case 'crash':
      persist(s);
      process.exit(1);
  }
}

async function defaultTurn(turn, text, images) {
  const quoted = text.trim() ? text.trim().slice(0, 200) : '(vacío)';
  const attached = images ? ` con ${images} imagen(es)` : '';
  await think(turn, `El usuario escribió: ${quoted}. Respondo, dejo una nota y armo un plan.`);
  await say(turn, `Recibí tu mensaje${attached}: **${quoted}**\n\nVoy a dejar una nota en \`notas.md\`.`);
  await editTool(turn);
  await plan(turn);
  await say(turn, '\n\nListo: nota agregada y plan completo.');
}

// ---------------------------------------------------------------------------------------------
// Dispatch

async function handle(msg) {
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) {
    respondError(null, ERR.invalidRequest, 'invalid request');
    return;
  }
  const hasId = Object.prototype.hasOwnProperty.call(msg, 'id');
  if (typeof msg.method !== 'string') {
    if (hasId && ('result' in msg || 'error' in msg)) {
      const resolve = outPending.get(msg.id);
      if (resolve) {
        outPending.delete(msg.id);
        resolve(msg);
      }
      return;
    }
    respondError(hasId ? msg.id : null, ERR.invalidRequest, 'invalid request');
    return;
  }
  if (!hasId) {
    const fn = notifications[msg.method];
    if (fn) fn(msg.params);
    return;
  }
  const fn = Object.prototype.hasOwnProperty.call(methods, msg.method) ? methods[msg.method] : null;
  if (!fn) {
    respondError(msg.id, ERR.noMethod, `Method not found: ${msg.method}`);
    return;
  }
  try {
    respond(msg.id, await fn(msg.params));
  } catch (e) {
    if (e instanceof RpcError) respondError(msg.id, e.code, e.message);
    else respondError(msg.id, ERR.internal, String((e && e.message) || e));
  }
}

function onLine(buf) {
  const text = buf.toString('utf8').trim();
  if (!text) return;
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    respondError(null, ERR.parse, 'parse error');
    return;
  }
  handle(msg);
}

function serve() {
  let chunks = [];
  let size = 0;
  let dropping = false;
  process.stdin.on('data', (data) => {
    let start = 0;
    for (;;) {
      const nl = data.indexOf(10, start);
      if (nl < 0) break;
      const piece = data.subarray(start, nl);
      if (!dropping) onLine(chunks.length ? Buffer.concat([...chunks, piece]) : piece);
      chunks = [];
      size = 0;
      dropping = false;
      start = nl + 1;
    }
    if (start < data.length && !dropping) {
      chunks.push(data.subarray(start));
      size += data.length - start;
      // An endless line is dropped rather than held in memory.
      if (size > MAX_LINE) {
        chunks = [];
        size = 0;
        dropping = true;
        respondError(null, ERR.parse, 'line too long');
      }
    }
  });
  process.stdin.on('end', shutdown);
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
  process.stdout.on('error', () => process.exit(0)); // the client went away
}

function shutdown() {
  for (const s of live.values()) {
    try {
      persist(s);
    } catch {
      // nothing more can be done for it while exiting
    }
  }
  process.exit(0);
}

function printTranscript(id) {
  if (!ID_RE.test(id || '')) {
    process.stderr.write('invalid session id\n');
    process.exit(2);
  }
  let text;
  try {
    text = fs.readFileSync(sessionFile(id), 'utf8');
  } catch {
    process.stderr.write(`no transcript for ${id}\n`);
    process.exit(1);
  }
  process.stdout.write(text);
}

function main(argv) {
  const forced = (process.env.SSH_ORIGINAL_COMMAND || '').trim();
  const words = argv.filter((a, i) => !a.startsWith('--') && !(i > 0 && argv[i - 1].startsWith('--')));
  if (words[0] === 'transcript') return printTranscript(words[1]);
  if (forced) {
    const asked = forced.split(/\s+/);
    if (asked[0] === 'transcript' && asked.length === 2) return printTranscript(asked[1]);
    process.stderr.write(`unsupported command: ${forced.slice(0, 200)}\n`);
    process.exit(2);
  }
  return serve();
}

if (require.main === module) main(process.argv.slice(2));
