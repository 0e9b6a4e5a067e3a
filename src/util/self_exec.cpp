/*
 * Replaces the running process with a fresh start of the application, keeping the same process id.
 * restart_program() picks the file, and exec_restart() flags the descriptors and executes it with
 * an environment mark that the new image can read or take. The startup path is cached, so it has
 * to be asked for before the file on disk can be replaced.
 */
#include "util/self_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace vr {
namespace {

constexpr const char* kRestartMark = "VR_RESTARTED";

std::optional<std::string> real_path(const char* path) {
  char buffer[PATH_MAX];
  if (!::realpath(path, buffer)) return std::nullopt;
  return std::string(buffer);
}

void mark_all_close_on_exec() {
  // The descriptors are flagged, not closed, so they remain open if the exec then fails.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each open descriptor in turn.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // "." and ".." turn into 0 with atoi and are skipped with the standard streams. The listing's
    // own descriptor is left to closedir.
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

const std::optional<std::string>& startup_program_path() {
  // The static is initialised once, so later calls repeat the first answer, even if that was
  // nullopt.
  static const std::optional<std::string> path = real_path("/proc/self/exe");
  return path;
}

std::optional<std::string> restart_program() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    auto path = real_path(appimage);
    struct stat st {};
    if (path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return startup_program_path();
}

int exec_restart(const std::string& program, char* const* argv) {
  // Our environment with the mark added; ours is left as it is, since other
  // threads may still read it.
  std::vector<std::string> entries;
  std::string mark = std::string(kRestartMark) + "=";
  // A mark inherited from an earlier restart is dropped, so the new environment holds exactly one.
  // Comparing with the '=' included spares variables whose names merely begin alike.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, mark.c_str(), mark.size()) != 0) entries.emplace_back(*e);
  entries.push_back(mark + "1");
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  mark_all_close_on_exec();
  ::execve(program.c_str(), argv, envp.data());
  return errno;
}

bool take_restart_mark() {
  bool marked = has_restart_mark();
  ::unsetenv(kRestartMark);
  return marked;
}

bool has_restart_mark() { return std::getenv(kRestartMark) != nullptr; }

}  // namespace vr
