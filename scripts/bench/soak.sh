#!/usr/bin/env bash
# The long reliability run: the fuzzers with their long variants (QVN_FUZZ_LONG=1: about 20 times
# the inputs of the CI runs) and then the load soak through the served page. Prints each run's
# figures; exits non-zero when a fuzzer finds a fault. QVN_FUZZ_SEED=<n> replays one seed.
set -uo pipefail
cd "$(dirname "$0")/../.."

export QVN_FUZZ_LONG=1
status=0
for f in test/node/fuzz-node-lines.test.js test/node/fuzz-acp-reader.test.js test/e2e/reliability-bridge-fuzz.test.js test/e2e/reliability-hostile-text.test.js; do
  echo "=== $f (long)"
  out=$(node --test --test-timeout=3600000 "$f" 2>&1)
  rc=$?
  grep -E '^# .*(fuzz|hostile text)|^(not )?ok ' <<<"$out"
  [ "$rc" -eq 0 ] || { status=1; tail -40 <<<"$out"; }
done
echo "=== load soak"
node scripts/bench/soak.mjs || status=1
exit $status
