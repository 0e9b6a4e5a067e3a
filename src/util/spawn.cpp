/*
 * Starts programs in two ways: detached, through a double fork, or in the foreground, through
 * posix_spawn and a wait. On the detached path the program is located and its arguments are built
 * before the first fork, then a close-on-exec pipe tells the caller whether the exec succeeded. An
 * error number in the pipe means failure, while end of file together with a clean exit of the
 * middle process means the program is running.
 */
#include "util/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vr {
namespace {

std::optional<std::string> find_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The `<=` lets a trailing ':' count as an empty entry, meaning the current folder. For "/a:"
  // the second round starts at 3, the size, and tries "./" plus the program.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) {
      struct stat st;
      // access() also grants X_OK on a folder that may be searched, so the candidate must be a
      // regular file too.
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> start_detached(const std::string& program, const std::vector<std::string>& args) {
  auto path = find_on_path(program);
  if (!path) return ENOENT;

  // Everything the children need is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv;
  std::string name = program;
  // The program sees the name as the caller gave it, not the path found for it.
  argv.push_back(name.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe (the child a
  // failed fork); a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;

  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(report[0]);
    close(report[1]);
    return err;
  }
  // The middle process exits at once and is reaped below, so the grandchild is orphaned and its
  // eventual reaping falls to init or a subreaper, not to us.
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild < 0) {
      int err = errno;
      ssize_t ignored = write(report[1], &err, sizeof err);
      (void)ignored;
      // _exit skips the exit handlers and stdio flushing that belong to the parent's copy of the
      // process.
      _exit(1);
    }
    if (grandchild != 0) _exit(0);
    // A session of its own detaches the program from our controlling terminal and process group.
    setsid();
    // No descriptor of ours beyond the standard streams and the report pipe,
    // which closes itself on exec.
    if (report[1] > 3) syscall(SYS_close_range, 3U, static_cast<unsigned>(report[1] - 1), 0);
    // The two ranges leave a gap for the pipe: with report[1] at 7, 3 to 6 and then 8 upwards are
    // closed.
    syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0U, 0);
    execv(path->c_str(), argv.data());
    int err = errno;
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  // Our copy of the write end has to go before the read, which would otherwise never see end of
  // file after a successful exec.
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  // A successful exec writes nothing, so n is 0 then and the middle process's status decides.
  if (n == static_cast<ssize_t>(sizeof err)) return err;
  // The child in between ended some other way before its report.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ECHILD;
  return std::nullopt;
}

std::optional<std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  if (auto error = start_detached(program, args)) return std::string(std::strerror(*error));
  return std::nullopt;
}

std::variant<WaitStatus, int> run_to_end(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> texts;
  texts.push_back(program);
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // No process group is set here, so the program stays in ours and a terminal's Ctrl-C reaches
  // both.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (failed != 0) return failed;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handled by us only interrupts the wait, which is then repeated; other errors are
    // returned although the program did start.
    if (errno != EINTR) return errno;
  }
  return WaitStatus{status};
}

}  // namespace vr
