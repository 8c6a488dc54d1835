#!/usr/bin/env bash
# with-node-daemon.sh SCRIPT COMMAND...: runs COMMAND while a real node agent daemon (node SCRIPT
# --serve) listens on 127.0.0.1 on the Linux side, with its port in QVN_TEST_DAEMON_PORT; the
# daemon, its data folder and its log are gone afterwards. Lets a Windows test under wine reach
# the real node agent over TCP.
set -uo pipefail
script=$1
shift
[ -f "$script" ] || { echo "with-node-daemon: $script is missing (npm run build)"; exit 1; }
data=$(mktemp -d /tmp/qvn-win-daemon.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$data"
}
trap cleanup EXIT
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')
echo '{"update":{"firstCheckMs":3600000}}' >"$data/config.json"
QVN_NODE_DATA="$data/node" QVN_NODE_CONFIG="$data/config.json" \
  node "$script" --serve "127.0.0.1:$port" </dev/null >/dev/null 2>"$data/log" &
pid=$!
# Its log line says when it listens; bounded to 20 s.
for _ in $(seq 1 200); do
  grep -q "serve en" "$data/log" && break
  kill -0 "$pid" 2>/dev/null || { echo "with-node-daemon: the daemon ended early:"; cat "$data/log"; exit 1; }
  sleep 0.1
done
grep -q "serve en" "$data/log" || { echo "with-node-daemon: the daemon never listened:"; cat "$data/log"; exit 1; }
QVN_TEST_DAEMON_PORT=$port "$@"
