// A deck's whole log of 2,000 long lines, read by the application's own
// reader from a tool, polled by a page of the launcher origin through the
// real command channel and dispatcher: the answer stays within the 8 MiB
// stated for it whatever the lines hold, and settings_get calls the page
// sends while that answer is being handed over are answered meanwhile.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/log_poll.h"
#include "support/temp_dir.h"
#include "support/test_framework.h"

namespace vr {
namespace {

GtkFramework* framework = nullptr;

TEST(LongLog, AWholeLogIsHandedOverWithinItsBoundWhileOtherCallsAreAnswered) {
  constexpr size_t kStatedBound = 8 * 1024 * 1024;
  // Answered while the rest of the answer still comes: sent at these parts
  // of it, each call leaves more of it to come than the hand-over keeps in
  // flight.
  const std::vector<double> moments = {0, 0.2, 0.4, 0.6};
  const std::string key = "/decks/long-log";
  testing::TempDir dir("vr-long-log");
  auto main = testing::reopen_window(*framework, "main", "app://localhost/test.html");
  for (const testing::LongLine& kind : testing::long_lines()) {
    SCOPED_TRACE(kind.name);
    ASSERT_TRUE(testing::fill_log(key, kind.printed, dir.path()));
    const size_t expected = testing::whole_log_answer(key).size();
    EXPECT_LE(expected, kStatedBound) << "bytes in one poll";

    const testing::LogPoll poll = testing::poll_whole_log(main->web_view(), key, expected, moments);
    ASSERT_EQ(poll.failure, "");
    EXPECT_EQ(poll.bytes, expected);
    ASSERT_EQ(poll.calls.size(), moments.size());
    std::string waits;
    for (const auto& call : poll.calls) {
      EXPECT_TRUE(call.ok) << "settings_get sent at " << call.moment;
      EXPECT_LT(call.ms, 1000) << "settings_get sent at " << call.moment;
      EXPECT_TRUE(call.during) << "settings_get sent at " << call.moment << " was answered after the whole log";
      char one[64];
      std::snprintf(one, sizeof one, "%s%.0f%%: %.0f ms", waits.empty() ? "" : ", ", call.moment * 100, call.ms);
      waits += one;
    }
    std::printf(
        "[figures] %s: %zu bytes, first bytes after %.0f ms, handed over in %.0f ms; settings_get sent at %s; "
        "main loop's longest gap %.0f ms, main thread CPU %.0f ms\n",
        kind.name, poll.bytes, poll.answer_ms, poll.handover_ms, waits.c_str(), poll.main_gap_ms, poll.main_cpu_ms);
    std::fflush(stdout);
  }
  rera_runtimes().with([&](ReraRuntimes& map) { map.erase(key); });
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.long_log");
  if (!framework) return 1;
  vr::testing::serve_launcher_page_and_commands(*framework);
  return RUN_ALL_TESTS();
}
