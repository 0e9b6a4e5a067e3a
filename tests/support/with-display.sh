#!/usr/bin/env bash
# Runs a command under its own Xvfb screen, a private session bus and fresh
# HOME and XDG folders, the way the display and end-to-end tests expect.
set -euo pipefail

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vr-display.XXXXXX")
cleanup() {
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Xvfb picks a free display itself, but several starting at the same moment
# can pick the same one and all but one then give up: try again.
display=""
for attempt in $(seq 10); do
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$tmp/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 200); do
    if read -r -t 0.1 -u "$fd" display; then break; fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
  done
  exec {fd}<&-
  [ -n "$display" ] && break
  kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
  sleep "0.$((RANDOM % 5 + 1))"
done
if [ -z "$display" ]; then
  echo "with-display: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi

mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export DISPLAY=":$display"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
export XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 RERA_NO_UPDATES=1 NO_AT_BRIDGE=1 GTK_A11Y=none
export GDK_BACKEND=x11
unset WAYLAND_DISPLAY
export VR_TEST_TMP="$tmp"
dbus-run-session -- "$@"
