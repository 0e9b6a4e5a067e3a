// Starts deck tools the way the application does, prints each runner's
// process id (which is also its group's id) on a line, and waits to be
// killed. Arguments: shell command lines, one tool each.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "local/tool_commands.h"
#include "local/tools.h"

int main(int argc, char** argv) {
  std::vector<vr::ReraProcess> running;
  for (int i = 1; i < argc; ++i) {
    vr::ToolCommand tool{"/bin/sh", {"-c", argv[i]}, "/usr/bin:/bin", std::nullopt};
    auto started = vr::spawn_tool("spawner", tool, "/");
    if (auto* failure = std::get_if<std::string>(&started)) {
      std::fprintf(stderr, "%s\n", failure->c_str());
      return 1;
    }
    running.push_back(std::move(std::get<vr::ReraProcess>(started)));
    std::printf("%d\n", static_cast<int>(running.back().pid()));
  }
  std::fflush(stdout);
  while (true) pause();
}
