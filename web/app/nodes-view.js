// The nodes view drawn into the empty main area (embedded mode): one card per registry entry with
// its status and actions, the optional account card and the form that adds an ssh node.
import { $, el } from './dom.js';
import { S, QVN_EMBED } from './state.js';
import { hooks, provide } from './hooks.js';
import { toast } from './ui.js';
import { getItem, setItem, removeItem } from './store.js';

export const DEFAULT_PORT = 7901;
export const ACC_SKIP_KEY = 'qvn_acc_skip';
const STATUS_LABEL = { off: 'desconectado', connecting: 'conectando…', ok: 'conectado', dead: 'caído' };
const INSTALL_TIP = 'sube el agente al host y lo deja corriendo (después el nodo va por túnel SSH)';

const Q = () => globalThis.QVN;
const msgOf = (e) => (e && e.message ? e.message : String(e));

export function statusLabel(status) {
  return Object.prototype.hasOwnProperty.call(STATUS_LABEL, status) ? STATUS_LABEL[status] : String(status);
}

/** The line under a card's head that says how the node is reached. */
export function targetLine(n) {
  const port = n.port || DEFAULT_PORT;
  switch (n.kind) {
    case 'ssh':
      return 'ssh ' + (n.ssh || '?') + ' → ' + (n.cmd || 'qvn-node');
    case 'sshfwd':
      return 'daemon ' + (n.ssh || '?') + ' → :' + port;
    case 'tcp':
      return 'tcp ' + (n.ssh || '127.0.0.1') + ':' + port;
    default:
      return n.cmd || 'qvn-node';
  }
}

// A node agent writes its ordinary log (the ready line among it) on standard error too, so the
// last line of a healthy node is usually no failure at all.
const FAILURE_RE =
  /\b(error|errno|fatal|failed|failure|denied|refused|unreachable|timed? ?out|not found|no such|cannot|can't|exception|traceback)\b|\bE[A-Z]{3,}\b|fall[óo]|no se pudo|no pude|muri[óo]|inv[áa]lid|no disponible|descartad|no respondi[óo]|no tiene|sin conexi[óo]n|inalcanzable|termin[óo]|ca[íi]do/i;

/** True when a card's last standard-error line should look like a failure. */
export function errIsFailure(status, line) {
  if (status !== 'ok') return true;
  return FAILURE_RE.test(String(line || ''));
}

/** The patch of the edit box: empty texts keep the old name; a port that is not a positive number goes. */
export function editPatch(old, { name, ssh, key, port }) {
  const n = String(name || '').trim();
  const p = Number(String(port || '').trim());
  return {
    name: n || old.name,
    ssh: String(ssh || '').trim(),
    key: String(key || '').trim(),
    port: String(port || '').trim() !== '' && Number.isFinite(p) && p !== 0 ? p : undefined,
  };
}

function btn(text, onClick, extra, act) {
  const attrs = act ? { type: 'button', 'data-act': act } : { type: 'button' };
  const b = el('button', { className: 'nc-btn' + (extra ? ' ' + extra : ''), text, attrs });
  b.addEventListener('click', onClick);
  return b;
}

function editBox(n, card) {
  const input = (ph) =>
    el('input', { className: 'nf-in', attrs: { placeholder: ph, 'aria-label': ph, autocomplete: 'off' } });
  const name = input('nombre');
  const ssh = input('user@host');
  const key = input('key ssh (-i)');
  const port = input('puerto daemon');
  name.value = n.name || '';
  ssh.value = n.ssh || '';
  key.value = n.key || '';
  port.value = n.port === undefined || n.port === null ? '' : String(n.port);
  port.inputMode = 'numeric';
  const box = el('div', { className: 'nc-edit' }, name, ssh, key, port);
  box.append(
    btn('guardar', () => {
      const patch = editPatch(n, { name: name.value, ssh: ssh.value, key: key.value, port: port.value });
      // Closed first: the update redraws the view, which keeps edit boxes that are still open.
      box.remove();
      card.classList.remove('editing');
      Q().nodes.update(n.id, patch);
    }),
  );
  return box;
}

async function installDaemon(n, b) {
  b.disabled = true;
  b.textContent = 'instalando…';
  try {
    const r = (await Q().nodes.provision(n.id)) || {};
    Q().nodes.update(n.id, { kind: 'sshfwd', port: r.port || DEFAULT_PORT });
    await Q().nodes.disconnect(n.id);
    toast('daemon instalado (pid ' + r.pid + ') — ahora va por túnel ssh', 'ok');
  } catch (e) {
    toast('instalar daemon: ' + msgOf(e));
  } finally {
    // The card may have been redrawn meanwhile; the button left in the document is re-enabled.
    b.disabled = false;
    b.textContent = 'instalar daemon';
  }
}

export function nodeCard(n) {
  const status = n.status || 'off';
  const card = el('div', { className: 'nodecard', attrs: { 'data-node': n.id } });
  card.append(
    el(
      'div',
      { className: 'nc-head' },
      el('span', { className: 'nc-dot ' + status, title: statusLabel(status) }),
      el('span', { className: 'nc-name', text: n.name || n.id }),
      el('span', { className: 'nc-kind', text: n.kind || 'local' }),
    ),
  );
  card.append(el('div', { className: 'nc-target', text: targetLine(n), title: targetLine(n) }));
  // A diagnosis that found a failure names it, with its fix, instead of the bare error.
  const docLine = hooks.doctorLine(n);
  if (docLine) card.append(docLine);
  else if (n.lastErr) {
    const failing = errIsFailure(status, n.lastErr);
    card.append(el('div', { className: 'nc-err' + (failing ? '' : ' nc-log'), text: n.lastErr }));
  }
  const acts = el('div', { className: 'nc-acts' });
  const live = status === 'ok' || status === 'connecting';
  acts.append(
    live
      ? btn('desconectar', () =>
          Q()
            .nodes.disconnect(n.id)
            .catch((e) => toast(msgOf(e))),
        )
      : btn('conectar', () =>
          Q()
            .nodes.connect(n.id)
            .catch((e) => toast(msgOf(e))),
        ),
  );
  // Connecting an ssh node already goes through the daemon, so an ssh entry is one that has not
  // been installed yet: the button is offered whenever it is not busy connecting.
  if (n.kind === 'ssh' && status !== 'connecting') {
    const b = btn('instalar daemon', () => installDaemon(n, b));
    b.title = INSTALL_TIP;
    acts.append(b);
  }
  acts.append(
    btn(
      'editar',
      () => {
        const open = card.querySelector('.nc-edit');
        if (open) {
          open.remove();
          card.classList.remove('editing');
        } else {
          card.append(editBox(n, card));
          card.classList.add('editing');
        }
      },
      '',
      'edit',
    ),
  );
  acts.append(btn('diagnóstico', () => hooks.toggleDoctor(n.id), '', 'doctor'));
  acts.append(
    btn(
      'quitar',
      () => {
        if (globalThis.confirm('¿Quitar el nodo "' + (n.name || n.id) + '"?')) Q().nodes.remove(n.id);
      },
      'danger',
    ),
  );
  card.append(acts);
  const doc = hooks.doctorBox(n);
  if (doc) card.append(doc);
  return card;
}

export function nodeForm() {
  const input = (ph) =>
    el('input', { className: 'nf-in', attrs: { placeholder: ph, 'aria-label': ph, autocomplete: 'off' } });
  const name = input('nombre');
  const ssh = input('user@host');
  const key = input('key ssh (-i, opcional)');
  const add = el('button', { className: 'nc-btn', text: 'agregar', attrs: { type: 'button' } });
  add.addEventListener('click', () => {
    const dest = ssh.value.trim();
    if (!dest) {
      toast('falta user@host');
      return;
    }
    const entry = { name: name.value.trim(), kind: 'ssh', ssh: dest, key: key.value.trim() };
    const typed = [name.value, ssh.value, key.value];
    // Cleared first: adding redraws the view, which keeps what is typed in the form.
    name.value = '';
    ssh.value = '';
    key.value = '';
    try {
      Q().nodes.add(entry);
    } catch (e) {
      [name.value, ssh.value, key.value] = typed;
      toast(msgOf(e));
    }
  });
  return el(
    'div',
    { className: 'nodeform' },
    el('div', { className: 'nf-h', text: 'agregar nodo (ssh)' }),
    name,
    ssh,
    key,
    add,
  );
}

async function accountLogin(email, pass, b) {
  b.disabled = true;
  b.textContent = '…';
  try {
    await Q().vault.login(email.value.trim(), pass.value);
    let added = [];
    try {
      added = await Q().vault.importNodes();
    } catch (e) {
      added = [];
    }
    toast('logueado — ' + (Array.isArray(added) ? added.length : 0) + ' nodo(s) importado(s)', 'ok');
    renderNodesView();
  } catch (e) {
    toast(msgOf(e));
  } finally {
    b.disabled = false;
    b.textContent = 'entrar';
  }
}

export function accountCard() {
  const card = el(
    'div',
    { className: 'nodecard account' },
    el('div', { className: 'nc-head' }, el('span', { className: 'nc-name', text: 'cuenta' })),
  );
  const vault = Q().vault;
  const acc = vault && vault.account();
  if (acc) {
    card.append(el('div', { className: 'nc-target', text: acc.email || '' }));
    card.append(
      el(
        'div',
        { className: 'nc-acts' },
        btn('bajar nodos', () =>
          vault.importNodes().then(
            (ids) => toast('importados: ' + (Array.isArray(ids) ? ids.length : 0), 'ok'),
            (e) => toast(msgOf(e)),
          ),
        ),
        btn('subir nodos', () =>
          vault.exportNodes().then(
            (n) => toast('subidos: ' + n, 'ok'),
            (e) => toast(msgOf(e)),
          ),
        ),
        btn('salir', () =>
          Promise.resolve(vault.logout()).then(
            () => renderNodesView(),
            (e) => toast(msgOf(e)),
          ),
        ),
      ),
    );
    return card;
  }
  if (getItem(ACC_SKIP_KEY) !== null) {
    card.classList.add('skipped');
    card.append(
      el(
        'div',
        { className: 'nc-acts' },
        btn('conectar cuenta', () => {
          removeItem(ACC_SKIP_KEY);
          renderNodesView();
        }),
        el('span', { className: 'nc-note', text: 'los nodos quedan solo en esta PC' }),
      ),
    );
    return card;
  }
  const email = el('input', {
    className: 'nf-in',
    attrs: { type: 'email', placeholder: 'email', 'aria-label': 'email', autocomplete: 'username' },
  });
  const pass = el('input', {
    className: 'nf-in',
    attrs: { type: 'password', placeholder: 'clave', 'aria-label': 'clave', autocomplete: 'current-password' },
  });
  const enter = btn('entrar', () => accountLogin(email, pass, enter));
  pass.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !enter.disabled) accountLogin(email, pass, enter);
  });
  card.append(
    el('div', { className: 'nc-target nc-plain', text: 'sync de nodos y llaves entre PCs (opcional)' }),
    el('div', { className: 'nc-login' }, email, pass),
    el(
      'div',
      { className: 'nc-acts' },
      enter,
      btn('sin cuenta', () => {
        setItem(ACC_SKIP_KEY, '1');
        renderNodesView();
      }),
    ),
  );
  return card;
}

// Every status change and standard-error line of any node redraws the view; what the user is
// typing (open edit boxes, the add form, the account form) and where the caret is survive it.
const inputKey = (inp) => {
  const holder = inp.closest('.nodecard[data-node], .nodeform, .nodecard.account');
  const where = !holder ? '' : holder.dataset.node !== undefined ? 'node:' + holder.dataset.node : holder.className;
  return where + '|' + inp.placeholder;
};

function typedState(view) {
  const open = Array.from(view.querySelectorAll('.nodecard.editing[data-node]'), (c) => c.dataset.node);
  const values = new Map();
  let focus = null;
  for (const inp of view.querySelectorAll('input')) {
    values.set(inputKey(inp), inp.value);
    if (inp === document.activeElement)
      focus = { key: inputKey(inp), start: inp.selectionStart, end: inp.selectionEnd };
  }
  return { open, values, focus };
}

function restoreTyped(view, { open, values, focus }) {
  for (const id of open) {
    const card = Array.from(view.querySelectorAll('.nodecard[data-node]')).find((c) => c.dataset.node === id);
    const edit = card && card.querySelector('.nc-btn[data-act="edit"]');
    if (edit && !card.classList.contains('editing')) edit.click();
  }
  for (const inp of view.querySelectorAll('input')) {
    const key = inputKey(inp);
    if (values.has(key)) inp.value = values.get(key);
    if (focus && focus.key === key) {
      inp.focus();
      try {
        inp.setSelectionRange(focus.start, focus.end);
      } catch (e) {
        /* inputs of type email keep no selection */
      }
    }
  }
}

export function renderNodesView() {
  const view = $('emptyview');
  if (!view || !QVN_EMBED) return;
  const typed = view.classList.contains('nodesview') ? typedState(view) : null;
  const list = el('div', { className: 'nodelist' }, accountCard(), ...Q().nodes.list().map(nodeCard));
  view.classList.add('nodesview');
  view.replaceChildren(
    el('div', { className: 'ev-title', text: 'nodos' }),
    el('div', { className: 'ev-hint', text: 'conectá un nodo para ver sus sesiones' }),
    list,
    nodeForm(),
  );
  if (typed) restoreTyped(view, typed);
}

provide({
  renderNodesView,
  startup() {
    // Whatever else follows a registry change (the new-session node select) keeps running.
    const rest = hooks.nodesChanged;
    hooks.nodesChanged = () => {
      if (!S.active) hooks.renderNodesView();
      hooks.fillNodeSel();
      rest();
    };
  },
});
