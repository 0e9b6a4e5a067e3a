#!/usr/bin/env bash
# Start-up benchmark (not a test). Measures, for the application and for a
# bare WebKitGTK program (bench/minimal.c, built here) showing the same
# launcher files from a file:// copy:
#   - the time from exec to the first moment the launcher's mark colour
#     #f2582a appears on the X screen (read from Xvfb's framebuffer file);
#   - the PSS summed over the process and all its descendants 3 s later.
# Rounds are interleaved (application, minimal, application, ...) under one
# Xvfb and one private session bus, with RERA_NO_UPDATES and temporary HOME
# and XDG folders (one set per program, kept across its rounds, so every
# round but the first is an ordinary later start). Prints each round, the
# medians and their ratios. PSS depends on what else maps the same libraries
# at the time; the private memory (USS) beside it does not.
#
# Usage: bench/startup.sh [ROUNDS]   (default 10; APP=... picks the executable)
# The default is the test variant: the same program, but its deck host is on
# loopback, so the launcher's host check never leaves this machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-10}
app=${APP:-$root/build/src/vessa-rera-test}
if [ ! -x "$app" ]; then
  echo "startup.sh: $app not found; build first (ninja -C build)" >&2
  exit 1
fi
for tool in Xvfb dbus-daemon cc pkg-config python3; do
  command -v "$tool" >/dev/null || { echo "startup.sh: $tool is needed" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vr-bench.XXXXXX")
xvfb_pid=""
bus_pid=""
cleanup() {
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

cc -O2 -o "$tmp/minimal-webkit" "$root/bench/minimal.c" $(pkg-config --cflags --libs webkit2gtk-4.1)
mkdir -p "$tmp/page" "$tmp/fb"
cp "$root/launcher/index.html" "$root/launcher/launcher.css" "$root/launcher/launcher.js" "$tmp/page/"

# Xvfb writes its screen to "$tmp/fb/Xvfb_screen0" (XWD format), which the
# harness maps and watches.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -fbdir "$tmp/fb" -nolisten tcp -noreset >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 100); do
  if read -r -t 0.1 -u "$fd" display; then break; fi
done
exec {fd}<&-
if [ -z "$display" ]; then
  echo "startup.sh: Xvfb did not start" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi

for who in app minimal; do
  mkdir -p "$tmp/$who/home" "$tmp/$who/data" "$tmp/$who/config" "$tmp/$who/cache" "$tmp/$who/runtime"
  chmod 700 "$tmp/$who/runtime"
done

export DISPLAY=":$display" GDK_BACKEND=x11 RERA_NO_UPDATES=1
# No accessibility bus: its start would fall on whichever program comes first.
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY

# A private session bus for both programs (the application's single-instance
# name lives there), its messages kept out of the results.
dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 >"$tmp/bus.out" 2>"$tmp/bus.log"
{ read -r bus_address; read -r bus_pid; } <"$tmp/bus.out"
if [ -z "$bus_address" ] || [ -z "$bus_pid" ]; then
  echo "startup.sh: the session bus did not start" >&2
  cat "$tmp/bus.log" >&2
  exit 1
fi
export DBUS_SESSION_BUS_ADDRESS="$bus_address"

python3 - "$rounds" "$tmp" "$app" "$tmp/minimal-webkit" "file://$tmp/page/index.html" <<'PY'
import mmap, os, signal, statistics, struct, subprocess, sys, time

rounds = int(sys.argv[1])
tmp, app, minimal, page = sys.argv[2:6]
NEEDLE = bytes([0x2A, 0x58, 0xF2])  # #f2582a as Xvfb stores it: blue, green, red, pad

fb_file = open(os.path.join(tmp, "fb", "Xvfb_screen0"), "rb")
fb = mmap.mmap(fb_file.fileno(), 0, access=mmap.ACCESS_READ)
header = struct.unpack(">25I", fb[:100])
header_size, depth, bpp, ncolors = header[0], header[3], header[11], header[19]
byte_order = header[7]
if bpp != 32 or byte_order != 0:
    sys.exit("startup.sh: expected a 32-bit little-endian framebuffer, got %d bpp, byte order %d" % (bpp, byte_order))
pixels = header_size + ncolors * 12


def mark_on_screen():
    at = fb.find(NEEDLE, pixels)
    while at >= 0:
        if (at - pixels) % 4 == 0:
            return True
        at = fb.find(NEEDLE, at + 1)
    return False


def env_for(who):
    base = os.path.join(tmp, who)
    env = dict(os.environ)
    env.update(HOME=base + "/home", XDG_DATA_HOME=base + "/data", XDG_CONFIG_HOME=base + "/config",
               XDG_CACHE_HOME=base + "/cache", XDG_RUNTIME_DIR=base + "/runtime")
    env.pop("APPIMAGE", None)
    return env


def children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(pid):
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory_kib(pid):
    """PSS, and the private part (USS) that no other process shares."""
    pss = uss = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key == "Pss":
                    pss = int(rest.split()[0])
                elif key in ("Private_Clean", "Private_Dirty"):
                    uss += int(rest.split()[0])
    except OSError:
        pass
    return pss, uss


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def one_round(who, argv):
    deadline = time.monotonic() + 10
    while mark_on_screen():
        if time.monotonic() > deadline:
            sys.exit("startup.sh: the mark colour is still on screen from the last round")
        time.sleep(0.01)
    log = open(os.path.join(tmp, who + ".log"), "ab")
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env_for(who), stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    seen = None
    while time.monotonic() - start < 30:
        if mark_on_screen():
            seen = time.monotonic() - start
            break
        if proc.poll() is not None:
            break
        time.sleep(0.0005)
    if seen is None:
        proc.kill()
        proc.wait()
        sys.exit("startup.sh: %s never showed the mark (see %s.log)" % (who, who))
    time.sleep(3)
    pids = tree(proc.pid)
    parts, uss = {}, 0
    for p in pids:
        name = comm(p)
        pss, private = memory_kib(p)
        parts[name] = parts.get(name, 0) + pss
        uss += private
    # End what this round started: the process, then any descendant left.
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    end = time.monotonic() + 10
    while any(alive(p) for p in pids[1:]) and time.monotonic() < end:
        time.sleep(0.05)
    for p in pids[1:]:
        if alive(p):
            os.kill(p, signal.SIGKILL)
    return seen, sum(parts.values()), parts, uss


results = {"app": [], "minimal": []}
argv = {"app": [app], "minimal": [minimal, page]}
for i in range(rounds):
    for who in ("app", "minimal"):
        seen, pss, parts, uss = one_round(who, argv[who])
        results[who].append((seen, pss, parts, uss))
        detail = ", ".join("%s %.1f" % (k, v / 1024) for k, v in sorted(parts.items()))
        print("round %2d %-8s first paint %6.0f ms   PSS %6.1f MiB (%s)   USS %6.1f MiB"
              % (i + 1, who, seen * 1000, pss / 1024, detail, uss / 1024), flush=True)


def med(who, index):
    return statistics.median(r[index] for r in results[who])


def med_part(who, name):
    return statistics.median(r[2].get(name, 0) for r in results[who]) / 1024


print()
print("medians over %d rounds" % rounds)
for who in ("app", "minimal"):
    names = sorted({n for r in results[who] for n in r[2]})
    detail = ", ".join("%s %.1f" % (n, med_part(who, n)) for n in names)
    print("  %-8s first paint %6.0f ms   PSS %6.1f MiB (%s)   USS %6.1f MiB"
          % (who, med(who, 0) * 1000, med(who, 1) / 1024, detail, med(who, 3) / 1024))
t_ratio = med("app", 0) / med("minimal", 0)
m_ratio = med("app", 1) / med("minimal", 1)
u_ratio = med("app", 3) / med("minimal", 3)
print("ratio    start-up %.2fx (goal 1.05x)   memory (PSS) %.2fx (goal 1.08x)   private memory (USS) %.2fx"
      % (t_ratio, m_ratio, u_ratio))
PY
