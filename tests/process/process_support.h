#pragma once
// Waiting for conditions and looking at process groups and deck logs in
// tests of real child processes, and an update package that runs here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local/runtimes.h"
#include "support/proc_table.h"
#include "support/wait.h"

namespace vr::testing::process {

using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

inline double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using vr::testing::wait_until;

// Processes of the group that have not ended (zombies do not count).
using vr::testing::live_members;

// How many live processes of the group run the program of that short name
// (a forked shell counts only once it has replaced itself with the program).
inline size_t running_in(pid_t group, const std::string& name) {
  size_t n = 0;
  for (pid_t pid : live_members(group))
    if (auto stat = vr::testing::proc_stat(pid); stat && stat->name == name) ++n;
  return n;
}

// Waits until the group has `members` live processes, `count` of them
// running the program `name` (the runner and its watcher are two of them).
inline bool await_running(pid_t group, size_t members, const std::string& name, size_t count, double seconds = 10) {
  return wait_until([&] { return live_members(group).size() == members && running_in(group, name) == count; }, seconds);
}

inline bool group_gone(pid_t group, double seconds = 10) {
  return wait_until([&] { return live_members(group).empty(); }, seconds);
}

// An AppImage that runs here: a program of this build (its ELF header names
// this machine) with the type 2 mark, and `rest` where its files would be.
inline std::string runnable_appimage(const std::string& rest = "") {
  std::ifstream program(VR_RESTART_HELPER, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(program)), {});
  image.replace(8, 3, std::string("AI\x02", 3));
  return image + rest;
}

inline Strings log_of(const std::string& key) { return local_logs(key, 0).lines; }

inline void forget_entry(const std::string& key) {
  rera_runtimes().with([&](ReraRuntimes& map) { map.erase(key); });
}

// Waits until the tool has put its line in the log, so it runs.
inline void await_line(const std::string& key, const std::string& line) {
  ASSERT_TRUE(wait_until(
      [&] {
        auto lines = log_of(key);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      10))
      << "no line " << line;
}

}  // namespace vr::testing::process
