import test from 'node:test';
import assert from 'node:assert/strict';
import {
  originOf,
  recordOrigin,
  rowRank,
  matchesFilter,
  sortRecords,
  groupKeyOf,
  groupLabel,
  groupCounts,
  orderGroups,
  countText,
  cleanTag,
} from '../../web/app/list-model.js';

test('originOf groups directories', () => {
  const cases = [
    ['', 'host'],
    ['  ', 'host'],
    ['/', 'host'],
    ['/root', 'host'],
    ['/root/projects', 'host'],
    [' /root/a/b ', 'host'],
    ['/rootfs/x', 'x'],
    ['/var/lib/lxc/web', 'ct:web'],
    ['/var/lib/lxc/web/rootfs', 'ct:web'],
    ['/var/lib/lxc/web/rootfs/', 'ct:web'],
    ['/var/lib/lxc/web/rootfs/srv/app', 'ct:web/app'],
    ['/var/lib/lxc/web/rootfs/srv/app/', 'ct:web/app'],
    ['/var/lib/lxc/db/config', 'ct:db'],
    ['/data/lake/raw', 'data:lake'],
    ['/data/x', 'data:x'],
    ['/opt/tool/bin', 'opt:tool'],
    ['/home/ana/repo', 'repo'],
    ['/home/ana/repo/', 'repo'],
    ['relative/dir', 'dir'],
    [null, 'host'],
    [undefined, 'host'],
  ];
  for (const [dir, want] of cases) assert.equal(originOf(dir), want, JSON.stringify(dir));
  assert.equal(recordOrigin({ _nl: 'servidor', cwd: '/home/a/b' }), 'servidor', 'the node label wins');
  assert.equal(recordOrigin({ _nl: '', cwd: '/home/a/b' }), 'b');
});

test('ranking: pinned, waiting, running, live view, unread, rest; then newest first; ties keep order', () => {
  const pinned = new Set(['pinIdle']);
  const live = new Set(['liveIdle', 'running']);
  const unread = new Map([['unreadIdle', 2]]);
  const ctx = { pinned: (id) => pinned.has(id), liveView: (id) => live.has(id), unread: (id) => unread.get(id) || 0 };
  const recs = [
    { id: 'oldIdle', state: 'idle', updatedAt: '2026-01-01T00:00:00Z' },
    { id: 'newIdle', state: 'idle', updatedAt: '2026-01-03T00:00:00Z' },
    { id: 'sameA', state: 'offline', updatedAt: 5 },
    { id: 'sameB', state: 'offline', updatedAt: 5 },
    { id: 'unreadIdle', state: 'idle', updatedAt: 1 },
    { id: 'liveIdle', state: 'idle', updatedAt: 1 },
    { id: 'running', state: 'running', updatedAt: 1 },
    { id: 'waiting', state: 'waiting_permission', updatedAt: 1 },
    { id: 'lockedWaiting', state: 'waiting_permission', locked: true, updatedAt: 0 },
    { id: 'pinIdle', state: 'idle', updatedAt: 0 },
  ];
  const sorted = sortRecords(recs, (r) => rowRank(r, ctx)).map((r) => r.id);
  assert.deepEqual(sorted, [
    'pinIdle',
    'waiting',
    'lockedWaiting',
    'running',
    'liveIdle',
    'unreadIdle',
    'newIdle',
    'oldIdle',
    'sameA',
    'sameB',
  ]);
});

test('text filter: title, directory, tag lower-cased; id and origin as they are', () => {
  const r = { id: 'pc1~AbC', title: 'Arreglar Login', cwd: '/srv/App', origin: 'Srv' };
  const cases = [
    ['', true],
    ['login', true],
    ['/srv/app', true],
    ['abc', false],
    ['pc1~a', false],
    ['pc1~', true],
    ['srv', true],
    ['urgente', true],
    ['nada', false],
    ['arreglar ', true],
  ];
  for (const [q, want] of cases) assert.equal(matchesFilter(r, q, 'Urgente'), want, q);
  assert.equal(matchesFilter({ id: 'x', origin: 'Srv' }, 'Srv'.toLowerCase(), ''), false, 'origin is not lower-cased');
});

test('groups: keys, labels, counts and activity order', () => {
  const recs = [
    { id: 'a', cwd: '/home/x/zeta', state: 'idle' },
    { id: 'b', cwd: '/home/x/alfa', state: 'idle' },
    { id: 'c', cwd: '/home/x/mid', state: 'running' },
    { id: 'd', cwd: '/home/x/zz', state: 'waiting_permission' },
    { id: 'e', cwd: '/home/x/zz', state: 'running', origin: 'zz' },
  ];
  const tags = { a: 'b-tag', b: '' };
  const byOrigin = groupCounts(recs, (r) => groupKeyOf(r, 'origin', tags[r.id]));
  assert.deepEqual(byOrigin.get('zz'), { n: 2, waiting: 1, running: 1 });
  assert.deepEqual(orderGroups(byOrigin, 'origin'), ['zz', 'mid', 'alfa', 'zeta']);
  const byTag = groupCounts(recs, (r) => groupKeyOf(r, 'tag', tags[r.id]));
  assert.deepEqual(orderGroups(byTag, 'tag'), ['', 'b-tag']);
  assert.equal(groupLabel('', 'tag'), 'sin tag');
  assert.equal(groupLabel('', 'origin'), '');
});

test('counts and tags', () => {
  assert.deepEqual([0, 1, 99, 100, 150].map(countText), ['0', '1', '99', '99+', '99+']);
  assert.equal(cleanTag(null), null, 'cancelled');
  assert.equal(cleanTag('  '), '', 'empty removes');
  assert.equal(cleanTag('  ' + 'x'.repeat(30) + ' '), 'x'.repeat(24));
  assert.equal(cleanTag('ñ'.repeat(25)), 'ñ'.repeat(24));
});
