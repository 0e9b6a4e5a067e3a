// Deck tools as real processes: tiny shell tools under the runner, their
// output in the folder's log, their environment, and how their process
// groups end (stopped, released, or when the process that started them is
// killed). Waits are for conditions, with generous limits.
#include "local/tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/hooks.h"
#include "app/run_event.h"
#include "app/windows/rera_url.h"
#include "commands/dispatcher.h"
#include "process/process_support.h"
#include "support/proc_table.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "unit/fake_platform.h"
#include "updates/updates.h"
#include "util/url.h"

namespace vr {
namespace {

using namespace vr::testing::process;

using testing::TempDir;

// A shell command line as a tool, with the usual PATH.
ToolCommand sh(const std::string& script, std::optional<uint16_t> port = std::nullopt) {
  return ToolCommand{"/bin/sh", {"-c", script}, "/usr/bin:/bin", port};
}

ReraProcess spawn(const std::string& key, const ToolCommand& tool, const std::string& folder = "/") {
  auto started = spawn_tool(key, tool, folder);
  if (auto* failure = std::get_if<std::string>(&started)) ADD_FAILURE() << *failure;
  return std::move(std::get<ReraProcess>(started));
}

class Tools : public ::testing::Test {
 protected:
  void TearDown() override { forget_entry(key); }
  std::string key = "/decks/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(Tools, OutputLinesReachTheLogAsTheToolWroteThem) {
  const std::string wide_cut(kMaxLogLineBytes - 1, 'x');
  const std::string script =
      "printf 'a\\r\\n\\r\\n   \\n'; "        // "a", then a carriage return alone and blanks: skipped
      "printf '\\033[32mgreen\\033[0m\\n'; "  // colour escapes removed
      "printf '10%%\\r50%%\\r100%%\\r\\n'; "  // progress: one line, inner returns kept
      "printf '\\t\\342\\200\\203 \\n'; "     // tab and em space only: skipped
      "printf '  keep  me \\n'; "             // leading and trailing blanks kept
      "printf 'bad \\377 byte\\n'; "          // ill-formed UTF-8 replaced
      "printf '%s\\303\\251after\\n' " +
      wide_cut +
      "; "           // longer than the cap, cut before the é
      "printf 'b'";  // a last line without a line feed
  ToolCommand tool = sh(script);
  EXPECT_EQ(run_tool_to_end(key, tool, "/"), std::nullopt);
  await_line(key, "b");
  Strings log = log_of(key);
  ASSERT_FALSE(log.empty());
  // The command line, with its 4 KiB of "x" and its backslashes, is cut too.
  const std::string command = "$ " + describe_command(tool);
  const std::string shown = log.front().substr(0, log.front().size() - std::string("…").size());
  EXPECT_TRUE(log.front().ends_with("…") && command.starts_with(shown) && shown.size() > 100) << log.front();
  log.erase(log.begin());
  EXPECT_EQ(log, (Strings{"a", "green", "10%\r50%\r100%", "  keep  me ", "bad \uFFFD byte", wide_cut + "…", "b"}));
}

// A whole-log poll of 2,000 long lines stays within the 8 MiB stated for
// it however its lines are written out in the answer's JSON (a control
// character takes 6 bytes there, a quote or a backslash 2, an ill-formed
// byte the 3 of U+FFFD), each line cut as near its 4 KiB as whole
// characters allow; a line of UTF-8 continuation bytes alone is kept.
TEST_F(Tools, AWholeLogPollStaysWithinItsBound) {
  constexpr size_t kStatedBound = 8 * 1024 * 1024;
  const std::string ellipsis = "\u2026";
  auto repeat = [](const std::string& unit, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string line;  // as the tool prints it, without its line feed
  };
  const Case cases[] = {
      {"ASCII", std::string(5000, 'x')},
      {"0x01 controls", std::string(5000, '\x01')},
      {"quotes", std::string(5000, '"')},
      {"backslashes and tabs", repeat("\\\t", 5000)},
      {"ill-formed bytes", std::string(5000, '\xff')},
      {"continuation bytes alone", std::string(5000, '\x80')},
      {"accents, controls and quotes", repeat("\u00e9\x02\"", 5000)},
  };
  TempDir dir("vr-long-log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_entry(key);
    std::string printed;
    for (size_t i = 0; i < MAX_LOG_LINES; ++i) printed += c.line + "\n";
    const ToolCommand cat{"/bin/cat", {dir.file("printed", printed)}, "/usr/bin:/bin", std::nullopt};
    EXPECT_EQ(run_tool_to_end(key, cat, "/"), std::nullopt);
    // "$ cat …" and the 2,000 lines.
    EXPECT_TRUE(wait_until([&] { return local_logs(key, 0).next == MAX_LOG_LINES + 1; }, 10))
        << "lines logged: " << local_logs(key, 0).next;

    const std::string answer = CommandAnswer::value(log_page_json(local_logs(key, 0))).content();
    EXPECT_LE(answer.size(), kStatedBound) << "bytes in one poll";
    const auto page = nlohmann::json::parse(answer);
    EXPECT_EQ(page["lines"].size(), MAX_LOG_LINES);
    // Each line ends in "…", and the JSON form of the text before it is within
    // the cut, short of it by less than the widest character (6 bytes).
    size_t uncut = 0, longer = 0, shorter = 0, widest = 0;
    for (const auto& line : page["lines"]) {
      const std::string text = line.get<std::string>();
      if (!text.ends_with(ellipsis)) {
        ++uncut;
        continue;
      }
      const size_t written = line.dump(-1, ' ', false).size() - 2 - ellipsis.size();
      widest = std::max(widest, written);
      if (written > kMaxLogLineBytes) ++longer;
      if (written + 6 <= kMaxLogLineBytes) ++shorter;
    }
    EXPECT_EQ(uncut, 0u) << "lines without the ellipsis";
    EXPECT_EQ(longer, 0u) << "lines longer than the cut in the answer, up to " << widest << " bytes";
    EXPECT_EQ(shorter, 0u) << "lines cut shorter than they could be";
  }
}

TEST_F(Tools, StandardErrorReachesTheLogToo) {
  EXPECT_EQ(run_tool_to_end(key, sh("echo out; echo err >&2"), "/"), std::nullopt);
  await_line(key, "out");
  await_line(key, "err");
  EXPECT_EQ(log_of(key).size(), 3u);
}

TEST_F(Tools, FailuresAreWhollySentences) {
  TempDir dir("vr-tools");
  struct Case {
    ToolCommand tool;
    std::string folder;
    std::string failure;
    std::string logged;  // a line of the log besides "$ …", when there is one
  };
  const Case cases[] = {
      {sh("echo going; exit 3"), "/", "sh -c echo going; exit 3 failed (exit status: 3) — see the log.", "going"},
      {sh("kill -KILL $$"), "/", "sh -c kill -KILL $$ failed (exit status: 137) — see the log.", ""},
      {ToolCommand{"/nonexistent/deck-tool", {}, "/usr/bin:/bin", std::nullopt}, "/",
       "deck-tool  failed (exit status: 127) — see the log.", ""},
      {sh("true"), dir / "missing", "Couldn't start sh -c true: No such file or directory (os error 2)", ""},
      {sh("true"), dir.file("a-file"), "Couldn't start sh -c true: Not a directory (os error 20)", ""},
  };
  for (const Case& c : cases) {
    forget_entry(key);
    EXPECT_EQ(run_tool_to_end(key, c.tool, c.folder), c.failure);
    Strings lines = log_of(key);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "$ " + describe_command(c.tool));
    if (!c.logged.empty()) await_line(key, c.logged);
  }
  // The shell's own complaint about a missing program is in the log.
  forget_entry(key);
  run_tool_to_end(key, ToolCommand{"/nonexistent/deck-tool", {}, "/usr/bin:/bin", std::nullopt}, "/");
  ASSERT_TRUE(wait_until([&] { return log_of(key).size() >= 2; }, 10));
  EXPECT_NE(log_of(key)[1].find("/nonexistent/deck-tool"), std::string::npos) << log_of(key)[1];
}

TEST_F(Tools, TheToolsEnvironmentFolderAndDescriptors) {
  TempDir dir("vr-env");
  // A descriptor of ours that is not close-on-exec must not reach the tool.
  const std::string stray_file = dir.file("stray");
  const int opened = ::open(stray_file.c_str(), O_RDONLY);
  const int stray = ::fcntl(opened, F_DUPFD, 40);  // clear of the runner's descriptor 3
  ::close(opened);
  ASSERT_GE(stray, 40);
  setenv("PORT", "999", 1);
  const std::string script =
      "echo \"PORT=${PORT-unset}\"; echo \"PATH=$PATH\"; "
      "echo \"$BROWSER $NO_COLOR $FORCE_COLOR $npm_config_yes $npm_config_fund $npm_config_audit\"; "
      "echo \"pwd=$(pwd)\"; if read -r line; then echo stdin-data; else echo stdin-empty; fi; "
      "for f in /proc/$$/fd/*; do if [ \"$f\" -ef " +
      stray_file + " ]; then echo leaked; fi; done; echo checked";
  struct Case {
    std::optional<uint16_t> port;
    std::string port_line;
  };
  for (const Case& c : {Case{5173, "PORT=5173"}, Case{std::nullopt, "PORT=999"}}) {
    forget_entry(key);
    ToolCommand tool = sh(script, c.port);
    tool.path = "/usr/bin:/bin:/usr/sbin";
    EXPECT_EQ(run_tool_to_end(key, tool, dir.path()), std::nullopt);
    await_line(key, "none 1 0 true false false");
    await_line(key, c.port_line);
    await_line(key, "PATH=/usr/bin:/bin:/usr/sbin");
    await_line(key, "pwd=" + dir.path());
    await_line(key, "stdin-empty");
    await_line(key, "checked");
    const Strings lines = log_of(key);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "leaked"), 0);
  }
  unsetenv("PORT");
  ::close(stray);
}

TEST_F(Tools, StoppingAGroupGivesItsToolUpToThreeSeconds) {
  struct Case {
    std::string name;
    std::string script;
    size_t members, sleeps;  // started before the stop
    double at_least, below;  // seconds the stop takes
    std::string line_after;  // logged by the tool once it was asked to end
  };
  const Case cases[] = {
      // Runner, watcher, the tool's shell and two sleeps: all go at once.
      {"a quick tool", "/bin/sleep 300 & /bin/sleep 300 & echo up; wait", 5, 2, 0, 2.9, ""},
      // Half a second of clean-up after SIGTERM, not cut short by SIGKILL.
      {"a tool that cleans up", "trap '/bin/sleep 0.5; echo cleaned up; exit 0' TERM; echo up; /bin/sleep 300 & wait",
       4, 1, 0, 2.9, "cleaned up"},
      {"a tool that ignores SIGTERM", "trap '' TERM; /bin/sleep 300 & echo up; wait", 4, 1, 2.9, 10, ""},
  };
  for (const Case& c : cases) {
    forget_entry(key);
    ReraProcess p = spawn(key, sh(c.script));
    const pid_t group = p.pid();
    await_line(key, "up");
    ASSERT_TRUE(await_running(group, c.members, "sleep", c.sleeps)) << c.name;
    EXPECT_GE(live_members(group).size(), 4u) << c.name;
    const auto start = Clock::now();
    stop_process_group(std::move(p));
    const double took = seconds_since(start);
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    if (!c.line_after.empty()) await_line(key, c.line_after);
    EXPECT_TRUE(group_gone(group)) << c.name;
  }
}

TEST_F(Tools, NoProcessOfTheRunnerOutlivesTheTool) {
  // Our end of the runner's pipe stays open, as during a tool run to its
  // end: once the tool and its runner are gone, nothing of the group is left.
  ReraProcess p = spawn(key, sh("echo done"));
  const pid_t group = p.pid();
  ASSERT_EQ(p.wait(), 0);
  EXPECT_EQ(wait_status_text(*p.status()), "exit status: 0");
  EXPECT_TRUE(group_gone(group)) << live_members(group).size() << " left";
  await_line(key, "done");
}

// Everything a tool's group writes to the runner's standard output and error,
// read to the end: the tool's own output, and nothing of the runner's.
TEST(Runner, WritesNothingOfItsOwn) {
  struct Case {
    std::string name;
    std::string script;
    bool stopped;        // ended by a stop once it printed its line
    std::string output;  // standard output, then standard error
  };
  const Case cases[] = {
      {"an exit status", "echo out; echo err >&2; exit 3", false, "out\nerr\n"},
      // The shell reports a job ended by a signal ("Terminated", "Killed").
      {"its own SIGTERM", "echo going >&2; kill -TERM $$", false, "going\n"},
      {"its own SIGKILL", "kill -KILL $$", false, ""},
      {"a stop", "echo up >&2; exec /bin/sleep 300", true, "up\n"},
  };
  for (const Case& c : cases) {
    auto started = GroupLeader::start(GroupStart{
        "/bin/sh",
        {"/bin/sh", "-c", std::string(runner_wrapper_script), "vessa-deck-runner", "/bin/sh", "-c", c.script},
        "/",
        {},
        {}});
    ASSERT_TRUE(std::holds_alternative<GroupLeader>(started)) << c.name;
    GroupLeader runner = std::move(std::get<GroupLeader>(started));
    OwnedFd out = runner.take_stdout(), err = runner.take_stderr();
    auto read_some = [](const OwnedFd& fd, std::string& into) {
      char buffer[4096];
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) into.append(buffer, static_cast<size_t>(n));
      return n > 0;
    };
    std::string errors;
    if (c.stopped) {
      while (errors.find('\n') == std::string::npos && read_some(err, errors)) {
      }
      stop_process_group(std::move(runner));
    }
    // Both pipes end once every writer of the group is gone.
    std::string output;
    while (read_some(out, output)) {
    }
    while (read_some(err, errors)) {
    }
    EXPECT_EQ(output + errors, c.output) << c.name;
  }
}

// What a tool's top process leaves in its group when it ends is ended too:
// SIGTERM at once, SIGKILL 3 seconds later. The tool's own status still
// comes through.
TEST_F(Tools, WhatAToolLeavesBehindEndsWithIt) {
  struct Case {
    std::string name;
    std::string background;  // started in the background by the tool
    double at_least, below;  // seconds until it is gone
  };
  const Case cases[] = {
      {"a server", "/bin/sleep 300 &", 0, 2.9},
      // Ignoring SIGTERM from its start on.
      {"one that ignores SIGTERM", "trap '' TERM; /bin/sleep 300 & trap - TERM;", 2.9, 10},
  };
  for (const Case& c : cases) {
    forget_entry(key);
    // Logs the background process and the group, and ends with status 3.
    const ToolCommand tool = sh(c.background + " read -r _ _ _ _ group _ </proc/$$/stat; echo \"$! $group\"; exit 3");
    const auto start = Clock::now();
    EXPECT_EQ(run_tool_to_end(key, tool, "/"), describe_command(tool) + " failed (exit status: 3) — see the log.")
        << c.name;
    ASSERT_TRUE(wait_until([&] { return log_of(key).size() >= 2; }, 10)) << c.name;
    std::istringstream ids(log_of(key)[1]);
    pid_t left = 0, group = 0;
    ASSERT_TRUE(ids >> left >> group) << log_of(key)[1];
    EXPECT_TRUE(wait_until([&] { return !testing::alive(left); }, 10)) << c.name;
    const double took = seconds_since(start);
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    EXPECT_TRUE(group_gone(group)) << c.name << ": " << live_members(group).size() << " left";
    for (pid_t pid : live_members(group)) ::kill(pid, SIGKILL);  // whatever a failure left
  }
}

TEST_F(Tools, NothingIsLookedUpOnAnEmptyOrPlantedPath) {
  TempDir dir("vr-planted");
  const std::string marker = dir / "planted-ran";
  for (const char* name : {"cat", "kill", "read", "wait", "trap", "exit", "sh", "sleep", "true", ":"}) {
    const std::string file = dir.file(name, "#!/bin/sh\necho " + std::string(name) + " >> " + marker + "\n");
    ::chmod(file.c_str(), 0755);
  }
  for (const std::string path : {"", ":", "::/nowhere"}) {
    forget_entry(key);
    ToolCommand tool{"/bin/echo", {"hello"}, path, std::nullopt};
    EXPECT_EQ(run_tool_to_end(key, tool, dir.path()), std::nullopt) << "PATH=" << path;
    await_line(key, "hello");
    // Released early: the watcher ends the group with built-ins alone.
    ReraProcess p = spawn(key, ToolCommand{"/bin/sleep", {"300"}, path, std::nullopt}, dir.path());
    const pid_t group = p.pid();
    ASSERT_TRUE(await_running(group, 3, "sleep", 1)) << "PATH=" << path;
    { ReraProcess released = std::move(p); }
    EXPECT_TRUE(group_gone(group)) << "PATH=" << path;
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a planted program ran";
}

TEST_F(Tools, AToolStartedLaterDoesNotKeepAnEarlierOneAlive) {
  ReraProcess first = spawn(key, sh("echo first; exec /bin/sleep 300"));
  ReraProcess second = spawn(key, sh("echo second; exec /bin/sleep 300"));
  const pid_t first_group = first.pid();
  const pid_t second_group = second.pid();
  await_line(key, "first");
  await_line(key, "second");
  { ReraProcess released = std::move(first); }
  EXPECT_TRUE(group_gone(first_group));
  EXPECT_FALSE(live_members(second_group).empty());
  stop_process_group(std::move(second));
  EXPECT_TRUE(group_gone(second_group));
}

TEST(ToolGroups, EndWhenTheProcessThatStartedThemIsKilled) {
  struct Tool {
    std::string script;
    size_t members, sleeps;  // all started before the spawner is killed
  };
  const std::vector<Tool> tools = {
      {"exec /bin/sleep 300", 3, 1},
      {"/bin/sleep 300 & /bin/sleep 300 & wait", 5, 2},
      // Its shell takes SIGTERM between commands: a sleep it had not started
      // yet would be started after the group was told to end, and left.
      {"trap 'exit 0' TERM; /bin/sleep 300 & wait", 4, 1},
      // It ignores SIGTERM: SIGKILL ends it 3 seconds later.
      {"trap '' TERM; /bin/sleep 300 & wait", 4, 1},
  };
  std::vector<std::string> argv = {VR_TOOL_SPAWNER};
  for (const Tool& tool : tools) argv.push_back(tool.script);
  testing::Child spawner(argv);
  ASSERT_TRUE(spawner.started());
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string out = spawner.out();
        return std::count(out.begin(), out.end(), '\n') == static_cast<long>(tools.size());
      },
      10))
      << spawner.err();
  std::vector<pid_t> groups;
  std::istringstream lines(spawner.out());
  for (long pid; lines >> pid;) groups.push_back(static_cast<pid_t>(pid));
  ASSERT_EQ(groups.size(), tools.size());
  // Whatever happens below, nothing of the groups outlives the test.
  struct EndGroups {
    const std::vector<pid_t>& groups;
    ~EndGroups() {
      for (pid_t g : groups)
        if (!live_members(g).empty()) ::kill(-g, SIGKILL);
    }
  } end_groups{groups};
  for (size_t i = 0; i < tools.size(); ++i)
    ASSERT_TRUE(await_running(groups[i], tools[i].members, "sleep", tools[i].sleeps)) << tools[i].script;

  const auto start = Clock::now();
  ::kill(spawner.pid(), SIGKILL);
  for (pid_t g : groups) EXPECT_TRUE(group_gone(g, 10)) << "group " << g;
  const double took = seconds_since(start);
  std::printf("[ figures  ] every group gone %.3f s after SIGKILL\n", took);
  EXPECT_LT(took, 5.0);
}

class DeckStops : public Tools {
 protected:
  void SetUp() override {
    main = app.open_window("main", "app://localhost/index.html");
    app_hooks().request_tray_rebuild = [this](App&) { ++rebuilds; };
  }
  void TearDown() override {
    app_hooks().request_tray_rebuild = nullptr;
    forget_entry(key);
    forget_entry(other);
  }
  testing::FakeApp app;
  std::shared_ptr<testing::FakeWindow> main;
  int rebuilds = 0;
  std::string other = key + "-other";
};

TEST_F(DeckStops, StoppingAFolderEndsItsServerAndItsWindows) {
  struct Case {
    std::string share_url;
    std::string rera_url;
    bool share_closed;
    bool rera_closed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:47101/deck/", "http://127.0.0.1:47102/", true, false},
      // The host is not compared, only the explicit port.
      {"https://example.org:8443/", "http://localhost:47101/#3", false, true},
  };
  for (const Case& c : cases) {
    forget_entry(key);
    set_rera_child(key, spawn(key, sh("echo serving; exec /bin/sleep 300")));
    const pid_t group = rera_runtimes().with([&](ReraRuntimes& m) { return m.at(key).process->pid(); });
    set_rera_port(key, 47101);
    set_rera_status(app, key, FolderPhase::Running);
    trust_loopback_port(47101);
    trust_loopback_port(47102);
    auto share = app.open_window("share", c.share_url);
    auto rera = app.open_window("rera", c.rera_url);
    await_line(key, "serving");
    main->log.clear();

    stop_local_rera(app, key);
    EXPECT_TRUE(group_gone(group));
    EXPECT_EQ(std::count(share->log.begin(), share->log.end(), "close"), c.share_closed ? 1 : 0) << c.share_url;
    EXPECT_EQ(std::count(rera->log.begin(), rera->log.end(), "close"), c.rera_closed ? 1 : 0) << c.rera_url;
    EXPECT_FALSE(is_trusted_loopback(*Url::parse("http://127.0.0.1:47101/")));
    EXPECT_TRUE(is_trusted_loopback(*Url::parse("http://127.0.0.1:47102/")));
    rera_runtimes().with([&](ReraRuntimes& m) {
      const ReraRuntime& rt = m.at(key);
      EXPECT_EQ(rt.phase, FolderPhase::Stopped);
      EXPECT_FALSE(rt.process.has_value());
      EXPECT_FALSE(rt.port.has_value());
      EXPECT_EQ(rt.log.back(), "■ Stopped.");
    });
    EXPECT_EQ(main->log, Strings{"eval window.__reraShell&&window.__reraShell._emit(\"local\",{\"path\":\"" + key +
                                 "\",\"phase\":\"stopped\"})"});
    untrust_loopback_port(47102);
    app.open.erase("share");
    app.open.erase("rera");
  }
}

TEST_F(DeckStops, StoppingAFolderWithNothingRunning) {
  stop_local_rera(app, key);
  EXPECT_EQ(log_of(key), Strings{"■ Stopped."});
  EXPECT_EQ(main->log.size(), 1u);
  EXPECT_EQ(rebuilds, 1);
}

TEST_F(DeckStops, AllDecksStopTogetherWithinOneGrace) {
  // Two servers that ignore SIGTERM: one after the other would take 6 s.
  set_rera_child(key, spawn(key, sh("trap '' TERM; echo one; /bin/sleep 300 & wait")));
  set_rera_child(other, spawn(other, sh("trap '' TERM; echo two; /bin/sleep 300 & wait")));
  std::vector<pid_t> groups;
  for (const auto& k : {key, other}) {
    groups.push_back(rera_runtimes().with([&](ReraRuntimes& m) { return m.at(k).process->pid(); }));
    set_rera_port(k, 47201);
    set_rera_status(app, k, FolderPhase::Running);
  }
  await_line(key, "one");
  await_line(other, "two");
  const int events = static_cast<int>(main->log.size());

  const auto start = Clock::now();
  stop_all_local_decks();
  const double took = seconds_since(start);
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 5.5);
  for (pid_t g : groups) EXPECT_TRUE(group_gone(g));
  // Phases and ports stay; no event.
  for (const auto& k : {key, other}) {
    rera_runtimes().with([&](ReraRuntimes& m) {
      EXPECT_EQ(m.at(k).phase, FolderPhase::Running);
      EXPECT_EQ(m.at(k).port, 47201);
      EXPECT_FALSE(m.at(k).process.has_value());
    });
  }
  EXPECT_EQ(static_cast<int>(main->log.size()), events);
}

// Offers 0.4.0 with `package` as its verified download.
struct OfferedUpdate : UpdateSource {
  explicit OfferedUpdate(std::string package) : package(std::move(package)) {}
  UpdateCheckResult check() const override {
    Release release;
    release.version = "0.4.0";
    release.url = "https://cdn.example/update";
    release.raw = nlohmann::json::object();
    return release;
  }
  DownloadResult download(const Release&, const DownloadProgress&) const override { return package; }
  std::string package;
};

// An install that fails once the decks were stopped for it (the password
// question of pkexec dismissed, a read-only folder) leaves each folder as a
// stop leaves it: listed "stopped" with "■ Stopped." in its log and its port
// no longer trusted, not "running" at an address where nothing answers.
TEST_F(DeckStops, AnInstallThatFailsAfterTheDecksStoppedMarksThemStopped) {
  TempDir dir("update");
  // An installation this package may replace, so only the install fails.
  const testing::ScopedEnv appimage("APPIMAGE", dir.file("Vessa_Rera.AppImage", "old image"));
  const std::string package = runnable_appimage();

  std::vector<pid_t> groups;
  const uint16_t ports[] = {47211, 47212};
  for (size_t i = 0; i < 2; ++i) {
    const std::string& k = i == 0 ? key : other;
    set_rera_child(k, spawn(k, sh("echo up; exec /bin/sleep 300")));
    groups.push_back(rera_runtimes().with([&](ReraRuntimes& m) { return m.at(k).process->pid(); }));
    set_rera_port(k, ports[i]);
    set_rera_status(app, k, FolderPhase::Running);
    trust_loopback_port(ports[i]);
    await_line(k, "up");
  }
  main->log.clear();

  UpdateEnvironment env = system_update_environment();
  env.build_updater = [&]() -> std::variant<std::unique_ptr<UpdateSource>, std::string> {
    return std::make_unique<OfferedUpdate>(package);
  };
  const std::string failure = "couldn't write beside the AppImage: Read-only file system (os error 30)";
  // Only the install fails: the package's try (PackageStart's tests) passes.
  env.try_package = [](App&, const DownloadedUpdate&) { return std::optional<std::string>(); };
  env.install = [&](const DownloadedUpdate&) { return InstallOutcome(failure); };
  Updates updates(std::move(env));
  ASSERT_EQ(update_state_name(updates.check_for_update(app, false).state), "ready");
  EXPECT_EQ(updates.install_update_now(app), "The update didn't install: " + failure);
  EXPECT_TRUE(app.exits.empty()) << "no restart";

  for (size_t i = 0; i < 2; ++i) {
    const std::string& k = i == 0 ? key : other;
    EXPECT_TRUE(group_gone(groups[i])) << k;
    rera_runtimes().with([&](ReraRuntimes& m) {
      const ReraRuntime& rt = m.at(k);
      EXPECT_EQ(std::string(phase_text(rt.phase)), "stopped") << k;
      EXPECT_FALSE(rt.port.has_value()) << k;
      ASSERT_FALSE(rt.log.empty());
      EXPECT_EQ(rt.log.back(), "■ Stopped.") << k;
    });
    EXPECT_FALSE(is_trusted_loopback(*Url::parse("http://127.0.0.1:" + std::to_string(ports[i]) + "/"))) << k;
    const std::string event =
        "eval window.__reraShell&&window.__reraShell._emit(\"local\",{\"path\":\"" + k + "\",\"phase\":\"stopped\"})";
    EXPECT_EQ(std::count(main->log.begin(), main->log.end(), event), 1) << k;
  }
  for (uint16_t port : ports) untrust_loopback_port(port);
}

TEST_F(DeckStops, TheExitEventStopsEveryDeck) {
  set_rera_child(key, spawn(key, sh("echo up; exec /bin/sleep 300")));
  const pid_t group = rera_runtimes().with([&](ReraRuntimes& m) { return m.at(key).process->pid(); });
  await_line(key, "up");
  handle_run_event(app, RunEvent::Ready);
  EXPECT_TRUE(rera_child_running(key));
  handle_run_event(app, RunEvent::Exit);
  EXPECT_TRUE(group_gone(group));
  EXPECT_FALSE(rera_runtimes().with([&](ReraRuntimes& m) { return m.at(key).process.has_value(); }));
}

TEST_F(Tools, WhetherTheDevServerStillRuns) {
  EXPECT_FALSE(rera_child_running(key));
  set_rera_child(key, spawn(key, sh("echo up; exec /bin/sleep 300")));
  await_line(key, "up");
  EXPECT_TRUE(rera_child_running(key));
  set_rera_child(key, spawn(key, sh("exit 0")));
  EXPECT_TRUE(wait_until([&] { return !rera_child_running(key); }, 10));
  // The ended runner stays recorded until it is taken out.
  EXPECT_TRUE(rera_runtimes().with([&](ReraRuntimes& m) { return m.at(key).process.has_value(); }));
  stop_rera_child(key);
}

TEST(FreePort, IsFreeOnLoopback) {
  auto port = pick_free_port();
  ASSERT_TRUE(port.has_value());
  EXPECT_GT(*port, 0);
  OwnedFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*port);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

}  // namespace
}  // namespace vr
