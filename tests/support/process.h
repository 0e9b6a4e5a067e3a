#pragma once
// Starting the real executables from tests: environment, working folder,
// captured output and waiting with a time limit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

extern char** environ;

namespace vr::testing {

class Child {
 public:
  // Starts argv[0] (a path) with the current environment changed by `set`
  // (an empty optional removes the variable), in `cwd` when given.
  Child(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> set = {},
        std::string cwd = "") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : set) {
      if (v) {
        env[k] = *v;
      } else {
        env.erase(k);
      }
    }
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devnull, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    close(devnull);
    readers_.emplace_back([this, fd = out[0]] { drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { drain(fd, err_); });
  }

  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      wait_exit(10);
    }
    for (auto& t : readers_)
      if (t.joinable()) t.join();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::string out() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mutex_);
    return err_;
  }

  // The whole standard output of a program that has ended (waits for the
  // last of it to be read).
  std::string all_out() {
    for (auto& t : readers_)
      if (t.joinable()) t.join();
    return out();
  }

  // Waits until standard output holds `needle`.
  bool wait_out(const std::string& needle, double seconds) {
    return wait_for([&] { return out().find(needle) != std::string::npos; }, seconds);
  }

  // Waits until standard error holds `needle`.
  bool wait_err(const std::string& needle, double seconds) {
    return wait_for([&] { return err().find(needle) != std::string::npos; }, seconds);
  }

  // The exit status (or 128 + signal), or nullopt when still running.
  std::optional<int> wait_exit(double seconds) {
    wait_for(
        [&] {
          if (status_) return true;
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return status_.has_value();
        },
        seconds);
    return status_;
  }

  bool running() { return !wait_exit(0).has_value(); }

 private:
  template <typename Fn>
  static bool wait_for(Fn done, double seconds) {
    return wait_until(done, seconds);
  }

  void drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      into.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

}  // namespace vr::testing
