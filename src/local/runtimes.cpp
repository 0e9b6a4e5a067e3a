/*
 * Keeps one entry per deck folder in a locked map and moves phases, log lines, ports and processes
 * in and out of it. A start first takes a claim, then reports phases and hands over its process
 * through the claimed variants, which refuse once a stop or forget has marked the claim, and
 * finally releases it. Separately, a generation number ties a tool's output to the entry it began
 * under. Events and tray rebuilds are sent after the lock is released, and replaced processes are
 * carried out of the locked section before they are destroyed.
 */
#include "local/runtimes.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "app/hooks.h"
#include "bridge/events.h"
#include "util/json_text.h"
#include "util/url_encoding.h"

namespace vr {
namespace {

constexpr char kEsc = '\x1b';

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Atomic because entries are also constructed outside the map's lock, as in reset_rera_runtime.
// Both counters are incremented before use, so the first number given is 1 and 0 matches no entry
// or claim.
std::atomic<uint64_t> generations{0};
std::atomic<uint64_t> claims{0};

// The entry, or nullptr; never makes one.
ReraRuntime* find_entry(ReraRuntimes& map, std::string_view key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// Call with the lock held. A stopped claim no longer holds, though it stays in the entry and keeps
// other starts out until it is released.
bool holds(const ReraRuntime* rt, uint64_t claim) {
  return rt && rt->start && rt->start->id == claim && !rt->start->stopped;
}

// Makes the entry when it is missing, so code that must not revive a forgotten folder uses
// find_entry instead. The reference is good only under the lock.
ReraRuntime& entry(ReraRuntimes& map, std::string_view key) {
  auto found = map.find(key);
  if (found == map.end()) found = map.emplace(std::string(key), ReraRuntime{}).first;
  return found->second;
}

void push_to(ReraRuntime& rt, std::string line) {
  rt.log.push_back(std::move(line));
  // Counts dropped lines too; local_logs relies on this to turn a cursor into a position.
  rt.log_total += 1;
  while (rt.log.size() > MAX_LOG_LINES) rt.log.pop_front();
}

void push_line(std::string_view key, std::string line) {
  rera_runtimes().with([&](ReraRuntimes& map) { push_to(entry(map, key), std::move(line)); });
}

// The answer of a whole-log poll at its largest: every line at the cut and
// its "…", in quotes, with the commas between them, and the rest of
// {"lines":[…],"next":18446744073709551615}.
static_assert(MAX_LOG_LINES * (kMaxLogLineBytes + std::string_view("…").size() + 3) + 64 <= kMaxLogPageBytes,
              "a whole-log poll must stay within kMaxLogPageBytes");

// The line as the log keeps it: without colour escapes, with U+FFFD for
// ill-formed UTF-8, cut on a whole character where its JSON form would pass
// kMaxLogLineBytes, and ending in "…" when it was cut here or before.
std::string log_line(std::string line, bool cut) {
  // Escapes go first so that they take up none of the line's allowance. The UTF-8 repair must come
  // before the loop, which trusts each lead byte for the length of its character.
  if (line.find(kEsc) != std::string::npos) line = strip_colour_escapes(line);
  if (!url_internal::is_valid_utf8(line)) line = url_internal::utf8_lossy(line);
  size_t written = 0;
  for (size_t i = 0; i < line.size();) {
    const auto lead = static_cast<unsigned char>(line[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Measures the JSON form, not the raw bytes: a quote counts two, so a line of quotes alone is
    // cut after 2048 of them. The "…" is added on top of the limit, and the assertion above allows
    // for it.
    written += json_string_bytes(std::string_view(line).substr(i, length));
    if (written > kMaxLogLineBytes) {
      line.resize(i);
      cut = true;
      break;
    }
    i += length;
  }
  if (cut) line += "…";
  return line;
}

// Sends what a phase change announces, after the lock was let go.
void announce_status(App& app, std::string_view key, FolderPhase phase, const std::optional<std::string>& message) {
  // Logged before the event goes out, so a page that polls on hearing it finds the line. This
  // takes the lock itself.
  if (message) append_rera_log(key, "✗ " + *message);
  emit_to_shell(app, "local", nlohmann::json{{"path", std::string(key)}, {"phase", std::string(phase_text(phase))}});
  if (const auto& rebuild = app_hooks().request_tray_rebuild) rebuild(app);
}

// Changes the entry only, and expects the caller to hold the lock; announce_status does the
// sending afterwards.
void store_status(ReraRuntime& rt, FolderPhase phase, std::optional<std::string> message) {
  rt.phase = phase;
  rt.message = std::move(message);
  if (phase != FolderPhase::Starting && phase != FolderPhase::Running) rt.port.reset();
}

}  // namespace

std::string_view phase_text(FolderPhase phase) {
  switch (phase) {
    case FolderPhase::Idle:
      return "idle";
    case FolderPhase::Creating:
      return "creating";
    case FolderPhase::Installing:
      return "installing";
    case FolderPhase::Starting:
      return "starting";
    case FolderPhase::Running:
      return "running";
    case FolderPhase::Stopped:
      return "stopped";
    case FolderPhase::Error:
      return "error";
  }
  // Reached only by a value outside the enumeration.
  return "idle";
}

Guarded<ReraRuntimes>& rera_runtimes() {
  static Guarded<ReraRuntimes> runtimes;
  return runtimes;
}

// Only a fresh entry draws a new number; moving or swapping one carries its number along.
ReraRuntime::ReraRuntime() : generation(++generations) {}

void set_rera_status(App& app, std::string_view key, FolderPhase phase, std::optional<std::string> message) {
  // The message is copied in, not moved, because the announcement below still needs it.
  rera_runtimes().with([&](ReraRuntimes& map) { store_status(entry(map, key), phase, message); });
  announce_status(app, key, phase, message);
}

std::string strip_colour_escapes(std::string_view line) {
  // ESC, "[" and ASCII letters are single bytes that never occur inside a
  // longer UTF-8 sequence, so the bytes can be walked directly.
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != kEsc) {
      out += line[i++];
      continue;
    }
    ++i;  // the ESC itself is always dropped
    // Only ESC followed by "[" swallows more than itself, up to and including the first letter:
    // ESC "[31mred" gives "red". With no letter before the end, the rest of the line goes.
    if (i < line.size() && line[i] == '[') {
      size_t end = i + 1;
      while (end < line.size() && !is_ascii_letter(line[end])) ++end;
      i = end < line.size() ? end + 1 : line.size();
    }
  }
  return out;
}

void append_rera_log(std::string_view key, std::string line) { push_line(key, log_line(std::move(line), false)); }

void append_rera_log_if(std::string_view key, uint64_t generation, std::string line, bool cut) {
  // The line is shaped before the lock is taken, so a long one does not hold up other callers.
  line = log_line(std::move(line), cut);
  rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime* rt = find_entry(map, key);
    if (rt && rt->generation == generation) push_to(*rt, std::move(line));
  });
}

uint64_t rera_generation(std::string_view key) {
  return rera_runtimes().with([&](ReraRuntimes& map) { return entry(map, key).generation; });
}

void append_rera_log_str(std::string_view key, std::string_view line) { append_rera_log(key, std::string(line)); }

LogPage local_logs(std::string_view path, uint64_t since) {
  return rera_runtimes().with([&](ReraRuntimes& map) {
    LogPage page;
    auto found = map.find(path);
    if (found == map.end()) return page;
    const ReraRuntime& rt = found->second;
    // The number of the oldest line still held. With 2500 lines ever logged and 2000 kept, it is
    // 500: a cursor of 2100 skips 1600 and returns the last 400, one of 300 returns all 2000, and
    // one past the end, such as 9000, returns none. In each case the next cursor is 2500, so a
    // cursor from before a reset corrects itself.
    const uint64_t first = rt.log_total - rt.log.size();
    const uint64_t skip = since <= first ? 0 : std::min<uint64_t>(since - first, rt.log.size());
    page.lines.assign(rt.log.begin() + static_cast<std::ptrdiff_t>(skip), rt.log.end());
    page.next = rt.log_total;
    return page;
  });
}

nlohmann::ordered_json log_page_json(LogPage page) {
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (std::string& line : page.lines) lines.push_back(std::move(line));
  return nlohmann::ordered_json{{"lines", std::move(lines)}, {"next", page.next}};
}

void set_rera_child(std::string_view key, ReraProcess process) {
  // Declared outside the locked section so that the old process is released after the lock is let
  // go. The other functions with an `old` or `removed` local follow the same pattern.
  std::optional<ReraProcess> old;
  rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime& rt = entry(map, key);
    old = std::exchange(rt.process, std::move(process));
  });
}

void set_rera_port(std::string_view key, uint16_t port) {
  rera_runtimes().with([&](ReraRuntimes& map) { entry(map, key).port = port; });
}

std::optional<uint16_t> rera_port(std::string_view key) {
  return rera_runtimes().with([&](ReraRuntimes& map) { return entry(map, key).port; });
}

void reset_rera_runtime(std::string_view key) {
  ReraRuntime old;
  // The fresh entry brings its own generation into the map, so output still arriving for the old
  // one is dropped by append_rera_log_if.
  rera_runtimes().with([&](ReraRuntimes& map) { std::swap(old, entry(map, key)); });
}

void forget_rera_child(std::string_view key) {
  std::optional<ReraProcess> old;
  rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime& rt = entry(map, key);
    old = std::exchange(rt.process, std::nullopt);
    rt.message.reset();
  });
}

bool rera_child_running(std::string_view key) {
  return rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime& rt = entry(map, key);
    return rt.process && rt.process->has_exited() == false;
  });
}

std::optional<ReraProcess> take_rera_child(std::string_view key) {
  return rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime& rt = entry(map, key);
    // The phase is left alone; the caller reports the new one.
    rt.port.reset();
    return std::exchange(rt.process, std::nullopt);
  });
}

ChildState take_ended_rera_child(std::string_view key, pid_t pid, std::optional<ReraProcess>& ended) {
  return rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime* rt = find_entry(map, key);
    // Matching the pid keeps a watcher of an earlier process from taking out its successor. The
    // test and the removal share one locked step, so a process is handed to one taker only.
    if (!rt || !rt->process || rt->process->pid() != pid) return ChildState::Gone;
    if (rt->process->has_exited() != true) return ChildState::Running;
    ended = std::exchange(rt->process, std::nullopt);
    return ChildState::Ended;
  });
}

std::variant<StartBusy, StartRunning, StartClaimed> claim_start(std::string_view key) {
  return rera_runtimes().with([&](ReraRuntimes& map) -> std::variant<StartBusy, StartRunning, StartClaimed> {
    ReraRuntime& rt = entry(map, key);
    // The claim is tested as well as the phase, since a start may be under way while the phase is
    // still idle, stopped or error.
    if (rt.start || rt.phase == FolderPhase::Creating || rt.phase == FolderPhase::Installing ||
        rt.phase == FolderPhase::Starting)
      return StartBusy{};
    // A running phase alone is not believed: if the process has ended or no port is recorded,
    // control falls through and a new start is allowed.
    if (rt.phase == FolderPhase::Running && rt.port && rt.process && rt.process->has_exited() == false)
      return StartRunning{*rt.port};
    rt.start = StartClaim{++claims, false};
    return StartClaimed{rt.start->id};
  });
}

bool start_holds(std::string_view key, uint64_t claim) {
  return rera_runtimes().with([&](ReraRuntimes& map) { return holds(find_entry(map, key), claim); });
}

void release_start(std::string_view key, uint64_t claim) {
  ReraRuntimes::node_type removed;
  rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime* rt = find_entry(map, key);
    // Compares the id only, not `stopped`: a stopped start must still be able to release its
    // claim, or the folder would stay busy.
    if (!rt || !rt->start || rt->start->id != claim) return;
    if (rt->start->forgotten) {
      // Extracting the node unlinks the entry under the lock and leaves its destruction, with any
      // log and process, until after it.
      removed = map.extract(map.find(key));
    } else {
      rt->start.reset();
    }
  });
}

void forget_rera_runtime(std::string_view key) {
  ReraRuntimes::node_type removed;
  ReraRuntime emptied;
  rera_runtimes().with([&](ReraRuntimes& map) {
    auto found = map.find(key);
    if (found == map.end()) return;
    if (!found->second.start) {
      removed = map.extract(found);
      return;
    }
    // Copied before the swap, which would otherwise carry the claim away with the old contents.
    // Putting it back keeps the folder busy until release_start removes the entry, and the emptied
    // entry's new generation shuts out late output.
    StartClaim claim = *found->second.start;
    claim.stopped = claim.forgotten = true;
    std::swap(emptied, found->second);
    found->second.start = claim;
  });
}

void stop_claimed_start(std::string_view key) {
  rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime* rt = find_entry(map, key);
    if (rt && rt->start) rt->start->stopped = true;
  });
}

bool set_claimed_status(App& app, std::string_view key, uint64_t claim, FolderPhase phase,
                        std::optional<std::string> message, std::optional<uint16_t> port) {
  const bool set = rera_runtimes().with([&](ReraRuntimes& map) {
    ReraRuntime* rt = find_entry(map, key);
    // Checked in the same locked step as the store, so a stop cannot slip in between. Asking
    // start_holds first and then calling set_rera_status would leave that gap.
    if (!holds(rt, claim)) return false;
    store_status(*rt, phase, message);
    // Set after store_status, which clears the port for phases other than starting and running.
    if (port) rt->port = port;
    return true;
  });
  if (set) announce_status(app, key, phase, message);
  return set;
}

std::optional<ReraProcess> set_claimed_child(std::string_view key, uint64_t claim, ReraProcess process) {
  std::optional<ReraProcess> old;
  std::optional<ReraProcess> refused = rera_runtimes().with([&](ReraRuntimes& map) -> std::optional<ReraProcess> {
    ReraRuntime* rt = find_entry(map, key);
    // The process is moved either back to the caller or into the entry. A caller that gets one
    // back must stop it, because nothing here has recorded it.
    if (!holds(rt, claim)) return std::move(process);
    old = std::exchange(rt->process, std::move(process));
    return std::nullopt;
  });
  return refused;
}

}  // namespace vr
