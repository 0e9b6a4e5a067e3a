#pragma once
// Waiting for conditions and looking at process groups and deck logs in
// tests of real child processes.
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
#include "support/wait.h"

namespace vr::testing::process {

using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

inline double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using vr::testing::wait_until;

// Processes of the group that have not ended (zombies do not count).
inline std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

inline bool group_gone(pid_t group, double seconds = 10) {
  return wait_until([&] { return live_members(group).empty(); }, seconds);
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
