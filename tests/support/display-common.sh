# Sourced by the display scripts, which set "$tmp" (a private temporary
# folder) first.

# start_x_server LOG SERVER ARGS...: starts an X server that reports its
# display number on a descriptor it is given (-displayfd); sets $display and
# $server_pid. Servers starting at the same moment can pick the same number
# and all but one then give up: try again.
start_x_server() {
  local log=$1 fd attempt
  shift
  display=""
  for attempt in $(seq 10); do
    exec {fd}<> <(:)
    "$@" -displayfd "$fd" >"$log" 2>&1 &
    server_pid=$!
    for _ in $(seq 200); do
      if read -r -t 0.1 -u "$fd" display; then break; fi
      kill -0 "$server_pid" 2>/dev/null || break
    done
    exec {fd}<&-
    [ -n "$display" ] && return 0
    kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    server_pid=""
    sleep "0.$((RANDOM % 5 + 1))"
  done
  echo "$(basename "$0"): $1 did not start" >&2
  cat "$log" >&2
  return 1
}

# Fresh HOME and XDG folders under "$tmp", and the environment every display
# and end-to-end test runs with.
use_session_env() {
  mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime"
  chmod 700 "$tmp/runtime"
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
  export XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime"
  export WEBKIT_DISABLE_COMPOSITING_MODE=1 RERA_NO_UPDATES=1 NO_AT_BRIDGE=1 GTK_A11Y=none
  export VR_TEST_TMP="$tmp"
}
