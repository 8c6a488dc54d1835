#!/usr/bin/env bash
# Builds and runs the node bridge throughput benchmark (lines/s and MB/s from a local node
# process through each stage of the bridge, beside a plain pipe read of the same bytes).
# QVN_BENCH_BEFORE names the bridge_throughput binary of an earlier build, run first with the same
# arguments so that before and after figures come from one run.
#   bash scripts/bench/bridge-throughput.sh [lines] [line_bytes] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QVN_BENCH_BUILD:-build-bench}
[ -d dist/web ] || npm run build --silent
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target bridge_throughput >/dev/null
if [ -n "${QVN_BENCH_BEFORE:-}" ]; then
  echo "--- before ($QVN_BENCH_BEFORE)"
  "$QVN_BENCH_BEFORE" "$@"
  echo "--- after"
fi
"$build/bridge_throughput" "$@"
