#pragma once
// Starting a program as the leader of a process group of its own, with its
// three standard streams as pipes to us, and stopping that group again.
//
// A process id is never reused under us: whether the leader has exited is
// asked without reaping it, and it is reaped only by wait(), which the owner
// calls after its last signal to the group. A leader released unreaped is
// reaped in the background.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vr {

// A file descriptor of ours, closed when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

struct GroupStart {
  std::string program;            // a path, used as it is (no PATH look-up)
  std::vector<std::string> argv;  // argv[0] first
  std::string cwd;
  // Set in the child's environment, replacing what we have; the rest of our
  // environment is passed on unchanged, but for the variables named in
  // `unset`.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset;
};

class GroupLeader {
 public:
  // Starts the program in a new process group whose id is its own process
  // id. The child has default signal dispositions, no blocked signals, and
  // no descriptor of ours but its three pipes. On failure: the errno.
  static std::variant<GroupLeader, int> start(const GroupStart& how);

  GroupLeader(GroupLeader&& other) noexcept;
  GroupLeader& operator=(GroupLeader&& other) noexcept;
  GroupLeader(const GroupLeader&) = delete;
  GroupLeader& operator=(const GroupLeader&) = delete;
  // Closes our end of its standard input; an unreaped leader is reaped by a
  // thread of its own once it ends.
  ~GroupLeader();

  pid_t pid() const { return pid_; }
  // Our ends of its standard output and standard error, once each.
  OwnedFd take_stdout() { return std::move(stdout_); }
  OwnedFd take_stderr() { return std::move(stderr_); }

  // Whether the leader has ended, asked without waiting and without reaping
  // it; nullopt when the system cannot say.
  std::optional<bool> has_exited() const;
  // Sends `signal` to every process of the group; failures are ignored.
  void signal_group(int signal) const;
  // Waits for the leader to end and reaps it (status() then has its wait
  // status). Returns 0, or the errno of a failed wait.
  int wait();
  // The wait status once reaped.
  std::optional<int> status() const { return status_; }

 private:
  GroupLeader() = default;
  void release();

  pid_t pid_ = -1;
  std::optional<int> status_;
  OwnedFd stdin_;
  OwnedFd stdout_;
  OwnedFd stderr_;
};

// A wait status as the system writes it: "exit status: 3", or
// "signal: 9 (SIGKILL)".
std::string wait_status_text(int status);
inline bool wait_status_success(int status) { return status == 0; }

}  // namespace vr
