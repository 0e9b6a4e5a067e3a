// Started by the restart test from a copy of itself. It notes its own path
// as a starting program does, is then "updated" (a new image renamed over
// its file, as a package manager does), keeps a file open without
// close-on-exec, and restarts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "util/self_exec.h"

int main(int, char** argv) {
  vr::startup_program_path();
  if (const char* replacement = std::getenv("VR_TEST_REPLACEMENT"))
    if (std::rename(replacement, vr::startup_program_path()->c_str()) != 0) return 2;
  if (const char* kept = std::getenv("VR_TEST_KEPT_OPEN"))
    if (::open(kept, O_RDONLY) < 0) return 3;  // deliberately without O_CLOEXEC
  auto program = vr::restart_program();
  if (!program) return 4;
  int err = vr::exec_restart(*program, argv);
  std::fprintf(stderr, "exec failed: %d\n", err);
  return 5;
}
