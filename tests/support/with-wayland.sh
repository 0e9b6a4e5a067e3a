#!/usr/bin/env bash
# Runs a command under its own headless Wayland compositor (weston, one
# 1920x1080 output, its desktop shell with a panel), with a private session
# bus and fresh HOME and XDG folders; GTK talks Wayland only.
set -euo pipefail
. "$(dirname "$0")/display-common.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vr-wayland.XXXXXX")
weston_pid=""
cleanup() {
  local status=$?
  end_leftovers $weston_pid || status=1
  if [ -n "$weston_pid" ]; then
    kill "$weston_pid" 2>/dev/null || true
    wait "$weston_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

use_session_env
# The socket lives in the private runtime folder, so its name is ours.
weston --backend=headless-backend.so --socket=wayland-vr --width=1920 --height=1080 --idle-time=0 \
  --no-config >"$tmp/weston.log" 2>&1 &
weston_pid=$!
end=$((SECONDS + 30))
while [ "$SECONDS" -lt "$end" ]; do
  [ -S "$XDG_RUNTIME_DIR/wayland-vr" ] && break
  if ! kill -0 "$weston_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ ! -S "$XDG_RUNTIME_DIR/wayland-vr" ]; then
  echo "with-wayland: weston did not start" >&2
  cat "$tmp/weston.log" >&2
  exit 1
fi

export WAYLAND_DISPLAY=wayland-vr GDK_BACKEND=wayland
unset DISPLAY
dbus-run-session -- "$@"
