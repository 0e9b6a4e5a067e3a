#!/usr/bin/env bash
# Runs a command under its own Xvfb screen, a private session bus and fresh
# HOME and XDG folders, the way the display and end-to-end tests expect.
set -euo pipefail
. "$(dirname "$0")/display-common.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vr-display.XXXXXX")
cleanup() {
  local status=$?
  end_leftovers || status=1
  if [ -n "${server_pid:-}" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

start_x_server "$tmp/xvfb.log" Xvfb -screen 0 1920x1080x24 -nolisten tcp -noreset

export DISPLAY=":$display"
use_session_env
export GDK_BACKEND=x11
unset WAYLAND_DISPLAY
dbus-run-session -- "$@"
