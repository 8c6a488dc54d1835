// Client of the account service (the vault), which keeps a user's node list and ssh keys so that
// several PCs can share them. The page works without an account.

import { fail, isObj, present, toError } from './util.js';
import { DEFAULT_PORT, VALID_NODE_ID } from './node-registry.js';

const ACCOUNT_KEY = 'qvn_account';
export const DEFAULT_VAULT = 'https://vault.quorvane.app';

/** The `vault` object over `baseUrl` (no trailing "/"), `storage` (storage.js) and the node
 *  `registry` (node-registry.js) that import and export work on. */
export function createAccount({ win, storage, baseUrl, registry }) {
  function readAccount() {
    try {
      const a = JSON.parse(storage.read(ACCOUNT_KEY));
      return isObj(a) ? a : null;
    } catch (e) {
      return null;
    }
  }

  async function request(method, path, body, isLogin) {
    const headers = { 'Content-Type': 'application/json' };
    if (!isLogin) {
      const a = readAccount();
      headers.Authorization = 'Bearer ' + (a && a.token ? a.token : '');
    }
    const init = { method, headers };
    if (body !== undefined) init.body = JSON.stringify(body);
    let res;
    try {
      res = await win.fetch(baseUrl + path, init);
    } catch (e) {
      throw isLogin ? toError(e) : fail('vault inalcanzable');
    }
    let data;
    try {
      data = JSON.parse(await res.text());
    } catch (e) {
      data = {};
    }
    if (!res.ok) {
      const text = isObj(data) && data.error ? data.error : isLogin ? 'login falló' : 'HTTP ' + res.status;
      throw fail(text, res.status);
    }
    return data;
  }

  const keyPath = (id) => '/keys/' + encodeURIComponent(String(id));

  const vault = {
    account: () => readAccount(),
    async login(email, pass) {
      const data = await request('POST', '/auth', { email, pass }, true);
      const acc = { email: isObj(data) ? data.email : undefined, token: isObj(data) ? data.token : undefined };
      storage.write(ACCOUNT_KEY, JSON.stringify(acc));
      return acc;
    },
    async logout() {
      try {
        await request('POST', '/logout');
      } catch (e) {
        /* the account is forgotten locally whatever the service says */
      } finally {
        storage.write(ACCOUNT_KEY, null);
      }
    },
    pullNodes: () => request('GET', '/nodes'),
    pushNodes: (list) => request('PUT', '/nodes', { nodes: list }),
    listKeys: () => request('GET', '/keys'),
    pullKey: (id) => request('GET', keyPath(id)),
    putKey: (id, name, data) => request('PUT', keyPath(id), { name, data }),
    delKey: (id) => request('DELETE', keyPath(id)),
    async importNodes() {
      const data = await vault.pullNodes();
      const remote = isObj(data) && Array.isArray(data.nodes) ? data.nodes : [];
      const added = [];
      for (const n of remote) {
        // An id outside the node-id alphabet could not be addressed in paths and would reach
        // the host as a key file name; such entries are skipped.
        const taken = (id) => registry.entryOf(id) || added.some((a) => a.id === id);
        if (!isObj(n) || typeof n.id !== 'string' || !VALID_NODE_ID.test(n.id) || taken(n.id)) continue;
        const entry = Object.assign({}, n);
        if (!entry.kind) entry.kind = 'sshfwd';
        if (!entry.name) entry.name = entry.id;
        added.push(entry);
      }
      registry.adopt(added);
      return added.map((e) => e.id);
    },
    async exportNodes() {
      const list = registry
        .entries()
        .filter((e) => e.kind === 'sshfwd')
        .map((e) => ({
          id: e.id,
          name: e.name,
          kind: 'sshfwd',
          ssh: e.ssh,
          port: present(e.port) ? e.port : DEFAULT_PORT,
          keyId: present(e.keyId) ? e.keyId : null,
        }));
      await vault.pushNodes(list);
      return list.length;
    },
  };
  return vault;
}
