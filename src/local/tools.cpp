#include "local/tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "app/windows/rera_url.h"
#include "util/file.h"
#include "util/paths.h"
#include "util/unicode_text.h"
#include "util/url.h"
#include "util/url_encoding.h"

namespace vr {

// The watcher and the runner's own waiting use shell built-ins only, so an
// empty or planted PATH cannot change them; the grace before SIGKILL is
// "/bin/sleep", named by its path. The runner and the watcher ignore SIGTERM:
// the group's SIGTERM is for the tool and what it started. The shell's
// report of a job ended by a signal ("Terminated", "Killed") is not the
// tool's output: it stays out of the log.
const std::string_view runner_wrapper_script =
    "exec 3<&0\n"
    "\"$@\" </dev/null &\n"
    "child=$!\n"
    "trap '' TERM\n"
    "( while read -r _; do :; done <&3; kill -TERM 0; /bin/sleep 3; kill -KILL 0 ) >/dev/null 2>&1 </dev/null &\n"
    "wait \"$child\" 2>/dev/null\n"
    "status=$?\n"
    "kill -TERM 0 2>/dev/null\n"
    "( /bin/sleep 3; kill -KILL 0 ) >/dev/null 2>&1 </dev/null 3<&- &\n"
    "exit \"$status\"";

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 8192;
constexpr std::chrono::seconds kStopGrace{3};
constexpr std::chrono::milliseconds kStopPoll{50};
constexpr std::chrono::milliseconds kLastLinesDelay{150};

// Where a line longer than kMaxLogLineBytes (`raw` holds a few bytes more)
// is cut: at that size, or before a well-formed character that would
// straddle it. Bytes that start no such character (UTF-8 continuation
// bytes alone, say) are cut at that size too, and read as U+FFFD.
size_t cut_point(std::string_view raw) {
  const size_t end = kMaxLogLineBytes;
  for (size_t back = 1; back <= 3; ++back) {
    const auto c = static_cast<unsigned char>(raw[end - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t length = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (length > back && url_internal::is_valid_utf8(raw.substr(end - back, length))) return end - back;
    break;
  }
  return end;
}

// One line of tool output as the log keeps it (the log cuts it further when
// its JSON form is longer than kMaxLogLineBytes).
void log_tool_line(std::string_view key, uint64_t generation, std::string_view raw, bool cut) {
  if (cut) raw = raw.substr(0, cut_point(raw));
  std::string text = url_internal::utf8_lossy(raw);
  while (!text.empty() && text.back() == '\r') text.pop_back();
  if (trim_white_space(text).empty()) return;
  append_rera_log_if(key, generation, std::move(text), cut);
}

// Reads the pipe to its end, line by line, into the key's log while the
// key's entry is the one the tool was started for.
void read_tool_output(const std::string& key, uint64_t generation, OwnedFd pipe) {
  char buffer[kReadBuffer];
  std::string line;
  bool cut = false;
  while (true) {
    ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      std::string_view piece = chunk.substr(0, lf);
      // A few bytes past the cut, to end it on a whole character.
      if (!cut) {
        line.append(piece.substr(0, kMaxLogLineBytes + 4 - line.size()));
        cut = line.size() > kMaxLogLineBytes;
      }
      if (lf == std::string_view::npos) break;
      log_tool_line(key, generation, line, cut);
      line.clear();
      cut = false;
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!line.empty()) log_tool_line(key, generation, line, cut);
}

void start_reader(std::string_view key, uint64_t generation, OwnedFd pipe) {
  try {
    std::thread(read_tool_output, std::string(key), generation, std::move(pipe)).detach();
  } catch (const std::system_error&) {
    // No thread for it: the pipe closes, and the tool's writes to it fail.
  }
}

std::vector<std::pair<std::string, std::string>> tool_environment(const ToolCommand& tool) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", tool.path},           {"BROWSER", "none"},        {"NO_COLOR", "1"},
      {"FORCE_COLOR", "0"},          {"npm_config_yes", "true"}, {"npm_config_fund", "false"},
      {"npm_config_audit", "false"},
  };
  if (tool.port) env.emplace_back("PORT", std::to_string(*tool.port));
  return env;
}

}  // namespace

std::string describe_command(const ToolCommand& tool) {
  std::string out = url_internal::utf8_lossy(path_file_name(tool.program).value_or(""));
  out += ' ';
  for (size_t i = 0; i < tool.args.size(); ++i) {
    if (i > 0) out += ' ';
    out += tool.args[i];
  }
  return out;
}

std::variant<ReraProcess, std::string> spawn_tool(std::string_view key, const ToolCommand& tool,
                                                  const std::string& folder) {
  GroupStart how;
  how.program = "/bin/sh";
  how.argv = {"/bin/sh", "-c", std::string(runner_wrapper_script), "vessa-deck-runner", tool.program};
  how.argv.insert(how.argv.end(), tool.args.begin(), tool.args.end());
  how.cwd = folder;
  how.env = tool_environment(tool);
  auto started = GroupLeader::start(how);
  if (auto* error = std::get_if<int>(&started))
    return "Couldn't start " + describe_command(tool) + ": " + os_error_text(*error);
  ReraProcess process = std::move(std::get<GroupLeader>(started));
  const uint64_t generation = rera_generation(key);
  start_reader(key, generation, process.take_stdout());
  start_reader(key, generation, process.take_stderr());
  return process;
}

namespace {

// Reaps a tool that has ended (or waits for it) and tells how it went, once
// its last lines had time to reach the log.
std::optional<std::string> tool_outcome(const ToolCommand& tool, ReraProcess& process) {
  if (int error = process.wait()) return os_error_text(error);
  std::this_thread::sleep_for(kLastLinesDelay);
  const int status = *process.status();
  if (!wait_status_success(status))
    return describe_command(tool) + " failed (" + wait_status_text(status) + ") — see the log.";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> run_tool_to_end(std::string_view key, const ToolCommand& tool, const std::string& folder) {
  append_rera_log(key, "$ " + describe_command(tool));
  auto spawned = spawn_tool(key, tool, folder);
  if (auto* failure = std::get_if<std::string>(&spawned)) return std::move(*failure);
  return tool_outcome(tool, std::get<ReraProcess>(spawned));
}

ClaimedToolRun run_claimed_tool_to_end(std::string_view key, uint64_t claim, const ToolCommand& tool,
                                       const std::string& folder) {
  append_rera_log(key, "$ " + describe_command(tool));
  auto spawned = spawn_tool(key, tool, folder);
  if (auto* failure = std::get_if<std::string>(&spawned)) return {ClaimedToolRun::Failed, std::move(*failure)};
  const pid_t pid = std::get<ReraProcess>(spawned).pid();
  if (auto refused = set_claimed_child(key, claim, std::move(std::get<ReraProcess>(spawned)))) {
    stop_process_group(std::move(*refused));
    return {ClaimedToolRun::Stopped, {}};
  }
  while (true) {
    std::optional<ReraProcess> ended;
    switch (take_ended_rera_child(key, pid, ended)) {
      case ChildState::Running:
        std::this_thread::sleep_for(kStopPoll);
        continue;
      case ChildState::Gone:
        return {ClaimedToolRun::Stopped, {}};
      case ChildState::Ended:
        break;
    }
    if (auto failure = tool_outcome(tool, *ended)) return {ClaimedToolRun::Failed, std::move(*failure)};
    return {ClaimedToolRun::Done, {}};
  }
}

void stop_process_groups(std::vector<ReraProcess> processes) {
  if (processes.empty()) return;
  for (const auto& p : processes) p.signal_group(SIGTERM);
  const auto deadline = Clock::now() + kStopGrace;
  while (Clock::now() < deadline) {
    bool all_ended = true;
    for (const auto& p : processes) all_ended = all_ended && p.has_exited() == true;
    if (all_ended) break;
    std::this_thread::sleep_for(kStopPoll);
  }
  // Whatever is left of each group goes, also when its runner ended in time.
  for (const auto& p : processes) p.signal_group(SIGKILL);
  for (auto& p : processes) p.wait();
}

void stop_process_group(ReraProcess process) {
  std::vector<ReraProcess> one;
  one.push_back(std::move(process));
  stop_process_groups(std::move(one));
}

void stop_rera_child(std::string_view key) {
  if (auto process = take_rera_child(key)) stop_process_group(std::move(*process));
}

namespace {

// What a stop leaves to be seen once the folder's tool is gone: "stopped"
// (with its event), "■ Stopped." in the log, and, when the tool had `port`,
// that port no longer trusted and the share and deck windows showing it
// closed.
void mark_rera_stopped(App& app, std::string_view key, std::optional<uint16_t> port) {
  set_rera_status(app, key, FolderPhase::Stopped);
  append_rera_log(key, "■ Stopped.");
  if (!port) return;
  untrust_loopback_port(*port);
  const std::string port_text = std::to_string(*port);
  for (const char* label : {"share", "rera"}) {
    auto window = app.window(label);
    if (!window) continue;
    auto address = window->url();
    if (!address) continue;
    auto url = Url::parse(*address);
    if (url && url->port() == port_text) window->close();
  }
}

}  // namespace

void stop_local_rera(App& app, std::string_view key) {
  // A start under way stops what it has spawned and trusts no port.
  stop_claimed_start(key);
  const std::optional<uint16_t> port = rera_port(key);
  stop_rera_child(key);
  mark_rera_stopped(app, key, port);
}

std::vector<StoppedDeck> stop_all_local_decks() {
  std::vector<StoppedDeck> stopped;
  std::vector<ReraProcess> processes = rera_runtimes().with([&](ReraRuntimes& map) {
    std::vector<ReraProcess> taken;
    for (auto& [key, rt] : map) {
      if (!rt.process) continue;
      taken.push_back(std::move(*rt.process));
      rt.process.reset();
      stopped.push_back({key, rt.start ? std::optional(rt.start->id) : std::nullopt});
    }
    return taken;
  });
  stop_process_groups(std::move(processes));
  return stopped;
}

void mark_local_decks_stopped(App& app, const std::vector<StoppedDeck>& stopped) {
  for (const StoppedDeck& deck : stopped) {
    std::optional<uint16_t> port;
    const bool as_left = rera_runtimes().with([&](ReraRuntimes& map) {
      auto found = map.find(deck.key);
      if (found == map.end()) return false;
      ReraRuntime& rt = found->second;
      // A dev server recorded, or a start begun, since the stop.
      if (rt.process || (rt.start && rt.start->id != deck.start)) return false;
      // The start that was under way then ends as a stopped one.
      if (rt.start) rt.start->stopped = true;
      port = rt.port;
      return true;
    });
    if (as_left) mark_rera_stopped(app, deck.key, port);
  }
}

std::optional<uint16_t> pick_free_port() {
  OwnedFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return std::nullopt;
  int yes = 1;
  ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  if (::listen(socket_fd.get(), 128) != 0) return std::nullopt;
  socklen_t length = sizeof address;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return ntohs(address.sin_port);
}

}  // namespace vr
