import test from 'node:test';
import assert from 'node:assert/strict';
import {
  ts,
  relTime,
  metaTs,
  dayKey,
  dayLabel,
  shortTime,
  fullTime,
  esc,
  stateOf,
  isLiveState,
  isGenericTitle,
  displayTitle,
  META_NS,
} from '../../web/app/util.js';
import { mergeSettings } from '../../web/app/state.js';

test('ts and relTime', () => {
  const now = Date.UTC(2026, 0, 10, 12, 0, 0);
  assert.equal(ts(1234), 1234);
  assert.equal(ts('2026-01-10T12:00:00Z'), now);
  for (const bad of ['nope', null, undefined, {}, NaN]) assert.equal(ts(bad), 0, String(bad));
  const cases = [
    [null, ''],
    [now + 5000, 'ahora'], // future dates count as now
    [now - 59_000, 'ahora'],
    [now - 60_000, 'hace 1m'],
    [now - 3_599_000, 'hace 59m'],
    [now - 3_600_000, 'hace 1h'],
    [now - 86_399_000, 'hace 23h'],
    [now - 3 * 86_400_000, 'hace 3d'],
    [new Date(now - 120_000).toISOString(), 'hace 2m'],
  ];
  for (const [v, want] of cases) assert.equal(relTime(v, now), want, String(v));
});

test('dates in local time', () => {
  const d = new Date(2025, 9, 22, 7, 5); // Wednesday 22 October 2025, 07:05
  assert.equal(dayKey(d), 20251022);
  assert.equal(dayLabel(d), 'mié 22 oct');
  assert.equal(dayLabel(new Date(2025, 0, 5)), 'dom 5 ene');
  assert.equal(fullTime(d), '22/10/2025 07:05');
  assert.equal(shortTime(d, new Date(2025, 9, 22, 23, 59).getTime()), '07:05');
  assert.equal(shortTime(d, new Date(2025, 9, 23, 0, 1).getTime()), '22/10 07:05');
});

test('metaTs reads the vendor timestamp, else now', () => {
  const now = 1_000_000;
  assert.equal(
    metaTs({ _meta: { [META_NS + '/timestamp']: '2026-01-10T12:00:00Z' } }, now).getTime(),
    Date.UTC(2026, 0, 10, 12),
  );
  for (const u of [{}, null, { _meta: { [META_NS + '/timestamp']: 'garbage' } }, { _meta: { other: '2026-01-10' } }]) {
    assert.equal(metaTs(u, now).getTime(), now, JSON.stringify(u));
  }
});

test('esc', () => {
  assert.equal(esc(`<img src=x onerror="a('&')">`), '&lt;img src=x onerror=&quot;a(&#39;&amp;&#39;)&quot;&gt;');
  assert.equal(esc(null), '');
  assert.equal(esc(undefined), '');
  assert.equal(esc(0), '0');
});

test('session state and titles', () => {
  const cases = [
    [null, 'offline', false],
    [{}, 'offline', false],
    [{ state: 'idle', locked: true }, 'locked', false],
    [{ state: 'running' }, 'running', true],
    [{ state: 'waiting_permission' }, 'waiting_permission', true],
    [{ state: 'idle' }, 'idle', true],
  ];
  for (const [s, st, live] of cases) {
    assert.equal(stateOf(s), st, JSON.stringify(s));
    assert.equal(isLiveState(s), live, JSON.stringify(s));
  }
  for (const t of [
    '',
    '  ',
    'Devin',
    'devin session',
    'Continue Devin Session',
    'continue   devin  ',
    'DEVIN\tSESSION ',
  ])
    assert.ok(isGenericTitle(t), JSON.stringify(t));
  for (const t of ['Devin rocks', 'continue', 'my devin session', 'DevinSession2']) assert.ok(!isGenericTitle(t), t);
  assert.equal(displayTitle({ title: ' Fix bug ' }, 'a~123456789'), 'Fix bug');
  assert.equal(displayTitle({ title: '' }, 'a~123456789'), 'a~123456789');
  assert.equal(displayTitle({ title: 'Devin Session' }, 'a~123456789'), 'Devin Session · a~123456');
  assert.equal(displayTitle(null, 'x'), 'x');
});

test('settings merge over defaults', () => {
  const d = { density: 'comfort', beep: false, sbCollapsed: false, theme: 'dark', groupBy: 'flat' };
  assert.deepEqual(mergeSettings(null), d);
  assert.deepEqual(mergeSettings([1]), d);
  assert.deepEqual(mergeSettings({ theme: 'light', extra: 1 }), { ...d, theme: 'light', extra: 1 });
  assert.equal(mergeSettings({ groupBy: 'tag' }).groupBy, 'tag');
  assert.equal(mergeSettings({ groupBy: 'weird' }).groupBy, 'flat');
});
