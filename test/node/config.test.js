'use strict';
// Configuration, flags, target normalisation and how agent processes are started.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { flagVal, readConfig, resolveSettings } = require('../../node/config');
const { normalizeTargets } = require('../../daemon/nodes/targets');
const { splitCmdline, startSpec } = require('../../daemon/acp/start-spec');

test('flagVal: one rule for --serve and --relay', () => {
  const cases = [
    [['--serve', '0.0.0.0:8000'], '--serve', undefined, '127.0.0.1:7901', '0.0.0.0:8000'],
    [['--serve', '7901'], '--serve', 'env:1', '127.0.0.1:7901', '7901'],
    [['--serve', '--relay'], '--serve', undefined, '127.0.0.1:7901', '127.0.0.1:7901'],
    [['--serve', '--relay'], '--serve', 'h:2', '127.0.0.1:7901', 'h:2'],
    [['--serve'], '--serve', '', '127.0.0.1:7901', '127.0.0.1:7901'],
    [[], '--serve', undefined, '127.0.0.1:7901', undefined],
    [[], '--serve', 'h:3', '127.0.0.1:7901', 'h:3'],
    [['--relay'], '--relay', undefined, undefined, undefined],
    [['--relay', '1'], '--relay', undefined, undefined, '1'],
    [['--relay', 'wss://r.example/ws'], '--relay', 'ws://other', undefined, 'wss://r.example/ws'],
    [['--relay'], '--relay', 'ws://env/ws', undefined, 'ws://env/ws'],
  ];
  for (const [argv, flag, env, dflt, expected] of cases) {
    assert.equal(flagVal(argv, flag, env, dflt), expected, `${argv.join(' ')} with env ${env}`);
  }
});

test('normalizeTargets', () => {
  const cases = [
    ['no target keys', {}, [{ id: 'local', transport: 'local', cmd: 'devin acp' }]],
    ['empty targets alone', { targets: [] }, []],
    [
      'empty targets with agentTarget',
      { targets: [], agentTarget: { cmd: 'x' } },
      [{ id: 'default', transport: 'local', cmd: 'x' }],
    ],
    [
      'agentTarget only is ignored',
      { agentTarget: { cmd: 'x' } },
      [{ id: 'local', transport: 'local', cmd: 'devin acp' }],
    ],
    [
      'ssh by default',
      { targets: [{ host: 'h', user: 'u', key: 'k' }] },
      [{ id: 'node0', transport: 'ssh', host: 'h', user: 'u', key: 'k' }],
    ],
    [
      'local from cmd array',
      { targets: [{ cmd: ['devin', 'acp'] }] },
      [{ id: 'node0', transport: 'local', cmd: ['devin', 'acp'] }],
    ],
    [
      'agentTargets when no targets',
      { agentTargets: [{ id: 'a', cmd: 'c' }, { host: 'h' }] },
      [
        { id: 'a', transport: 'local', cmd: 'c' },
        { id: 'node1', transport: 'ssh', host: 'h' },
      ],
    ],
    [
      'fields win, extras stay',
      { targets: [{ id: 'x', transport: 'local', extra: 1 }] },
      [{ id: 'x', transport: 'local', extra: 1 }],
    ],
    [
      'non-array targets fall back',
      { targets: 'x', agentTarget: { host: 'h' } },
      [{ id: 'default', transport: 'ssh', host: 'h' }],
    ],
    ['junk entries skipped', { targets: [null, 'x', { cmd: 'c' }] }, [{ id: 'node2', transport: 'local', cmd: 'c' }]],
  ];
  for (const [name, config, expected] of cases) assert.deepEqual(normalizeTargets(config), expected, name);
});

test('settings: defaults for zero and junk, node id, data directory', () => {
  const s = resolveSettings({ bufferMax: 0, idleReaperMinutes: -3, catalogPollMs: 'x' }, {}, '/prog', 'host1');
  assert.deepEqual(s, {
    nodeId: 'host1',
    dataDir: '/prog/data',
    bufferMax: 1000,
    idleReaperMinutes: 30,
    catalogPollMs: 20000,
  });
  assert.equal(resolveSettings({}, {}, '/prog', '').nodeId, 'local', 'empty host name');
  const t = resolveSettings({ node: { id: 'n1' }, bufferMax: 3 }, { QVN_NODE_DATA: '/d' }, '/prog', 'h');
  assert.deepEqual([t.nodeId, t.dataDir, t.bufferMax], ['n1', '/d', 3]);
  assert.equal(resolveSettings({ dataDir: '/cfg' }, { QVN_NODE_DATA: '/d' }, '/p', 'h').dataDir, '/cfg');
});

test('readConfig: missing is silent, invalid warns only when named by QVN_NODE_CONFIG', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qvn-cfg-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const warnings = [];
  const log = { warn: (...p) => warnings.push(p.join(' ')) };
  assert.deepEqual(readConfig({}, dir, log).config, {});
  fs.writeFileSync(path.join(dir, 'config.json'), '{broken');
  assert.deepEqual(readConfig({}, dir, log).config, {});
  assert.deepEqual(warnings, [], 'program-directory file: no warning');
  const named = path.join(dir, 'named.json');
  fs.writeFileSync(named, '[1]');
  assert.deepEqual(readConfig({ QVN_NODE_CONFIG: named }, dir, log).config, {});
  assert.equal(warnings.length, 1);
  assert.match(warnings[0], new RegExp(`^config ${named} invalida: .+ \\(uso defaults\\)$`));
  fs.writeFileSync(named, '{"node":{"id":"n"}}');
  assert.deepEqual(readConfig({ QVN_NODE_CONFIG: named }, dir, log).config, { node: { id: 'n' } });
});

test('splitCmdline and startSpec', () => {
  assert.deepEqual(splitCmdline('"C:\\Program Files\\Devin\\devin.exe" acp'), [
    'C:\\Program Files\\Devin\\devin.exe',
    'acp',
  ]);
  assert.deepEqual(splitCmdline("  node  '/a b/sim.cjs'\t--x  "), ['node', '/a b/sim.cjs', '--x']);
  const cases = [
    ['default command, linux', { transport: 'local' }, 'linux', { file: 'devin', args: ['acp'], exeName: 'devin' }],
    [
      'bare name on windows goes through cmd.exe',
      { cmd: 'devin acp' },
      'win32',
      { file: 'cmd.exe', args: ['/d', '/s', '/c', 'devin acp'], exeName: 'cmd.exe' },
    ],
    [
      'array joined for cmd.exe',
      { cmd: ['devin', 'acp', '--x'] },
      'win32',
      { file: 'cmd.exe', args: ['/d', '/s', '/c', 'devin acp --x'], exeName: 'cmd.exe' },
    ],
    [
      'full path started directly on windows',
      { cmd: '"C:\\Program Files\\devin.exe" acp' },
      'win32',
      { file: 'C:\\Program Files\\devin.exe', args: ['acp'], exeName: 'devin.exe' },
    ],
    [
      '.CMD extension started directly',
      { cmd: 'devin.CMD acp' },
      'win32',
      { file: 'devin.CMD', args: ['acp'], exeName: 'devin.CMD' },
    ],
    [
      'path program, linux',
      { cmd: ['/usr/bin/node', '/x/sim.cjs'] },
      'linux',
      { file: '/usr/bin/node', args: ['/x/sim.cjs'], exeName: 'node' },
    ],
    [
      'ssh',
      { host: 'h', user: 'u', key: '/k' },
      'linux',
      {
        file: 'ssh',
        args: [
          '-T',
          '-i',
          '/k',
          '-o',
          'BatchMode=yes',
          '-o',
          'StrictHostKeyChecking=accept-new',
          '-o',
          'ConnectTimeout=10',
          '-o',
          'ServerAliveInterval=15',
          '-o',
          'ServerAliveCountMax=3',
          '-o',
          'LogLevel=ERROR',
          'u@h',
        ],
        exeName: 'ssh',
      },
    ],
  ];
  for (const [name, target, platform, expected] of cases) assert.deepEqual(startSpec(target, platform), expected, name);
  assert.throws(() => startSpec({ host: '-oProxyCommand=x' }), /destino ssh invalido/, 'destination read as an option');
  assert.throws(() => startSpec({ cmd: '  ' }), /comando vacio/);
});
