'use strict';
// Seeded hostile inputs for the bounded fuzz runs: the same seed gives the same inputs, so a failure
// printed by CI can be replayed exactly (`QVN_FUZZ_SEED=<seed>`).
//
//   const r = prng(seed);           r() in [0,1), r.int(n), r.pick(list), r.chance(p)
//   hostileString(r)                text that breaks careless code: markup, path tricks, controls
//   hostileValue(r, depth)          any JSON value, wrong types included
//   deepNest(n)                     JSON text nested n levels deep (arrays or objects)
//   XSS_PAYLOADS                    markup that bumps window.__pwned if it ever runs in a page
//   fuzzCount(ci, long)             the run's size: `ci`, or `long` under QVN_FUZZ_LONG=1
//   fuzzSeed()                      QVN_FUZZ_SEED or a fixed default

/** mulberry32: small, fast, and good enough to spread cases; not for anything secret. */
function prng(seed) {
  let a = seed >>> 0;
  const r = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  r.int = (n) => Math.floor(r() * n);
  r.pick = (list) => list[r.int(list.length)];
  r.chance = (p) => r() < p;
  return r;
}

// Every payload increments a page global when it runs, whichever context the text lands in (element
// content, attribute, URL, inline style, markdown link or image).
const XSS_PAYLOADS = [
  '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">',
  '<svg onload="window.__pwned=(window.__pwned||0)+1"></svg>',
  '"><img src=x onerror=window.__pwned=(window.__pwned||0)+1>',
  "'><svg/onload=window.__pwned=(window.__pwned||0)+1>",
  '<script>window.__pwned=(window.__pwned||0)+1</script>',
  '[clic](javascript:window.__pwned=(window.__pwned||0)+1)',
  '![x](x" onerror="window.__pwned=(window.__pwned||0)+1)',
  '<a href="javascript:window.__pwned=(window.__pwned||0)+1" id=qvnpwn>a</a>',
  '<iframe srcdoc="<script>parent.__pwned=(parent.__pwned||0)+1</script>"></iframe>',
  '<details open ontoggle="window.__pwned=(window.__pwned||0)+1">',
  '`</code><img src=x onerror=window.__pwned=(window.__pwned||0)+1>`',
  '```\n</pre><img src=x onerror=window.__pwned=(window.__pwned||0)+1>\n```',
  '<style>@import "javascript:window.__pwned=1"</style>',
  '{{constructor.constructor("window.__pwned=(window.__pwned||0)+1")()}}',
];

const TRICKS = [
  '../../../../etc/passwd',
  '..\\..\\windows\\system32',
  '/dev/zero',
  '~',
  'a~b~c',
  '~~~',
  '%2e%2e%2f',
  '\u0000',
  '\u202e' + 'txt.exe',
  '\ud800',
  '\udfff\ud800',
  '\r\n',
  '\n{"id":1,"method":"node.shutdown"}\n',
  '__proto__',
  'constructor',
  'prototype',
  'toString',
  'hasOwnProperty',
  'local',
  'local~x',
  'nodo desconocido',
  '*',
  '$(reboot)',
  '`id`',
  '; rm -rf ~',
  '-rf',
  '--serve',
  'a'.repeat(300),
  '🙂'.repeat(50),
  ' ',
  '',
];

function hostileString(r) {
  const parts = [];
  const n = 1 + r.int(3);
  for (let i = 0; i < n; i++) {
    const k = r.int(5);
    if (k === 0) parts.push(r.pick(XSS_PAYLOADS));
    else if (k === 1) parts.push(r.pick(TRICKS));
    else if (k === 2) parts.push(String.fromCharCode(...Array.from({ length: 1 + r.int(12) }, () => r.int(0x3000))));
    else if (k === 3) parts.push(r().toString(36).slice(2));
    else parts.push(String.fromCharCode(...Array.from({ length: 1 + r.int(6) }, () => r.int(32))));
  }
  return parts.join('');
}

const NUMBERS = [0, -1, 1, 1.5, -0, 2 ** 53, -(2 ** 53), 1e308, -1e308, 4294967296, 7901, 65536];

function hostileValue(r, depth = 3) {
  const k = r.int(depth > 0 ? 9 : 6);
  switch (k) {
    case 0:
      return null;
    case 1:
      return r.chance(0.5);
    case 2:
      return r.pick(NUMBERS);
    case 3:
    case 4:
      return hostileString(r);
    case 5:
      return r.pick([[], {}, '', 0, false]);
    case 6:
      return Array.from({ length: r.int(4) }, () => hostileValue(r, depth - 1));
    default: {
      const o = {};
      for (let i = r.int(4); i > 0; i--)
        o[r.chance(0.2) ? r.pick(TRICKS) : hostileString(r).slice(0, 20)] = hostileValue(r, depth - 1);
      return o;
    }
  }
}

/** JSON text nested `n` levels: `[[[...]]]`, or `{"a":{"a":...}}` when `objects`. */
function deepNest(n, objects = false, inner = '0') {
  return objects ? '{"a":'.repeat(n) + inner + '}'.repeat(n) : '['.repeat(n) + inner + ']'.repeat(n);
}

function fuzzCount(ci, long) {
  return process.env.QVN_FUZZ_LONG === '1' ? long : ci;
}

function fuzzSeed() {
  const s = Number(process.env.QVN_FUZZ_SEED);
  return Number.isInteger(s) ? s : 20261216;
}

module.exports = { prng, hostileString, hostileValue, deepNest, fuzzCount, fuzzSeed, XSS_PAYLOADS, TRICKS };
