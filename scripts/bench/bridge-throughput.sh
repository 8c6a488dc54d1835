#!/usr/bin/env bash
# Builds and runs the node bridge throughput benchmark (lines/s and MB/s from a local node
# process to the event sink, beside a plain pipe read of the same bytes).
#   bash scripts/bench/bridge-throughput.sh [lines] [line_bytes] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QVN_BENCH_BUILD:-build-bench}
[ -d dist/web ] || npm run build --silent
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j2 --target bridge_throughput >/dev/null
"$build/bridge_throughput" "$@"
