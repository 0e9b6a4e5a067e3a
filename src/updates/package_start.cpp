#include "updates/package_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <variant>

#include "updates/versions.h"
#include "util/file.h"
#include "util/paths.h"
#include "util/process_group.h"

namespace vr {
namespace {

using Clock = std::chrono::steady_clock;

// The most of the version file that is read, and of a version told.
constexpr size_t kMaxVersionFileBytes = 256;
constexpr size_t kMaxVersionChars = 64;

// The folder of the try goes when the try ends, however it ends.
struct RemovedAfterwards {
  std::string folder;
  ~RemovedAfterwards() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (std::chrono::milliseconds(std::chrono::seconds(seconds)) != limit)
    return std::to_string(limit.count()) + " milliseconds";
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Starts the package. A file just written can be busy for a moment: a
// child that another thread was starting meanwhile may still hold a copy of
// our descriptor until its own exec.
std::variant<GroupLeader, int> start_package(const GroupStart& how) {
  for (int attempt = 0;; ++attempt) {
    auto started = GroupLeader::start(how);
    if (auto* err = std::get_if<int>(&started); err && *err == ETXTBSY && attempt < 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return started;
  }
}

// Waits until the leader has ended or the deadline has passed, reading and
// dropping what it writes so that it never waits on a full pipe. True when
// it ended.
bool await_end(GroupLeader& leader, Clock::time_point deadline) {
  OwnedFd outputs[2] = {leader.take_stdout(), leader.take_stderr()};
#ifdef SYS_pidfd_open
  // Readable once the process has ended; without it, a look every 50 ms.
  OwnedFd ended(static_cast<int>(::syscall(SYS_pidfd_open, leader.pid(), 0)));
#else
  OwnedFd ended;
#endif
  char dropped[16384];
  for (;;) {
    if (leader.has_exited().value_or(true)) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!ended) wait = std::min(wait, std::chrono::milliseconds(50));
    pollfd fds[3] = {{outputs[0].get(), POLLIN, 0}, {outputs[1].get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
    if (::poll(fds, 3, static_cast<int>(wait.count())) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (!outputs[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(outputs[i].get(), dropped, sizeof dropped);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) outputs[i].reset();
    }
  }
}

// The first line of the version file when it is a plain version text.
std::optional<std::string> told_version(const std::string& file) {
  auto read = read_regular_file_bytes(file, kMaxVersionFileBytes);
  auto* bytes = std::get_if<FileBytes>(&read);
  if (!bytes) return std::nullopt;
  std::string_view text = bytes->view();
  text = text.substr(0, text.find('\n'));
  if (text.empty() || text.size() > kMaxVersionChars) return std::nullopt;
  for (char c : text)
    if (c <= ' ' || c > '~') return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<int> answer_version_probe(std::string_view version) {
  const char* file = std::getenv(kVersionFileVariable);
  if (!file) return std::nullopt;
  const std::string line = std::string(version.substr(0, kMaxVersionChars)) + "\n";
  OwnedFd fd(::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || write_all(fd.get(), line) != 0) return 1;
  return ::close(fd.release()) == 0 ? 0 : 1;
}

std::string package_does_not_start(std::string_view why) {
  return "the package doesn't start here: " + std::string(why);
}

std::optional<std::string> package_start_failure(std::string_view package, std::string_view version,
                                                 const PackageStartSettings& settings) {
  // A folder left by a try that was cut short goes first.
  RemovedAfterwards remove{settings.folder};
  std::error_code ignored;
  std::filesystem::remove_all(settings.folder, ignored);
  if (::mkdir(settings.folder.c_str(), 0700) != 0)
    return "couldn't make a folder to try the package: " + os_error_text(errno);
  const std::string program = path_join(settings.folder, "package.AppImage");
  const std::string version_file = path_join(settings.folder, "version");
  {
    OwnedFd fd(::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
    int err = fd ? write_all(fd.get(), package) : errno;
    if (err == 0 && ::close(fd.release()) != 0) err = errno;
    if (err != 0) return "couldn't write the package to try it: " + os_error_text(err);
  }

  GroupStart how;
  how.program = program;
  how.argv = {program};
  how.cwd = settings.folder;
  how.env = {{kVersionFileVariable, version_file}};
  how.unset = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"};
  auto started = start_package(how);
  if (auto* err = std::get_if<int>(&started)) return package_does_not_start(os_error_text(*err));
  GroupLeader& leader = std::get<GroupLeader>(started);

  const bool ended = await_end(leader, Clock::now() + settings.time_limit);
  // Whatever it started goes with it; the leader is reaped only afterwards,
  // so its group id cannot have been handed on.
  leader.signal_group(SIGKILL);
  leader.wait();
  if (!ended) return package_does_not_start("it didn't end within " + seconds_text(settings.time_limit));
  const int status = leader.status().value_or(-1);
  if (!wait_status_success(status)) return package_does_not_start("it ended with " + wait_status_text(status));
  auto told = told_version(version_file);
  if (!told) return package_does_not_start("it told no version");
  if (version_differs(*told, version))
    return package_does_not_start("it is version " + *told + ", not " + std::string(version));
  return std::nullopt;
}

}  // namespace vr
