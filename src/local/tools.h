#pragma once
// A deck folder's tools as child processes. Every tool runs under a small
// "/bin/sh" runner that leads a process group of its own and holds the read
// end of a pipe from us as its standard input: when our end closes (the
// record released, or this process ending in any way, SIGKILL included),
// the runner's watcher sends SIGTERM to the whole group, and SIGKILL
// 3 seconds later. What a tool leaves in its group when its top process ends
// is ended the same way. The tool's output reaches the folder's log
// (runtimes.h) through two reader threads, which keep at most the first
// kMaxLogLineBytes bytes of a line (and a whole character across them).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/platform.h"
#include "local/runtimes.h"
#include "local/tool_commands.h"

namespace vr {

// The runner's script: keeps its standard input as descriptor 3, starts the
// tool with "/dev/null" as standard input, ignores SIGTERM itself so the
// tool decides when the group ends, and starts a watcher that reads
// descriptor 3 to its end and then sends SIGTERM to the group, and SIGKILL
// 3 seconds later. When the tool's top process ends, whatever it left in the
// group gets SIGTERM at once and SIGKILL 3 seconds later, and the runner
// exits with the tool's status; the watcher lives until that SIGKILL, so
// our end, however it comes, still ends the group meanwhile. Nothing is
// looked up on the tool's PATH.
extern const std::string_view runner_wrapper_script;

// The last component of the program, a blank, the arguments joined by blanks.
std::string describe_command(const ToolCommand& tool);

// Starts the tool in `folder` with PATH, BROWSER=none, NO_COLOR=1,
// FORCE_COLOR=0, npm_config_yes/fund/audit (true/false/false) and, for a
// tool with a port, PORT set. Its output lines go to the log of `key`.
// Fails with "Couldn't start <command>: <reason>".
std::variant<ReraProcess, std::string> spawn_tool(std::string_view key, const ToolCommand& tool,
                                                  const std::string& folder);

// Logs "$ <command>", runs the tool and waits for its end (then 150 ms more,
// so its last lines are logged before the caller's next one). Blocks: call
// it off the main thread. nullopt on success, else the sentence for the
// user: "<command> failed (exit status: 1) — see the log." and the like.
std::optional<std::string> run_tool_to_end(std::string_view key, const ToolCommand& tool, const std::string& folder);

// run_tool_to_end for a start holding `claim` on the key: while the tool
// runs it is the folder's recorded process, so a stop of the folder (or of
// every deck, at quit) ends it. Stopped: a stop took it, or came before it
// could be recorded (it is then stopped here).
struct ClaimedToolRun {
  enum End { Done, Failed, Stopped } end = Done;
  std::string failure;  // Failed: the sentence for the user
};
ClaimedToolRun run_claimed_tool_to_end(std::string_view key, uint64_t claim, const ToolCommand& tool,
                                       const std::string& folder);

// SIGTERM to the group, up to 3 seconds for the runner to end (a look every
// 50 ms), then SIGKILL to the group in every case, then the runner reaped.
void stop_process_group(ReraProcess process);
// The same for several at once: one SIGTERM round, one wait of at most
// 3 seconds in all, one SIGKILL round.
void stop_process_groups(std::vector<ReraProcess> processes);

// Takes the folder's dev server out of its entry (clearing its port) and
// stops it, after the registry's lock is released.
void stop_rera_child(std::string_view key);

// The body of local_stop (and the first step of local_forget): marks a
// start under way stopped, stops the folder's dev server (or its package
// install), sets "stopped", logs "■ Stopped.", stops trusting its
// port and closes the share and deck windows that show that port. Blocks up
// to about 3 seconds: call it off the main thread.
void stop_local_rera(App& app, std::string_view key);

// A folder whose tool stop_all_local_decks stopped, with the start that was
// under way there then, if any.
struct StoppedDeck {
  std::string key;
  std::optional<uint64_t> start;
};

// Stops every recorded dev server (at quit, and before an update is
// installed). Phases, ports, messages, logs and trusted ports stay as they
// are; no event is sent. Blocks up to about 3 seconds in all. Answers the
// folders it stopped.
std::vector<StoppedDeck> stop_all_local_decks();

// For an update whose install failed after stop_all_local_decks: marks each
// folder it stopped the way local_stop does ("stopped", the event, "■ Stopped.",
// its port no longer trusted, a window on that port closed), unless the
// folder was forgotten or started again meanwhile.
void mark_local_decks_stopped(App& app, const std::vector<StoppedDeck>& stopped);

// A port that was free on 127.0.0.1 a moment ago; nullopt when no listener
// could be opened.
std::optional<uint16_t> pick_free_port();

}  // namespace vr
