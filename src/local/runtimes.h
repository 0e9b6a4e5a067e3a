#pragma once
// The live state of every deck folder, in memory only: its phase, its last
// failure message, the dev server that serves it and that server's port,
// and a bounded log of what its tools printed. The Bun installer keeps its
// own phase and log here under RUNTIME_KEY.
//
// One lock guards the whole map; every operation holds it once, briefly,
// and never while it waits for a process, the network or a window.
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/platform.h"
#include "util/process_group.h"
#include "util/process_value.h"

namespace vr {

enum class FolderPhase : uint8_t { Idle, Creating, Installing, Starting, Running, Stopped, Error };

// "idle", "creating", "installing", "starting", "running", "stopped", "error".
std::string_view phase_text(FolderPhase phase);

// A tool started under the shell runner, leading a process group of its own,
// with our write end of the runner's standard input. Releasing it closes
// that pipe, and the runner then ends its group.
using ReraProcess = GroupLeader;

inline constexpr std::string_view RUNTIME_KEY = "runtime";
inline constexpr size_t MAX_LOG_LINES = 2000;

// The most bytes a line of the log takes in the answer of local_logs, where
// it is written as JSON (a control character as "\u0001", six bytes; a quote
// or a backslash as two): a longer line is cut there, on a whole character,
// and ends in "…". A poll of the whole log (MAX_LOG_LINES such lines) stays
// within kMaxLogPageBytes.
inline constexpr size_t kMaxLogLineBytes = 4 * 1024;
inline constexpr size_t kMaxLogPageBytes = 8 * 1024 * 1024;

// A start of the folder's dev server under way: a mark, not a phase. It
// keeps a second start out from the busy test until the start ends; a stop
// or a forget meanwhile marks it stopped. A forgotten folder's entry lasts,
// emptied, until its start ends.
struct StartClaim {
  uint64_t id = 0;
  bool stopped = false;
  bool forgotten = false;
};

struct ReraRuntime {
  ReraRuntime();
  // Tells this entry from an earlier one under the same key (forgotten, or
  // reset by a new deck's creation): late output of an old tool is dropped.
  uint64_t generation;
  std::deque<std::string> log;  // oldest first, at most MAX_LOG_LINES
  uint64_t log_total = 0;       // lines ever appended: the cursor of local_logs
  std::optional<std::string> message;
  std::optional<ReraProcess> process;  // the folder's dev server
  std::optional<uint16_t> port;        // that server's port on 127.0.0.1
  FolderPhase phase = FolderPhase::Idle;
  std::optional<StartClaim> start;
};

// Key: a deck folder's path exactly as saved, or RUNTIME_KEY.
using ReraRuntimes = std::map<std::string, ReraRuntime, std::less<>>;
Guarded<ReraRuntimes>& rera_runtimes();

// Stores the phase and the message (none clears it), clears the port unless
// the phase is "starting" or "running", logs "✗ " and the message when there
// is one, emits the page event "local" with the key and the phase, and asks
// for a tray rebuild.
void set_rera_status(App& app, std::string_view key, FolderPhase phase,
                     std::optional<std::string> message = std::nullopt);

// Append one line to the key's log, without its colour escape sequences,
// with U+FFFD for ill-formed UTF-8, and cut at kMaxLogLineBytes.
void append_rera_log(std::string_view key, std::string line);
void append_rera_log_str(std::string_view key, std::string_view line);
// The same, only while the key's entry is still the one of `generation`.
// `cut`: the caller kept only the line's start; it ends in "…" however short.
void append_rera_log_if(std::string_view key, uint64_t generation, std::string line, bool cut = false);
// The key's entry's generation (the entry is made when missing).
uint64_t rera_generation(std::string_view key);

// The line without ESC "[" … letter sequences and stray ESC characters.
std::string strip_colour_escapes(std::string_view line);

// The answer of local_logs: the retained lines from the cursor `since` on,
// and the cursor for the next call. A key without an entry gives no lines
// and 0, and no entry is made.
struct LogPage {
  std::vector<std::string> lines;
  uint64_t next = 0;
};
LogPage local_logs(std::string_view path, uint64_t since);
// {"lines":[…],"next":n}; the lines are moved, not copied.
nlohmann::ordered_json log_page_json(LogPage page);

// The folder's dev server and its port. Each takes the lock once and makes
// the entry when it is missing.
// Records the dev server, releasing one recorded before.
void set_rera_child(std::string_view key, ReraProcess process);
void set_rera_port(std::string_view key, uint16_t port);
std::optional<uint16_t> rera_port(std::string_view key);
// Makes the key's entry a new one (log, count, message, port, phase, claim),
// releasing a recorded process: a new deck in that folder.
void reset_rera_runtime(std::string_view key);
// Releases the recorded process and clears the message (before a new start).
void forget_rera_child(std::string_view key);
// True only while a recorded process has not ended.
bool rera_child_running(std::string_view key);
// Takes the recorded process out and clears the port; the caller stops it
// after the lock is released.
std::optional<ReraProcess> take_rera_child(std::string_view key);

// Whether the recorded process `pid` still runs. Once it has ended it is
// taken out into `ended` (Ended); Gone when another process, or none, is
// recorded: a stop took it.
enum class ChildState { Running, Ended, Gone };
ChildState take_ended_rera_child(std::string_view key, pid_t pid, std::optional<ReraProcess>& ended);

// --- a start's claim on its folder ------------------------------------------
// What a start finds, in one step under the lock: another start or a
// creation, install or start under way (busy); a live dev server with its
// port (running: nothing is claimed); or its own new claim.
struct StartBusy {};
struct StartRunning {
  uint16_t port = 0;
};
struct StartClaimed {
  uint64_t id = 0;
};
std::variant<StartBusy, StartRunning, StartClaimed> claim_start(std::string_view key);
// True while the claim is held and no stop or forget came. Makes no entry.
bool start_holds(std::string_view key, uint64_t claim);
// Lets the claim go (nothing when it is no longer held). Makes no entry.
void release_start(std::string_view key, uint64_t claim);
// Marks a start under way as stopped (local_stop, local_forget).
void stop_claimed_start(std::string_view key);
// Removes the key's entry with its log (local_forget). With a start under
// way the entry is emptied instead and goes when that start ends.
void forget_rera_runtime(std::string_view key);
// set_rera_status, done only while the claim holds; records `port` with the
// phase. False, with nothing changed or sent, once the claim is gone.
bool set_claimed_status(App& app, std::string_view key, uint64_t claim, FolderPhase phase,
                        std::optional<std::string> message = std::nullopt,
                        std::optional<uint16_t> port = std::nullopt);
// Records the tool while the claim holds (releasing a process recorded
// before); once the claim is gone the tool is handed back to be stopped.
std::optional<ReraProcess> set_claimed_child(std::string_view key, uint64_t claim, ReraProcess process);

}  // namespace vr
