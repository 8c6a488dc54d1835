'use strict';
// Relay mode: an outgoing WebSocket to a relay service that carries clients' Node RPC messages to
// this node, one relay channel per client. Pairing gives a token that later logins present; the
// token is a secret: it lives only in the configuration file (owner-only) and never in a log line.
//
//   relayUrl(setting, config)  -> the WebSocket URL to use
//   relayLoop(node, url, { WebSocketImpl, reconnectMs })   // connects, and reconnects until shutdown
//   saveRelayCfg(node, fields) // merges fields into the configuration's "relay" object on disk

const fs = require('node:fs');
const os = require('node:os');
const { handleLine } = require('./protocol');
const { closeChannel } = require('./registry');
const { writeFileAtomic } = require('../daemon/shared/atomic-file');

// The service's own endpoint; deployments set theirs in config.json ("relay": {"url"}).
const DEFAULT_RELAY_URL = 'wss://relay.quorvane.invalid/ws';
const RECONNECT_MS = 5000;
const CATALOG_MS = 60000;

/** The relay URL a relay setting selects: a ws:/wss: setting itself, else the configured one, else
 *  the default endpoint. */
function relayUrl(setting, config) {
  if (typeof setting === 'string' && /^wss?:/i.test(setting) && setting !== '1') return setting;
  const configured = config && config.relay && typeof config.relay.url === 'string' && config.relay.url;
  return configured || DEFAULT_RELAY_URL;
}

function webSocketImpl() {
  // Node.js 20 has no WebSocket client of its own; later versions do.
  return typeof globalThis.WebSocket === 'function' ? globalThis.WebSocket : require('ws');
}

/** Merges `fields` into the "relay" object of the configuration file, read afresh, and writes it
 *  back readable by its owner only. Failures are logged, never thrown. */
function saveRelayCfg(node, fields) {
  try {
    let cfg = {};
    try {
      const parsed = JSON.parse(fs.readFileSync(node.configPath, 'utf8'));
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) cfg = parsed;
    } catch {
      // unreadable or invalid: start from an empty object
    }
    const relay = cfg.relay && typeof cfg.relay === 'object' && !Array.isArray(cfg.relay) ? cfg.relay : {};
    cfg.relay = { ...relay, ...fields };
    writeFileAtomic(node.configPath, JSON.stringify(cfg, null, 2) + '\n', { mode: 0o600 });
  } catch (err) {
    node.log.warn('no pude persistir config relay:', err.message);
  }
}

function frameText(data) {
  if (typeof data === 'string') return data;
  if (Buffer.isBuffer(data)) return data.toString('utf8');
  if (data instanceof ArrayBuffer) return Buffer.from(data).toString('utf8');
  if (Array.isArray(data)) return Buffer.concat(data).toString('utf8');
  return null;
}

/** Runs relay mode until the node agent shuts down. */
function relayLoop(
  node,
  url,
  { WebSocketImpl = webSocketImpl(), reconnectMs = RECONNECT_MS, catalogMs = CATALOG_MS } = {},
) {
  const cfgRelay = node.config.relay && typeof node.config.relay === 'object' ? node.config.relay : {};
  const state = {
    token: typeof cfgRelay.token === 'string' && cfgRelay.token !== '' ? cfgRelay.token : null,
    nodeName: typeof cfgRelay.node === 'string' && cfgRelay.node !== '' ? cfgRelay.node : null,
    channels: new Map(),
    socket: null,
  };
  node.relay = state;

  const connect = () => {
    if (node.stopping) return;
    let ws;
    try {
      ws = new WebSocketImpl(url);
    } catch (err) {
      node.log.error('relay loop murio:', err.message);
      return;
    }
    state.socket = ws;
    let catalogTimer = null;
    /** False when the frame could not be written (not serialisable, or the socket going down:
     *  its close event handles that). */
    const sendFrame = (frame) => {
      try {
        if (ws.readyState !== 1) return false;
        ws.send(JSON.stringify(frame));
        return true;
      } catch {
        return false;
      }
    };
    const sendCatalog = async () => {
      let sessions = [];
      try {
        if (typeof node.catalog === 'function') sessions = await node.catalog();
      } catch {
        return;
      }
      sendFrame({ t: 'catalog', node: state.nodeName || node.nodeId, sessions });
    };
    const onFrame = (frame) => {
      switch (frame.t) {
        case 'pair_wait':
          node.log.info(`RELAY: codigo de vinculacion ${frame.code} — ingresalo en el cliente (vence en 10 min)`);
          break;
        case 'paired':
          state.token = frame.token;
          state.nodeName = frame.node;
          saveRelayCfg(node, { url, token: frame.token, node: frame.node });
          sendFrame({ t: 'hello', token: state.token });
          node.log.info(`RELAY: vinculado a la cuenta como '${frame.node}'`);
          break;
        case 'hello_ok':
          if (!state.nodeName) state.nodeName = frame.node;
          node.log.info(`RELAY: online como '${state.nodeName}'`);
          sendCatalog();
          break;
        case 'client_open': {
          const ch = frame.ch;
          const id = `relay:${ch}`;
          const target = frame.node;
          const channel = {
            id,
            subs: new Set(),
            send(message) {
              return sendFrame({ t: 'msg', node: target ?? state.nodeName, payload: message, ch });
            },
          };
          state.channels.set(String(ch), channel);
          node.channels.set(id, channel);
          node.log.info(`RELAY: cliente abrio canal ${ch}`);
          break;
        }
        case 'client_close': {
          const channel = state.channels.get(String(frame.ch));
          if (channel) {
            state.channels.delete(String(frame.ch));
            closeChannel(node, channel.id);
          }
          break;
        }
        case 'msg': {
          const channel = state.channels.get(String(frame.ch));
          if (!channel) break;
          const text = typeof frame.payload === 'string' ? frame.payload : JSON.stringify(frame.payload);
          if (typeof text !== 'string') break;
          for (const line of text.split('\n')) handleLine(node, channel, line);
          break;
        }
        case 'error': {
          const text = typeof frame.error === 'string' ? frame.error : JSON.stringify(frame.error);
          node.log.warn('RELAY:', text);
          if (/token/i.test(text)) {
            state.token = null;
            saveRelayCfg(node, { token: null });
          }
          break;
        }
        default:
          break;
      }
    };

    ws.onopen = () => {
      if (state.token) sendFrame({ t: 'hello', token: state.token });
      else sendFrame({ t: 'pair', node: { id: node.nodeId, name: os.hostname() } });
      catalogTimer = setInterval(() => {
        if (ws.readyState === 1) sendCatalog();
      }, catalogMs);
      catalogTimer.unref();
    };
    ws.onmessage = (event) => {
      const text = frameText(event.data);
      if (text === null) return;
      let frame;
      try {
        frame = JSON.parse(text);
      } catch {
        return;
      }
      if (frame === null || typeof frame !== 'object') return;
      try {
        onFrame(frame);
      } catch (err) {
        node.log.error('RELAY: trama', frame.t, 'fallo:', err.message);
      }
    };
    ws.onerror = () => {}; // the close that follows reconnects
    ws.onclose = () => {
      clearInterval(catalogTimer);
      for (const channel of state.channels.values()) closeChannel(node, channel.id);
      state.channels.clear();
      if (state.socket === ws) state.socket = null;
      if (node.stopping) return;
      node.log.info('RELAY: caido, reintento en 5s');
      setTimeout(connect, reconnectMs);
    };
  };

  connect();
  return state;
}

module.exports = { relayUrl, relayLoop, saveRelayCfg, DEFAULT_RELAY_URL };
