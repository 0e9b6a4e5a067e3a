// A deck's whole log of 2,000 long lines, read by the application's own
// reader from a tool, polled by a page of the launcher origin through the
// real command channel and dispatcher: the answer stays within the 8 MiB
// stated for it whatever the lines hold, and settings_get calls the page
// sends while that answer is being handed over are answered meanwhile.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/log_poll.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"
#include "support/test_framework.h"
#include "util/digest.h"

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

// Checks that every poll was answered with `expected`, whole.
void expect_whole(const testing::LogFlood& flood, size_t polls, const std::string& expected) {
  ASSERT_EQ(flood.failure, "");
  ASSERT_EQ(flood.answers.size(), polls);
  const std::string digest = sha256_hex(expected);
  for (size_t i = 0; i < polls; ++i) {
    const testing::LogFlood::Answer& a = flood.answers[i];
    EXPECT_EQ(a.error, "") << "poll " << i;
    EXPECT_EQ(a.status, 200) << "poll " << i;
    EXPECT_EQ(a.bytes, expected.size()) << "poll " << i;
    EXPECT_EQ(a.sha256, digest) << "poll " << i;
  }
  EXPECT_GE(flood.stop_ms, 0) << "local_stop sent behind the polls failed";
  EXPECT_GE(flood.settings_ms, 0) << "settings_get sent behind the polls failed";
}

// Waits until nothing is counted in the room and no call waits for it:
// every answer made has been taken in or let go of.
void expect_room_empty(const char* after) {
  const auto& room = testing::served_answer_room();
  EXPECT_TRUE(testing::pump_until([&] { return room->counted() == 0 && room->waiting() == 0; }, 60))
      << after << ": " << room->counted() << " bytes still counted, " << room->waiting() << " calls waiting";
}

// Each whole-log answer is made in about a tenth of a second and handed over
// in a few tenths: were every answer kept from when it is made until the page
// has taken it in, the process would grow by nearly the whole of each poll
// sent (8 MB), some 400 MB for these 60.
TEST(LongLog, ManyWholeLogPollsAtOnceAreAnsweredWholeWhileFewOfTheirAnswersAreHeld) {
  constexpr size_t kPolls = 60;
  constexpr long kMostGrowthKib = 200 * 1024;
  const std::string key = "/decks/flooded-log";
  const std::string stop_key = "/decks/stopped-behind-the-flood";
  testing::TempDir dir("vr-log-flood");
  auto main = testing::reopen_window(*framework, "main", "app://localhost/test.html");
  ASSERT_TRUE(testing::fill_log(key, std::string(5000, 'x'), dir.path()));
  const std::string expected = testing::whole_log_answer(key);

  testing::reset_peak_memory();
  const long before = testing::own_status_kib("VmRSS");
  const testing::LogFlood flood = testing::flood_whole_log(main->web_view(), key, kPolls, stop_key, 300);
  const long peak = testing::own_status_kib("VmHWM");
  expect_whole(flood, kPolls, expected);
  expect_room_empty("the polls read");
  if (testing::memory_growth_checked("figures")) {
    EXPECT_LT(peak - before, kMostGrowthKib) << "the process grew while it answered the polls";
  }
  std::printf(
      "[figures] %zu polls of %zu bytes at once: all read whole after %.0f ms; local_stop sent behind them answered "
      "after %.0f ms, settings_get after %.0f ms; the process %ld KiB before, at most %ld KiB meanwhile (%ld KiB "
      "more)\n",
      kPolls, expected.size(), flood.all_ms, flood.stop_ms, flood.settings_ms, before, peak, peak - before);
  std::fflush(stdout);
  rera_runtimes().with([&](ReraRuntimes& map) {
    map.erase(key);
    map.erase(stop_key);
  });
}

// Polls given up while their answers are handed over, or before, leave no
// room taken: their requests cancelled by the page, or their window closed.
// Polls sent afterwards are answered whole.
TEST(LongLog, PollsGivenUpMidwayLeaveRoomForLaterOnes) {
  constexpr int kGivenUp = 12;
  constexpr size_t kLater = 6;
  const std::string key = "/decks/given-up-log";
  const std::string stop_key = "/decks/stopped-after-giving-up";
  testing::TempDir dir("vr-log-given-up");
  ASSERT_TRUE(testing::fill_log(key, std::string(5000, 'x'), dir.path()));
  const std::string expected = testing::whole_log_answer(key);
  // Sends the polls and returns once the first bytes of one have come;
  // with `cancel`, the page then cancels every one of them.
  auto give_up = [&](WebKitWebView* view, bool cancel) {
    return testing::run_js(view,
                           "const path = " + nlohmann::json(key).dump() + ", polls = " + std::to_string(kGivenUp) +
                               ", cancel = " + (cancel ? "true" : "false") + ";" + R"js(
      const controller = new AbortController();
      const started = [];
      for (let i = 0; i < polls; ++i) {
        started.push(fetch('ipc://localhost/local_logs', {
          method: 'POST', body: JSON.stringify({ path, since: 0 }), headers: { 'Content-Type': 'application/json' },
          mode: 'cors', credentials: 'omit', cache: 'no-store', signal: controller.signal,
        }).then(async (response) => {
          const reader = response.body.getReader();
          await reader.read();
          return reader;
        }));
      }
      await Promise.race(started);
      if (!cancel) return 'first bytes';
      controller.abort();
      await Promise.allSettled(started);
      return 'cancelled';
    )js",
                           60);
  };
  {
    SCOPED_TRACE("requests cancelled");
    auto main = testing::reopen_window(*framework, "main", "app://localhost/test.html");
    EXPECT_EQ(give_up(main->web_view(), true), "\"cancelled\"");
    expect_room_empty("the polls cancelled");
    expect_whole(testing::flood_whole_log(main->web_view(), key, kLater, stop_key, 60), kLater, expected);
    expect_room_empty("the later polls read");
  }
  {
    SCOPED_TRACE("window closed");
    auto main = testing::reopen_window(*framework, "main", "app://localhost/test.html");
    EXPECT_EQ(give_up(main->web_view(), false), "\"first bytes\"");
    main.reset();
    expect_room_empty("the window closed");
    main = testing::reopen_window(*framework, "main", "app://localhost/test.html");
    expect_whole(testing::flood_whole_log(main->web_view(), key, kLater, stop_key, 60), kLater, expected);
    expect_room_empty("the later polls read");
  }
  rera_runtimes().with([&](ReraRuntimes& map) {
    map.erase(key);
    map.erase(stop_key);
  });
}

// Whole-log polls sent by a page's worker, most of them still waiting for
// room when they are given up, whichever way: the page terminates the worker
// or the worker aborts them, the page is reloaded, its window closed or its
// web process ended. The page there next has its offline_list answered
// without waiting for the polls to be built for nobody (each takes a tenth
// of a second: 300 of them, half a minute), and nothing of them is left
// counted or waiting.
TEST(LongLog, PollsOfAPageThatWentAreDroppedUnbuilt) {
  constexpr int kPolls = 300;
  constexpr double kMostMs = 2500;
  const std::string url = "app://localhost/test.html";
  const std::string key = "/decks/abandoned-log";
  testing::TempDir dir("vr-log-abandoned");
  ASSERT_TRUE(testing::fill_log(key, std::string(5000, 'x'), dir.path()));
  using Window = std::shared_ptr<GtkWebWindow>;
  struct Way {
    const char* name;
    std::function<void(Window&)> go;
  } ways[] = {
      {"worker terminated",
       [](Window& main) { EXPECT_EQ(testing::run_js(main->web_view(), "window.__pollster.terminate(); return 1;"), "1"); }},
      {"polls aborted",
       [](Window& main) { EXPECT_EQ(testing::run_js(main->web_view(), "window.__pollster.postMessage(0); return 1;"), "1"); }},
      {"page reloaded",
       [&](Window& main) {
         webkit_web_view_reload(main->web_view());
         EXPECT_TRUE(testing::wait_loaded(main->web_view(), url));
       }},
      {"window closed",
       [&](Window& main) {
         main->close();
         EXPECT_TRUE(testing::pump_until([] { return framework->window("main") == nullptr; }, 10));
         main = testing::reopen_window(*framework, "main", url);
       }},
      {"web process ended",
       [&](Window& main) {
         webkit_web_view_terminate_web_process(main->web_view());
         webkit_web_view_load_uri(main->web_view(), url.c_str());
         EXPECT_TRUE(testing::wait_loaded(main->web_view(), url));
       }},
  };
  const auto& room = testing::served_answer_room();
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    Window main = testing::reopen_window(*framework, "main", url);
    ASSERT_TRUE(testing::send_polls_from_a_worker(main->web_view(), key, kPolls));
    const size_t waiting = room->waiting();
    way.go(main);
    const double ms = testing::time_offline_list(main->web_view());
    EXPECT_GE(ms, 0) << "offline_list failed";
    EXPECT_LT(ms, kMostMs) << "offline_list waited behind polls given up";
    expect_room_empty("the polls given up");
    std::printf("[figures] %d polls, %zu of them waiting for room, given up (%s): the next page's offline_list "
                "answered after %.0f ms\n",
                kPolls, waiting, way.name, ms);
    std::fflush(stdout);
  }
  rera_runtimes().with([&](ReraRuntimes& map) { map.erase(key); });
}

// Whole-log polls whose answers are each just under a burst (about 120 KB):
// a settings_get sent while they are handed over, once the first is read and
// at points after, is answered without waiting for the bulk of them. Were
// they handed over unpaced, it would wait behind up to 32 MiB of answers
// (1.4-1.6 s on a busy machine).
TEST(LongLog, ManyAnswersJustUnderABurstLeaveTheOtherCallsAnswered) {
  constexpr int kPolls = 1000;
  constexpr double kMostMs = 750;
  const std::string key = "/decks/short-log";
  const std::string stop_key = "/decks/stopped-behind-short-logs";
  testing::TempDir dir("vr-short-log");
  auto main = testing::reopen_window(*framework, "main", "app://localhost/test.html");
  ASSERT_TRUE(testing::fill_log(key, std::string(56, 'x'), dir.path()));
  const std::string expected = testing::whole_log_answer(key);
  ASSERT_GT(expected.size(), 100'000u);
  ASSERT_LT(expected.size(), 128 * 1024u);

  const testing::LogFlood flood =
      testing::flood_whole_log(main->web_view(), key, kPolls, stop_key, 300, {0, 0.25, 0.5, 0.75});
  expect_whole(flood, kPolls, expected);
  ASSERT_EQ(flood.calls.size(), 4u);
  std::string waits;
  for (const auto& call : flood.calls) {
    EXPECT_GE(call.ms, 0) << "settings_get sent once " << call.moment << " of the polls were read";
    EXPECT_LT(call.ms, kMostMs) << "settings_get sent once " << call.moment << " of the polls were read";
    char one[64];
    std::snprintf(one, sizeof one, "%s%.0f%%: %.0f ms", waits.empty() ? "" : ", ", call.moment * 100, call.ms);
    waits += one;
  }
  expect_room_empty("the polls read");
  std::printf("[figures] %d polls of %zu bytes: all read whole after %.0f ms; settings_get sent once part of them "
              "were read waited %s\n",
              kPolls, expected.size(), flood.all_ms, waits.c_str());
  std::fflush(stdout);
  rera_runtimes().with([&](ReraRuntimes& map) {
    map.erase(key);
    map.erase(stop_key);
  });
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
