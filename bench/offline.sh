#!/usr/bin/env bash
# Offline benchmark (not a test). Compares:
#   - the offline server with nginx serving the same small files (a saved
#     copy's files folder, and a copy of it that nginx's workers can read):
#     requests per second and p99 latency from wrk,
#     the two servers measured in interleaved rounds, medians compared;
#   - offline_put's verification of a 25 MiB file (every check and the
#     SHA-256, nothing written) with sha256sum reading the same file.
# Both servers listen on 127.0.0.1 at the same time; nginx runs in the
# foreground ("daemon off;") from a prefix of its own, with as many workers
# as the offline server has threads. With 4 CPUs or more, both servers run
# on the first half of them and wrk on the other half. Installs Debian's nginx-light and wrk
# when they are missing.
#
# Usage: bench/offline.sh [ROUNDS]   (default 5; DURATION=seconds per wrk run,
#        default 5; CONNECTIONS=wrk connections, default 32)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
duration=${DURATION:-5}
connections=${CONNECTIONS:-32}

missing=()
for p in nginx-light wrk; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
for tool in nginx wrk sha256sum python3; do
  command -v "$tool" >/dev/null || { echo "offline.sh: $tool is needed" >&2; exit 1; }
done
cmake --build "$root/build" --target vr_offline_bench >/dev/null
bench="$root/build/bench/vr_offline_bench"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vr_offline_bench.XXXXXX")
server_pid=""
nginx_pid=""
cleanup() {
  set +e
  for pid in $server_pid $nginx_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# A deck of small files, 0.5 to 12 KiB, as decks mostly are.
python3 - "$tmp/deck" <<'PY'
import os, random, sys
root = sys.argv[1]
random.seed(7)
os.makedirs(os.path.join(root, "assets"))
with open(os.path.join(root, "index.html"), "w") as f:
    f.write("<!doctype html><html><head><title>bench</title></head><body>bench</body></html>")
for i in range(24):
    size = random.randint(512, 12288)
    with open(os.path.join(root, "assets", "part%02d.js" % i), "w") as f:
        f.write("".join(random.choice("abcdefghijklmnopqrstuvwxyz{}();\n ") for _ in range(size)))
PY
"$bench" save "$tmp/data" "$tmp/deck"
files="$tmp/data/offline/dbenchbench22/v1/files"
# nginx's workers may run as another user, and the data folder is the
# user's alone (the offline server makes it so at start): nginx serves a
# copy of the same files, readable by all, in a folder of the bench's own.
mkdir -p "$tmp/nginx/logs" "$tmp/nginx/tmp"
cp -R "$files" "$tmp/nginx/files"
chmod a+rX "$tmp" "$tmp/nginx"
chmod -R a+rX "$tmp/nginx/files"

cpus=$(nproc)
server_cpus=()
client_cpus=()
if [ "$cpus" -ge 4 ]; then
  server_cpus=(taskset -c "0-$((cpus / 2 - 1))")
  client_cpus=(taskset -c "$((cpus / 2))-$((cpus - 1))")
fi

"${server_cpus[@]}" "$bench" serve "$tmp/data" >"$tmp/serve.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$tmp/serve.out" && break; sleep 0.1; done
ours=$(awk '/^port /{print $2}' "$tmp/serve.out")
[ -n "$ours" ] || { cat "$tmp/serve.out" >&2; exit 1; }

theirs=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  default_type text/plain;
  client_body_temp_path $tmp/nginx/tmp/body;
  proxy_temp_path $tmp/nginx/tmp/proxy;
  fastcgi_temp_path $tmp/nginx/tmp/fastcgi;
  uwsgi_temp_path $tmp/nginx/tmp/uwsgi;
  scgi_temp_path $tmp/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$theirs;
    location /@bench/deck/ {
      alias $tmp/nginx/files/;
      add_header Cache-Control no-cache;
      add_header X-Content-Type-Options nosniff;
    }
  }
}
CONF
"${server_cpus[@]}" nginx -p "$tmp/nginx" -e "$tmp/nginx/logs/error.log" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$theirs),0.2)" 2>/dev/null && break
  sleep 0.1
done

# wrk walks the small files in turn.
{
  echo 'local paths = {'
  for f in "$files"/assets/*.js; do echo "  \"/@bench/deck/assets/$(basename "$f")\","; done
  echo '}'
  echo 'local i = 0'
  echo 'request = function() i = i % #paths + 1; return wrk.format("GET", paths[i]) end'
} >"$tmp/walk.lua"
for port in "$ours" "$theirs"; do
  code=$(python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$port/@bench/deck/assets/part00.js').status)")
  [ "$code" = 200 ] || { echo "offline.sh: the server on $port does not serve the files" >&2; exit 1; }
done

# CPU time (clock ticks) used so far by the given processes, all threads.
cpu_ticks() {
  local total=0 pid task fields
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*/stat; do
      read -r -a fields < <(sed 's/.*) //' "$task")
      total=$((total + fields[11] + fields[12]))
    done
  done
  echo "$total"
}
ticks=$(getconf CLK_TCK)
nginx_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')

# One wrk run against a port: requests/s, p99 in microseconds, and the
# server's CPU time per request in microseconds.
measure() {
  local port=$1
  shift
  local before after
  before=$(cpu_ticks "$@")
  "${client_cpus[@]}" wrk -t2 -c"$connections" -d"${duration}s" --latency -s "$tmp/walk.lua" "http://127.0.0.1:$port/" \
    >"$tmp/wrk.txt"
  after=$(cpu_ticks "$@")
  python3 - "$tmp/wrk.txt" "$((after - before))" "$ticks" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
value, unit = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M).groups()
p99 = float(value) * {"us": 1, "ms": 1e3, "s": 1e6}[unit]
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
if errors: sys.exit("non-2xx answers: " + errors.group(1))
requests = int(re.search(r"(\d+) requests in", text).group(1))
cpu = int(sys.argv[2]) / int(sys.argv[3]) * 1e6 / requests
print(rps, p99, cpu)
PY
}

# Each round runs the offline server, nginx, nginx, the offline server, so a
# change of the machine's load during a round touches both alike; a round's
# figure for each is the mean of its two runs.
echo "round  offline rps  p99 us  cpu us/req | nginx rps  p99 us  cpu us/req"
: >"$tmp/rounds.txt"
for r in $(seq "$rounds"); do
  a1=$(measure "$ours" "$server_pid")
  b1=$(measure "$theirs" $nginx_workers)
  b2=$(measure "$theirs" $nginx_workers)
  a2=$(measure "$ours" "$server_pid")
  row=$(python3 -c "
a = [(x + y) / 2 for x, y in zip(map(float, '$a1'.split()), map(float, '$a2'.split()))]
b = [(x + y) / 2 for x, y in zip(map(float, '$b1'.split()), map(float, '$b2'.split()))]
print(*a, *b)")
  echo "$row" >>"$tmp/rounds.txt"
  printf "%5d  %11.0f %7.0f %11.1f | %9.0f %7.0f %11.1f\n" "$r" $row
done

# Verification of one 25 MiB file: offline_put against sha256sum.
head -c 26214400 /dev/urandom >"$tmp/big.bin"
sha256sum "$tmp/big.bin" >/dev/null  # in the page cache
verify_rounds=9
ours_verify=$("$bench" verify "$tmp/big.bin" "$verify_rounds")
theirs_verify=$(python3 - "$tmp/big.bin" "$verify_rounds" <<'PY'
import statistics, subprocess, sys, time
times = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    subprocess.run(["sha256sum", sys.argv[1]], check=True, stdout=subprocess.DEVNULL)
    times.append(time.perf_counter() - start)
print("%.6f" % statistics.median(times))
PY
)

python3 - "$tmp/rounds.txt" "$ours_verify" "$theirs_verify" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
median = lambda i: statistics.median(r[i] for r in rows)
ratio = lambda i, j: statistics.median(r[i] / r[j] for r in rows)
ov, tv = float(sys.argv[2]), float(sys.argv[3])
print()
print("medians over %d rounds   offline server      nginx   ratio of medians   median of round ratios" % len(rows))
print("requests/s            %14.0f %10.0f   %.2fx              %.2fx   (goal >= 1.00)"
      % (median(0), median(3), median(0) / median(3), ratio(0, 3)))
print("p99 latency us        %14.0f %10.0f   %.2fx              %.2fx   (goal <= 1.50)"
      % (median(1), median(4), median(1) / median(4), ratio(1, 4)))
print("server cpu us/request %14.1f %10.1f   %.2fx              %.2fx"
      % (median(2), median(5), median(2) / median(5), ratio(2, 5)))
print()
print("25 MiB verify   offline_put %.1f ms, sha256sum %.1f ms   speed ratio %.2fx (goal >= 0.90)"
      % (ov * 1e3, tv * 1e3, tv / ov))
PY
