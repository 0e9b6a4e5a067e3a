/*
 * Starts a program with posix_spawn as the leader of its own process group, and keeps the parent's
 * pipe ends and the unreaped process id in one movable object. start() builds pipes, environment
 * and spawn settings, then hands the parent's ends to the new GroupLeader. From there the exit is
 * observed without reaping, the group is signalled through the leader's id, and wait() reaps. The
 * process id together with an empty status_ means a reap is still owed, and release() passes that
 * duty to a detached thread.
 */
#include "util/process_group.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace vr {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of programs that another thread starts meanwhile; the dup2
  // copies made in the child don't carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// Our environment with `set` replacing or adding variables and those in
// `unset` left out.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                           const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without '=' makes find return npos, so the whole entry counts as the name.
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : set) replaced = replaced || key == name;
    for (const auto& key : unset) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(entry);
  }
  // These come after the filtering, so a variable named in both lists ends up set.
  for (const auto& [key, value] : set) out.push_back(key + "=" + value);
  return out;
}

// The pointers borrow the strings' buffers: `texts` must outlive the result and stay unmodified.
// The closing null is the end marker that exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Spawn attributes and file actions, destroyed with the object.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::variant<GroupLeader, int> GroupLeader::start(const GroupStart& how) {
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  // The return value takes errno before the destructors close whichever pipes were made.
  if (!in || !out || !err) return errno;

  std::vector<std::string> env = child_environment(how.env, how.unset);
  std::vector<std::string> argv = how.argv;
  std::vector<char*> envp = pointers(env);
  std::vector<char*> args = pointers(argv);

  SpawnSetup setup;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means the child's own process id becomes the group id, which is what lets
  // signal_group() address the group as -pid_.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
  // This must follow the dup2 actions, since it closes the very descriptors they copy from.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The folder changes before the exec, so a relative program path is resolved from `cwd`.
  posix_spawn_file_actions_addchdir_np(&setup.actions, how.cwd.c_str());

  pid_t pid = -1;
  int failed = posix_spawn(&pid, how.program.c_str(), &setup.actions, &setup.attr, args.data(), envp.data());
  // posix_spawn returns its error number directly instead of setting errno.
  if (failed != 0) return failed;

  GroupLeader leader;
  leader.pid_ = pid;
  // Only our ends move out. The child's ends close as the local pipes go out of scope; if we kept
  // them, reading its output would never reach end of file.
  leader.stdin_ = std::move(in->write);
  leader.stdout_ = std::move(out->read);
  leader.stderr_ = std::move(err->read);
  return leader;
}

// The source is left with pid_ -1, so its destructor starts no second reaper for the same process.
GroupLeader::GroupLeader(GroupLeader&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

GroupLeader& GroupLeader::operator=(GroupLeader&& other) noexcept {
  if (this != &other) {
    // The leader held until now is let go first; overwriting pid_ directly would leave that
    // process unreaped.
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

GroupLeader::~GroupLeader() { release(); }

void GroupLeader::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !status_) {
    // Nobody signals this group any more: reaping it cannot hand its id to
    // a signal meant for it.
    try {
      // The thread takes the id by value because this object may be gone long before the leader
      // ends.
      std::thread([pid = pid_] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the ended leader stays a zombie until we end.
    }
  }
  pid_ = -1;
  status_.reset();
}

std::optional<bool> GroupLeader::has_exited() const {
  if (status_) return true;
  siginfo_t info{};
  // WNOWAIT leaves the ended leader as a zombie, which keeps its id reserved. With WNOHANG, a
  // leader still running gives success with si_pid 0, hence the zeroed `info`.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return std::nullopt;
  return info.si_pid != 0;
}

void GroupLeader::signal_group(int signal) const {
  // Without the check, a moved-from object's -1 would be negated to process 1.
  if (pid_ > 0) ::kill(-pid_, signal);
}

int GroupLeader::wait() {
  if (status_) return 0;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  // The stored status makes a repeated wait() return at once and tells release() that nothing is
  // left to reap.
  status_ = status;
  return 0;
}

// On Linux an exit code of 3 arrives as status 768 (3 << 8) and gives "exit status: 3".
// sigabbrev_np returns null for a signal it has no name for, and then the number stands alone.
std::string wait_status_text(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (name ? " (SIG" + std::string(name) + ")" : std::string());
  }
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  return "unrecognised wait status: " + std::to_string(status);
}

}  // namespace vr
