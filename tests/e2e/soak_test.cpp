// Soak: the test variant under a long stream of page requests, watched from
// outside. 100,000 settings.get calls from the dashboard leave the UI
// process's memory where it was after the first 1,000; 5,000 title reports
// from a deck page, 500 at a time, neither hold up the dashboard's commands
// nor keep the main thread busy once they are answered.
//
// VR_SOAK_APP names another executable to soak (the default is the test
// variant built beside this program).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/fake_deck_host.h"
#include "support/process.h"
#include "support/sanitized.h"
#include "support/start_line.h"
#include "support/temp_home.h"

namespace vr::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string app_path() {
  const char* other = getenv("VR_SOAK_APP");
  return other && *other ? other : VR_APP_TEST;
}

// The resident memory of a process, in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The CPU time the process's main thread has used, in clock ticks.
long main_thread_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));  // after "pid (name) "
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A page waits for the test at a mark: the host answers once the test has
// looked.
class Marks {
 public:
  // Called on the host's thread: records the mark and waits to be let go.
  std::string reached(const std::string& name) {
    std::unique_lock lock(mutex_);
    reached_.push_back(name);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(120), [&] { return released_.count(name) > 0; });
    return "go";
  }
  bool wait(const std::string& name, double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      return std::find(reached_.begin(), reached_.end(), name) != reached_.end();
    });
  }
  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    released_.insert(name);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reached_;
  std::set<std::string> released_;
};

// A home, the fake deck host with the marks route, and the application.
struct Soak : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(host.listening());
    host.route("GET", "/mark", [this](const HostRequest& request) {
      const std::string* name = request.param("name");
      return HostAnswer{200, marks.reached(name ? *name : ""), "text/plain"};
    });
  }
  // Starts the application once the host serves its pages.
  void start() {
    app = std::make_unique<Child>(std::vector<std::string>{app_path()}, home.env());
    ASSERT_TRUE(app->wait_out(kStartLine, 60)) << app->err();
  }

  TempHome home{"soak"};
  FakeDeckHost host{VR_TEST_TLS, VR_TEST_PORT};
  Marks marks;
  std::unique_ptr<Child> app;
};

const char* kCallsDashboard = R"html(<!doctype html><title>Dashboard</title><script>
(async () => {
  const shell = window.__reraShell;
  const calls = async (n) => {
    for (let i = 0; i < n; i += 10)
      await Promise.all(Array.from({ length: 10 }, () => shell.settings.get()));
  };
  await calls(1000);
  await fetch('/mark?name=first');
  await calls(99000);
  await fetch('/mark?name=last');
})();
</script>)html";

TEST_F(Soak, ManyCommandCallsLeaveTheMemoryWhereItWas) {
  host.page("/app/", kCallsDashboard);
  ASSERT_NO_FATAL_FAILURE(start());
  Child& app = *this->app;
  auto start = Clock::now();
  ASSERT_TRUE(marks.wait("first", 120)) << app.err();
  long first = rss_kib(app.pid());
  double first_at = seconds_since(start);
  marks.release("first");
  auto calls = Clock::now();
  ASSERT_TRUE(marks.wait("last", 600)) << app.err();
  long last = rss_kib(app.pid());
  double took = seconds_since(calls);
  marks.release("last");
  printf("[ soak ] UI process RSS after 1,000 settings.get calls (%.1f s): %.1f MiB; after 100,000: %.1f MiB "
         "(%+.1f MiB; 99,000 calls in %.1f s, %.0f a second)\n",
         first_at, first / 1024.0, last / 1024.0, (last - first) / 1024.0, took, 99000 / took);
  if (memory_growth_checked(" soak ")) {
    EXPECT_LE(last - first, 5 * 1024) << "the UI process grew by more than 5 MB";
  }
  EXPECT_TRUE(app.running()) << app.err();
}

const char* kTitlesDashboard = R"html(<!doctype html><title>Dashboard</title><script>
(async () => {
  const shell = window.__reraShell;
  await shell.settings.get();
  location.href = '/@soak/deck/';  // opens the deck window; this page stays
  // While the deck reports its titles: one settings.get after another.
  let slowest = 0, count = 0;
  for (;;) {
    let phase = '';
    try { phase = await (await fetch('/phase', { cache: 'no-store' })).text(); } catch (e) {}
    if (phase === 'done') break;
    if (phase === 'titles') {
      const t = performance.now();
      await shell.settings.get();
      slowest = Math.max(slowest, performance.now() - t);
      ++count;
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  await fetch('/result?slowest=' + Math.round(slowest) + '&count=' + count);
})();
</script>)html";

const char* kTitlesDeck = R"html(<!doctype html><title>Soak deck</title><script>
(async () => {
  await fetch('/mark?name=titles');
  for (let round = 0; round < 10; ++round) {
    await Promise.all(Array.from({ length: 500 }, (_, i) =>
      fetch('vdshell://localhost/title?t=' + encodeURIComponent('Soak title ' + (round * 500 + i)))
        .then((r) => r.text())));
  }
  await fetch('/mark?name=answered');
})();
</script>)html";

TEST_F(Soak, TitleReportsHoldNothingUp) {
  std::atomic<int> phase{0};  // 0 waiting, 1 titles, 2 done
  std::mutex result_mutex;
  std::string slowest, count;  // what the dashboard reported
  host.page("/app/", kTitlesDashboard);
  host.page("/@soak/deck/", kTitlesDeck);
  host.route("GET", "/phase", [&](const HostRequest&) {
    return HostAnswer{200, phase == 0 ? "waiting" : phase == 1 ? "titles" : "done", "text/plain"};
  });
  host.route("GET", "/result", [&](const HostRequest& request) {
    std::lock_guard lock(result_mutex);
    if (const std::string* value = request.param("slowest")) slowest = *value;
    if (const std::string* value = request.param("count")) count = *value;
    return HostAnswer{200, "ok", "text/plain"};
  });

  ASSERT_NO_FATAL_FAILURE(start());
  Child& app = *this->app;
  ASSERT_TRUE(marks.wait("titles", 60)) << app.err();
  phase = 1;  // the dashboard starts asking
  auto start = Clock::now();
  marks.release("titles");
  ASSERT_TRUE(marks.wait("answered", 600)) << app.err();
  auto answered = Clock::now();
  double took = seconds_since(start);
  marks.release("answered");
  phase = 2;

  // Idle: the main thread uses less than 10% of a core over half a second.
  const long hz = sysconf(_SC_CLK_TCK);
  double idle_after = -1;
  long ticks = main_thread_ticks(app.pid());
  for (auto sample = Clock::now(); seconds_since(answered) < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long now_ticks = main_thread_ticks(app.pid());
    double busy = double(now_ticks - ticks) / hz / seconds_since(sample);
    ticks = now_ticks;
    sample = Clock::now();
    if (busy < 0.1) {
      idle_after = std::max(0.0, seconds_since(answered) - 0.5);
      break;
    }
  }
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(result_mutex);
      if (!slowest.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(result_mutex);
  printf("[ soak ] 5,000 titles answered in %.1f s; the dashboard's slowest settings.get meanwhile: %s ms (of %s); "
         "main thread idle %.1f s after the last answer\n",
         took, slowest.c_str(), count.c_str(), idle_after);
  ASSERT_FALSE(slowest.empty()) << "the dashboard reported nothing";
  EXPECT_LE(std::stol(slowest), 1000);
  EXPECT_GT(std::stol(count), 0);
  EXPECT_GE(idle_after, 0) << "the main thread was still busy 10 s after the last answer";
  EXPECT_LE(idle_after, 1.0);
  // The last title reported is the one that stays, on the window and in the
  // recent decks.
  Child find({"/usr/bin/xdotool", "search", "--name", "^Soak title 4999$"});
  EXPECT_EQ(find.wait_exit(10), 0) << "no window titled with the last title";
  std::ifstream saved(home.root / "data" / VR_IDENTIFIER_TEST / "settings.json");
  auto settings = nlohmann::json::parse(saved, nullptr, false);
  ASSERT_TRUE(settings.is_object());
  ASSERT_FALSE(settings["recent"].empty());
  EXPECT_EQ(settings["recent"][0]["title"], "Soak title 4999");
  EXPECT_TRUE(app.running()) << app.err();
}

}  // namespace
}  // namespace vr::testing
