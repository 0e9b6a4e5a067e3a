/*
 * Checks the process-wide state and the two ways of handing work to the main thread. The state
 * cases run in a fresh process or start many threads at once, because what they test happens once
 * per process. In the main-thread cases another thread queues work through ask_main or on_main,
 * and the test's own thread plays the loop, running the work with pump or dropping it with close.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/main_thread.h"
#include "app/state.h"
#include "fake_platform.h"

namespace vr {
namespace {

TEST(ProcessState, VersionIsSetOnceAndReadersFallBack) {
  // A fresh process, whatever other tests set before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, so its version can't leak into other tests; the outcome
  // comes back as the exit code.
  EXPECT_EXIT(
      {
        bool ok = version_string() == "0.3.1";
        set_version_string("9.9.9");
        set_version_string("1.0.0");
        ok = ok && version_string() == "9.9.9";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessState, FirstTouchFromManyThreadsCreatesOneSet) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes its own element, so no lock is needed.
  std::vector<Guarded<std::set<uint16_t>>*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i, &seen] {
      seen[i] = &trusted_loopback_ports();
      trusted_loopback_ports().with([i](auto& ports) { ports.insert(static_cast<uint16_t>(5000 + i)); });
    });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(trusted_loopback_ports().copy().size(), 8u);
}

TEST(MainThread, QuestionsRunInlineOnTheMainThreadAndWaitElsewhere) {
  testing::FakeMainThread main;
  EXPECT_EQ(ask_main(main, [] { return 42; }), 42);
  EXPECT_EQ(main.queued(), 0u);

  std::optional<int> answer;
  // The asker blocks until its question has run, so joining before pumping would hang.
  std::thread asker([&] { answer = ask_main(main, [] { return 7; }); });
  while (main.pump() == 0) std::this_thread::yield();
  asker.join();
  EXPECT_EQ(answer, 7);
}

TEST(MainThread, AQuestionLeftWhenTheLoopEndsGetsNoAnswer) {
  testing::FakeMainThread main;
  std::optional<int> answer = 1;
  std::thread asker([&] { answer = ask_main(main, [] { return 7; }); });
  while (main.queued() == 0) std::this_thread::yield();
  main.close();  // drops the queued question
  asker.join();
  EXPECT_EQ(answer, std::nullopt);
  // Asked after the loop ended: dropped at once, no wait.
  std::thread late([&] { answer = ask_main(main, [] { return 8; }); });
  late.join();
  EXPECT_EQ(answer, std::nullopt);
}

TEST(MainThread, RequestsRunInlineOnMainAndArePostedFromElsewhere) {
  testing::FakeMainThread main;
  int ran = 0;
  on_main(main, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
  std::thread other([&] { on_main(main, [&] { ++ran; }); });
  other.join();
  EXPECT_EQ(ran, 1);  // not yet: it waits for the main loop
  main.pump();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace vr
