// Node diagnosis in the nodes view: the node agent's checks per target (command, version, ACP
// handshake, transcripts, ssh, folders, Node.js) with ✓ / ✗ and the fix of each failure. It runs
// on demand ("diagnóstico" on a card) and by itself when a node fails to connect or its agent
// cannot start; the card then names the first failing check instead of a bare error.
import { el } from './dom.js';
import { S } from './state.js';
import { hooks, provide } from './hooks.js';
import { api } from './api.js';

const Q = () => globalThis.QVN;
const msgOf = (e) => (e && e.message ? e.message : String(e));

// What a node agent logs when a target's agent cannot start: the control connection of the
// catalog failed, or the process could not be spawned at all.
const AGENT_DOWN_RE = /control '[^']*' no disponible|\[acp\] spawn error/;

// Fixes for a node that cannot be reached at all, read from the connection's error text.
const CONNECT_HINTS = [
  [
    /permission denied|publickey/i,
    'el host rechazó la llave: revisá la key del nodo (editar) y que su .pub esté en ~/.ssh/authorized_keys',
  ],
  [/could not resolve|name or service not known/i, 'no se encuentra el host: revisá user@host del nodo (editar)'],
  [/connection refused/i, 'no hay nada escuchando: revisá que el host tenga sshd (o el daemon en su puerto)'],
  [/timed? ?out|no route|unreachable/i, 'el host no responde: revisá la red, el firewall o la VPN'],
  [
    /host key verification|remote host identification/i,
    'la llave del host cambió o no se conoce: revisá ~/.ssh/known_hosts',
  ],
  [
    /(?:^|[\s:])node: (?:command )?not found|(?:^|[\s:])node: no such file|env: .?node.?: no such file/i,
    'falta Node.js en el host: instalalo o agregalo al PATH de un login sin terminal (~/.profile)',
  ],
  [/ya usa el directorio de datos/i, 'otro agente de nodo usa la misma carpeta: cerralo o usá otra con QVN_NODE_DATA'],
  [
    /no such file|not found|enoent/i,
    'no se encontró el programa del nodo: revisá el comando del nodo o instalá el daemon',
  ],
];

/** The check that stands for a node the page cannot reach: its error text and a fix read from it. */
export function connectFailureCheck(text) {
  const detail = String(text || '').trim() || 'el nodo no respondió';
  let fix = 'probá conectar de nuevo; si vuelve a fallar, mirá el error del nodo';
  for (const [re, hint] of CONNECT_HINTS) {
    if (re.test(detail)) {
      fix = hint;
      break;
    }
  }
  return { id: 'conexion', target: null, title: 'conexión al nodo', ok: false, detail, fix, ms: null };
}

/** The first failing check of a report, or null. */
export function firstFailing(report) {
  const checks = report && Array.isArray(report.checks) ? report.checks : [];
  return checks.find((c) => c && c.ok === false) || null;
}

/** The text of a card's line for a failing check. */
export function failLine(c) {
  const where = c.target ? c.target + ' · ' : '';
  return '✗ ' + where + c.title + ': ' + c.detail + (c.fix ? ' — ' + c.fix : '');
}

// node id -> { open, running, report, gen, auto }
const docs = new Map();
const stateOf = (id) => {
  let d = docs.get(id);
  if (!d) docs.set(id, (d = { open: false, running: false, report: null, gen: 0, auto: false }));
  return d;
};

function redraw() {
  if (!S.active) hooks.renderNodesView();
}

/** Runs the diagnosis of a node: its node agent's checks when it is connected, else what the
 *  connection's failure says. Answers that come after a newer run are dropped. */
export async function runDoctor(id) {
  const d = stateOf(id);
  const gen = ++d.gen;
  d.running = true;
  redraw();
  const entry = Q()
    .nodes.list()
    .find((n) => n.id === id);
  let report;
  if (!entry || entry.status !== 'ok') {
    report = { checks: [connectFailureCheck(entry && entry.lastErr)] };
  } else {
    try {
      report = await api('/nodes/' + encodeURIComponent(id) + '/doctor');
    } catch (e) {
      const text = msgOf(e);
      report = {
        checks: [
          /^metodo desconocido/.test(text)
            ? {
                id: 'doctor',
                target: null,
                title: 'diagnóstico',
                ok: false,
                detail: 'el agente de este nodo no sabe diagnosticarse',
                fix: 'actualizá el agente del nodo (instalar daemon) y volvé a probar',
                ms: null,
              }
            : connectFailureCheck(text),
        ],
      };
    }
  }
  if (d.gen !== gen) return;
  d.running = false;
  d.report = report;
  redraw();
}

function toggleDoctor(id) {
  const d = stateOf(id);
  d.open = !d.open;
  if (d.open && !d.running) runDoctor(id);
  else redraw();
}

const ICON = { true: '✓', false: '✗', null: '–' };

function checkRow(c) {
  const state = c.ok === true ? 'ok' : c.ok === false ? 'fail' : 'skip';
  const row = el('div', { className: 'dc-row ' + state, attrs: { role: 'listitem', 'data-check': c.id } });
  row.append(
    el('span', { className: 'dc-ico', text: ICON[String(c.ok === true || c.ok === false ? c.ok : null)] }),
    el(
      'span',
      { className: 'dc-main' },
      el('span', { className: 'dc-title', text: (c.target ? c.target + ' · ' : '') + c.title }),
      el('span', { className: 'dc-detail', text: String(c.detail || '') }),
    ),
    el('span', { className: 'dc-ms', text: typeof c.ms === 'number' ? c.ms + ' ms' : '' }),
  );
  if (c.ok === false && c.fix) row.append(el('div', { className: 'dc-fix', text: '→ ' + c.fix }));
  return row;
}

/** The diagnosis box of a card, or null while it is closed. */
export function doctorBox(n) {
  const d = docs.get(n.id);
  if (!d || !d.open) return null;
  const again = el('button', {
    className: 'nc-btn',
    text: d.running ? 'diagnosticando…' : 'repetir',
    attrs: { type: 'button', 'data-act': 'doctor-again' },
  });
  again.disabled = d.running;
  again.addEventListener('click', () => runDoctor(n.id));
  const head = el('div', { className: 'dc-head' }, el('span', { className: 'dc-h', text: 'diagnóstico' }), again);
  const box = el('div', { className: 'nc-doc', attrs: { 'aria-label': 'diagnóstico de ' + (n.name || n.id) } }, head);
  const checks = d.report && Array.isArray(d.report.checks) ? d.report.checks : [];
  if (!checks.length) {
    box.append(el('div', { className: 'dc-wait', text: d.running ? 'revisando el nodo…' : 'sin resultados' }));
    return box;
  }
  const list = el('div', { className: 'dc-list', attrs: { role: 'list' } });
  for (const c of checks) if (c && typeof c === 'object') list.append(checkRow(c));
  box.append(list);
  return box;
}

/** The card's error line from the last diagnosis: its first failing check, or null. */
export function doctorLine(n) {
  const d = docs.get(n.id);
  const c = d && firstFailing(d.report);
  if (!c) return null;
  // A diagnosis of an unreachable node says nothing once the node is connected again.
  if (c.id === 'conexion' && n.status === 'ok') return null;
  return el('div', { className: 'nc-err nc-docline', text: failLine(c), title: c.fix || '' });
}

// Status seen at the previous registry change, to run the diagnosis once per failure.
const seen = new Map();

function watchNodes() {
  let list;
  try {
    list = Q().nodes.list();
  } catch (e) {
    return;
  }
  for (const n of list) {
    const before = seen.get(n.id);
    seen.set(n.id, n.status);
    const d = stateOf(n.id);
    if (n.status === 'connecting') d.auto = false;
    if (n.status === 'dead' && before !== 'dead') {
      runDoctor(n.id);
    } else if (n.status === 'ok' && !d.auto && AGENT_DOWN_RE.test(String(n.lastErr || ''))) {
      d.auto = true;
      runDoctor(n.id);
    } else if (n.status === 'ok' && before !== 'ok' && d.report && firstFailing(d.report)) {
      // Connected again: the old failure no longer describes it.
      if (firstFailing(d.report).id === 'conexion') d.report = null;
    }
  }
}

provide({
  doctorBox,
  doctorLine,
  toggleDoctor,
  startup() {
    const rest = hooks.nodesChanged;
    hooks.nodesChanged = () => {
      rest();
      watchNodes();
    };
  },
});
