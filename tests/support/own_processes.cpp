// A test program ends what it started. Every process it starts (and each of
// theirs) inherits a mark of this run in its environment; at the program's
// end, marked processes still running get a few seconds to end on their own
// (a group told to stop, a helper on its way out), then they are killed and
// the program fails, naming them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/proc_table.h"
#include "support/wait.h"

namespace vr::testing {
namespace {

constexpr const char* kMark = "VR_TEST_PROGRAM_RUN";

class EndWhatThisProgramStarted : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    mark_ = std::string(kMark) + "=" + std::to_string(::getpid()) + "." + std::to_string(now);
    ::setenv(kMark, mark_.substr(mark_.find('=') + 1).c_str(), 1);
  }

  void TearDown() override {
    std::vector<pid_t> left;
    if (wait_until([&] { return (left = marked()).empty(); }, 10)) return;
    std::string named;
    for (pid_t pid : left) {
      std::string line = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      for (char& c : line)
        if (c == '\0') c = ' ';
      named += "\n  " + std::to_string(pid) + " " + line;
      ::kill(pid, SIGKILL);
    }
    ADD_FAILURE() << "processes started by this program were still running at its end (" << left.size()
                  << ", now killed):" << named;
  }

 private:
  // Running processes whose environment holds the mark (a zombie's is empty).
  std::vector<pid_t> marked() const {
    std::vector<pid_t> out;
    for (pid_t pid : all_pids()) {
      if (pid == ::getpid()) continue;
      const auto environment = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
      if (!environment) continue;
      for (size_t at = 0; at < environment->size();) {
        size_t end = environment->find('\0', at);
        if (end == std::string::npos) end = environment->size();
        if (environment->compare(at, end - at, mark_) == 0) {
          out.push_back(pid);
          break;
        }
        at = end + 1;
      }
    }
    return out;
  }

  std::string mark_;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new EndWhatThisProgramStarted);

}  // namespace
}  // namespace vr::testing
