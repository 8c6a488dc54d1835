#!/usr/bin/env bash
# Smoke test of the desktop window: build/quorvane (or $QVN_HOST_BIN) on a private X server
# shows a window titled "quorvane" whose page is drawn (not a blank surface), saved as
# test-results/gtk-smoke.png, and ends with 0 when the window is closed.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${QVN_HOST_BIN:-build/quorvane}
[ -x "$bin" ] || { echo "gtk-window smoke: $bin is not built"; exit 1; }

work=$(mktemp -d /tmp/qvn-smoke-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3> >(cat >"$work/display")
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")" NO_AT_BRIDGE=1 HOME="$work"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"

dbus-run-session -- "$bin" >"$work/out" 2>"$work/err" &
host=$!
pids+=("$host")

win=
for _ in $(seq 200); do
  win=$(xdotool search --onlyvisible --name '^quorvane$' 2>/dev/null | head -1) && [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "gtk-window smoke: no window titled quorvane"; cat "$work/err"; exit 1; }

# The page draws many colours (text, borders, the node cards); a surface WebKit failed to paint
# is one flat colour. Poll until drawn, bounded.
mkdir -p test-results
colours=0
for _ in $(seq 60); do
  import -window root test-results/gtk-smoke.png
  colours=$(convert test-results/gtk-smoke.png -crop 1280x800+0+0 -format '%k' info:)
  [ "$colours" -gt 50 ] && break
  sleep 0.5
done
[ "$colours" -gt 50 ] || { echo "gtk-window smoke: the window stayed blank ($colours colours)"; exit 1; }

/usr/bin/python3 test/e2e/helpers/x-close-window.py "$win"
status=0
for _ in $(seq 100); do kill -0 "$host" 2>/dev/null || break; sleep 0.1; done
wait "$host" || status=$?
[ "$status" -eq 0 ] || { echo "gtk-window smoke: exit status $status after closing"; cat "$work/err"; exit 1; }
echo "gtk-window smoke: window shown and drawn ($colours colours), closed with 0"
