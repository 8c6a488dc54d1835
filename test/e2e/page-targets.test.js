'use strict';
// One node agent with two agent targets, a local one and one reached over ssh (a loopback sshd
// whose forced command runs the scripted agent), driven from the page: every session the page
// sees is "pc~<session id>", whichever target holds it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openBrowser, startHost, seedRegistry, tempDir, ROOT } = require('./helpers/page-kit.js');
const { NODE_SCRIPT } = require('./helpers/host-double.js');
const { startSshd } = require('../harness/sshd.js');

const SIM_AGENT = path.join(ROOT, 'tools', 'sim-agent.cjs');
const skip =
  process.getuid() !== 0 ? 'needs root for sshd on port 22' : !fs.existsSync('/usr/sbin/sshd') ? 'no sshd' : false;
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 30000 });

/** A stored session of the scripted agent, as it keeps them in its directory. */
function seedSession(dir, sessionId, title) {
  fs.mkdirSync(dir, { recursive: true });
  const at = new Date().toISOString();
  const s = {
    sessionId,
    cwd: '/tmp',
    title,
    createdAt: at,
    updatedAt: at,
    modeId: 'default',
    model: 'sim-rapido',
    locked: false,
    steps: [],
    updates: [],
  };
  fs.writeFileSync(path.join(dir, sessionId + '.json'), JSON.stringify(s));
}

test(
  'a node agent with a local and an ssh target: list, open, prompt and delete a session of each',
  { skip },
  async (t) => {
    const dir = tempDir(t, 'qvn-targets-');
    const sims = { local: path.join(dir, 'sim-local'), box: path.join(dir, 'sim-box') };
    const sids = { local: 'sesion-local-1', box: 'sesion-box-1' };
    seedSession(sims.local, sids.local, 'en esta PC');
    seedSession(sims.box, sids.box, 'en la caja');
    const sshd = await startSshd({
      keys: [{ name: 'agent', command: `SIM_AGENT_DIR='${sims.box}' '${process.execPath}' '${SIM_AGENT}'` }],
    });
    t.after(() => sshd.stop());

    const config = path.join(dir, 'config.json');
    fs.writeFileSync(
      config,
      JSON.stringify({
        node: { id: 'pc' },
        targets: [
          { id: 'local', transport: 'local', cmd: [process.execPath, SIM_AGENT], transcriptDir: sims.local },
          { id: 'box', transport: 'ssh', user: sshd.user, host: sshd.host, key: sshd.keyPath('agent') },
        ],
        rulesFile: path.join(dir, 'AGENTS.md'),
      }),
    );
    // No ssh agent: only the target's own key may be offered.
    const env = {
      QVN_NODE_CONFIG: config,
      QVN_NODE_DATA: path.join(dir, 'data'),
      SIM_AGENT_DIR: sims.local,
      SSH_AUTH_SOCK: '',
    };
    const assigns = Object.entries(env)
      .map(([k, v]) => k + '=' + v)
      .join(' ');
    const cmd = `sh -c 'exec env ${assigns} ${process.execPath} ${NODE_SCRIPT}'`;

    const host = await startHost(t);
    const { context, page, problems } = await openBrowser(t);
    await seedRegistry(context, [{ id: 'pc', name: 'pc', kind: 'local', auto: true, cmd }]);
    await page.goto(host.url);
    await until(page, () => QVN._state('pc').status === 'ok');
    await page.evaluate(() => {
      window.got = [];
      window.sock = QVN.createSocket('');
      window.sock.onmessage = (e) => window.got.push(JSON.parse(e.data));
    });

    const listed = (await page.evaluate(() => QVN.api('/sessions'))).sessions;
    assert.deepEqual(
      listed.map((s) => [s.id, s.node, s.title]).sort(),
      [
        ['pc~' + sids.box, 'pc', 'en la caja'],
        ['pc~' + sids.local, 'pc', 'en esta PC'],
      ],
      'both targets listed under the registry node',
    );

    for (const target of ['local', 'box']) {
      const id = 'pc~' + sids[target];
      // Open: subscribe and watch the session come live on its own target.
      await page.evaluate((sid) => window.sock.send(JSON.stringify({ type: 'subscribe', sessionId: sid })), id);
      await until(
        page,
        (sid) => window.got.some((m) => m.type === 'session_state' && m.sessionId === sid && m.state === 'idle'),
        id,
      );
      const got = await page.evaluate((sid) => QVN.api('/sessions/' + sid), id);
      assert.deepEqual(
        [got.key, got.live],
        [target + '~' + sids[target], true],
        target + ': the node agent holds it on that target',
      );

      const mark = await page.evaluate(() => window.got.length);
      await page.evaluate(
        ([sid, text]) => QVN.api('/sessions/' + sid + '/prompt', { method: 'POST', body: { text } }),
        [id, `say "hola ${target}"`],
      );
      await until(
        page,
        ([sid, from]) => {
          const states = window.got
            .slice(from)
            .filter((m) => m.type === 'session_state' && m.sessionId === sid)
            .map((m) => m.state);
          return states.includes('running') && states[states.length - 1] === 'idle';
        },
        [id, mark],
      );
      const text = await page.evaluate(
        ([sid, from]) =>
          window.got
            .slice(from)
            .filter(
              (m) =>
                m.type === 'session_update' && m.sessionId === sid && m.update.sessionUpdate === 'agent_message_chunk',
            )
            .map((m) => m.update.content.text)
            .join(''),
        [id, mark],
      );
      assert.equal(text, 'hola ' + target, target + ': the reply streamed to the page');
    }

    for (const target of ['local', 'box']) {
      assert.deepEqual(
        await page.evaluate((sid) => QVN.api('/sessions/' + sid, { method: 'DELETE' }), 'pc~' + sids[target]),
        { ok: true },
      );
      assert.equal(
        fs.existsSync(path.join(sims[target], sids[target] + '.json')),
        false,
        target + ': deleted by its own agent',
      );
    }
    assert.deepEqual((await page.evaluate(() => QVN.api('/sessions'))).sessions, []);
    assert.deepEqual(problems, []);
  },
);
