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
  # GTK's own settings (the folder chooser's) stay in memory: no settings
  # service is started on the session bus, to outlive the run.
  export GSETTINGS_BACKEND=memory
  export VR_TEST_TMP="$tmp"
}

# kept PID: whether the process is one of $keep (set by end_leftovers) or
# runs below one of them.
kept() {
  local p=$1 stat
  while [ -n "$p" ] && [ "$p" -gt 1 ]; do
    [[ $keep == *" $p "* ]] && return 0
    read -r stat <"/proc/$p/stat" 2>/dev/null || return 1
    stat=${stat##*) }  # the fields after the program's name: state, parent, …
    set -- $stat
    p=${2:-}
  done
  return 1
}

# end_leftovers PID...: at the end of a run, ends every process still running
# that was started under this script (each carries the run's VR_TEST_TMP in
# its environment), apart from the given ones and what runs below them, which
# the script ends itself. Those on their way out (web processes, the session
# bus's services) get up to 10 s; the rest are killed and named on standard
# error, and it returns 1.
end_leftovers() {
  [ -n "${VR_TEST_TMP:-}" ] || return 0
  local keep=" $* " pid file left=() end=$((SECONDS + 10))
  while :; do
    left=()
    # grep runs without the mark, so it does not find itself.
    while read -r file; do
      pid=${file#/proc/}
      pid=${pid%%/*}
      kept "$pid" || left+=("$pid")
    done < <(env -u VR_TEST_TMP grep -lzxF "VR_TEST_TMP=$VR_TEST_TMP" /proc/[0-9]*/environ 2>/dev/null)
    [ ${#left[@]} -eq 0 ] && return 0
    [ "$SECONDS" -lt "$end" ] || break
    sleep 0.1
  done
  echo "$(basename "$0"): processes started by the test were still running at its end (now killed):" >&2
  for pid in "${left[@]}"; do
    echo "  $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
    kill -KILL "$pid" 2>/dev/null || true
  done
  return 1
}
