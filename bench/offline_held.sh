#!/usr/bin/env bash
# Offline server under a low limit of open files (not a test): how long a
# newcomer waits for a small file while other clients hold every place the
# server has. The server runs in a process of its own under a limit of 256
# open files (a cap of 48 connections); for each load below it is started
# afresh, and a newcomer asks for a small file on a connection of its own
# each PERIOD, each timed from its connect to the last byte of its answer.
#   non-readers  60 clients (the cap and 12) ask for a 16 MiB file and read
#                nothing of it, every 250 ms a newcomer, for 20 s;
#   tricklers    60 that read 1 KiB of it every 2 s, the same newcomers;
#   both         60 of each, the same newcomers;
#   busy         600 clients asking again and again on their connections
#                (the page, a small file, a 1 MiB file, each read whole) and
#                100 non-readers, every 20 ms a newcomer, for 15 s.
# Each of the first three runs twice: "once", a holder whose connection the
# server closes goes, and "again", it asks again on a new one (so the
# holders keep their number); the busy clients and the non-readers among
# them always ask again. The goal: every newcomer answered whole within 1 s,
# none cut off.
# Uses the loopback port 47820 when it is free (any other otherwise); run it
# in a network namespace of its own beside the tests.
#
# Usage: bench/offline_held.sh [ROUNDS]   (default 1: each load once)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-1}
command -v python3 >/dev/null || { echo "offline_held.sh: python3 is needed" >&2; exit 1; }
cmake --build "$root/build" --target vr_offline_bench >/dev/null
bench="$root/build/bench/vr_offline_bench"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vr_offline_held.XXXXXX")
server_pid=""
cleanup() {
  set +e
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/deck"
printf '<!doctype html><title>held</title><p>held</p>' >"$tmp/deck/index.html"
printf 'small' >"$tmp/deck/small.js"
head -c $((1 << 20)) /dev/zero | tr '\0' 'l' >"$tmp/deck/large.bin"
head -c $((16 << 20)) /dev/zero | tr '\0' 'h' >"$tmp/deck/huge.bin"
"$bench" save "$tmp/data" "$tmp/deck"

# One load against a fresh server: NAME NON_READERS TRICKLERS BUSY NEWCOMERS PERIOD_MS
run() {
  local name=$1
  shift
  "$bench" serve "$tmp/data" 256 >"$tmp/serve.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do grep -q '^port ' "$tmp/serve.out" && break; sleep 0.1; done
  local port
  port=$(awk '/^port /{print $2}' "$tmp/serve.out")
  [ -n "$port" ] || { cat "$tmp/serve.out" >&2; exit 1; }
  printf '%-18s %s\n' "$name" "$("$bench" load "$port" "$@")"
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

for _ in $(seq "$rounds"); do
  run "non-readers once" 60 0 0 80 250 once
  run "tricklers once" 0 60 0 80 250 once
  run "both once" 60 60 0 80 250 once
  run "non-readers again" 60 0 0 80 250
  run "tricklers again" 0 60 0 80 250
  run "both again" 60 60 0 80 250
  run busy 100 0 600 750 20
done
