#!/usr/bin/env bash
# with-wm-display.sh --panel PANEL COMMAND...: runs a command on a presenter's
# desk: Xorg with the dummy video driver giving two monitors, the laptop
# (DUMMY0, 1920x1080 at 0,0, primary) and the projector (DUMMY1, 1920x1080 at
# 1920,0); openbox as the window manager; a panel window (the program PANEL)
# reserving 30 pixels at the top of the laptop; a private session bus and
# fresh HOME and XDG folders. Everything runs on a server of its own, so
# tests may unplug the projector (`xrandr --output DUMMY1 --off`) and plug it
# back (`xrandr --output DUMMY1 --mode 1920x1080 --pos 1920x0`).
set -euo pipefail
. "$(dirname "$0")/display-common.sh"

if [ "${1:-}" != --panel ] || [ $# -lt 3 ]; then
  echo "usage: $(basename "$0") --panel PANEL COMMAND..." >&2
  exit 2
fi
panel=$2
shift 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vr-wm-display.XXXXXX")
pids=()
cleanup() {
  local status=$? pid
  end_leftovers "${pids[@]}" || status=1
  for pid in "${pids[@]}" ${server_pid:-}; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" ${server_pid:-}; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

# Our own configuration only: no input devices (XTEST's are always there),
# the dummy card with room for two monitors side by side.
mkdir "$tmp/xorg.conf.d"
cat >"$tmp/xorg.conf" <<'CONF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "card"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "card"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3840 1080
    Modes "1920x1080"
  EndSubSection
EndSection
CONF

start_x_server "$tmp/xorg.log" Xorg -config "$tmp/xorg.conf" -configdir "$tmp/xorg.conf.d" \
  -logfile "$tmp/xorg.log" -nolisten tcp -noreset -novtswitch -sharevts
export DISPLAY=":$display"
use_session_env
export GDK_BACKEND=x11
unset WAYLAND_DISPLAY

# wait_for TEXT COMMAND...: until the command's output holds TEXT (30 s).
wait_for() {
  local text=$1 end=$((SECONDS + 30))
  shift
  while [ "$SECONDS" -lt "$end" ]; do
    if "$@" 2>/dev/null | grep -qF -- "$text"; then return 0; fi
    sleep 0.05
  done
  echo "$(basename "$0"): gave up waiting for \"$text\" from $*:" >&2
  "$@" >&2 || true
  cat "$tmp/openbox.log" >&2 2>/dev/null || true
  return 1
}

xrandr --output DUMMY0 --primary
xrandr --addmode DUMMY1 1920x1080
xrandr --output DUMMY1 --mode 1920x1080 --pos 1920x0
wait_for "DUMMY1 connected 1920x1080+1920+0" xrandr

# The panel is mapped before the window manager starts, which takes it over
# with every other window already there (a window asking to be mapped while
# openbox starts up can be lost).
"$panel" 0 0 1920 30 &
pids+=($!)
wait_for "IsViewable" xwininfo -name panel
openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
pids+=($!)
wait_for "= 0, 30, 3840, 1050" xprop -root _NET_WORKAREA

dbus-run-session -- "$@"
