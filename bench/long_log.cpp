// Not a test: a deck's whole log of 2,000 long lines polled by a page
// through the real command channel, in rounds for each kind of line. Prints
// each poll's answer size, how long its hand-over took, how long
// settings_get calls sent at ten moments of that hand-over waited (from the
// page, and every other round from a worker of the page), and the main
// thread's longest gap and CPU time; then, per kind, the worst wait against
// the goal of 200 ms. Then how long a local_stop waits behind POLLS
// (default 5) whole-log polls sent at once, and how much the process grew
// while they were answered; how long the next offline_list waits once a
// worker that sent 300 whole-log polls is terminated, most of them still
// waiting for room (goal: 200 ms); and how long settings_get calls sent
// while 1,000 polls of answers just under a burst (about 120 KB) are read
// wait (goal: 200 ms). Run it under tests/support/with-display.sh:
//   tests/support/with-display.sh build/bench/vr_long_log_bench [ROUNDS [POLLS]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/log_poll.h"
#include "support/temp_dir.h"
#include "support/test_framework.h"

namespace {

using namespace vr;

constexpr double kGoalMs = 200;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int polls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  GtkFramework* framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.bench.long_log");
  if (!framework) return 1;
  vr::testing::serve_launcher_page_and_commands(*framework);

  const std::string key = "/decks/long-log";
  vr::testing::TempDir dir("vr-long-log-bench");
  auto main = vr::testing::reopen_window(*framework, "main", "app://localhost/test.html");
  if (!main) return 1;
  std::vector<double> moments;
  for (int i = 0; i < 10; ++i) moments.push_back(i / 10.0);
  bool met = true;
  for (const vr::testing::LongLine& kind : vr::testing::long_lines()) {
    if (!vr::testing::fill_log(key, kind.printed, dir.path())) {
      std::fprintf(stderr, "%s: the log did not fill\n", kind.name);
      return 1;
    }
    const size_t expected = vr::testing::whole_log_answer(key).size();
    double worst = 0;
    std::vector<double> handovers;
    for (int round = 0; round < 2 * rounds; ++round) {
      // Every other round the calls come from a worker of the page.
      const bool from_worker = round % 2 == 1;
      const vr::testing::LogPoll poll =
          vr::testing::poll_whole_log(main->web_view(), key, expected, moments, from_worker);
      if (!poll.failure.empty()) {
        std::fprintf(stderr, "%s: the poll failed: %s\n", kind.name, poll.failure.c_str());
        return 1;
      }
      std::string waits;
      for (const auto& call : poll.calls) {
        worst = std::max(worst, call.ok ? call.ms : 1e9);
        waits +=
            (waits.empty() ? "" : " ") + std::to_string(static_cast<int>(call.ms + 0.5)) + (call.during ? "" : "*");
      }
      handovers.push_back(poll.handover_ms);
      std::printf(
          "%-17s round %d: %9zu bytes, first bytes %5.0f ms, hand-over %5.0f ms, settings_get from the %s "
          "waits [%s] ms, main loop's longest gap %4.0f ms, main thread CPU %5.0f ms\n",
          kind.name, round / 2 + 1, poll.bytes, poll.answer_ms, poll.handover_ms, from_worker ? "worker" : "page",
          waits.c_str(), poll.main_gap_ms, poll.main_cpu_ms);
      std::fflush(stdout);
    }
    std::sort(handovers.begin(), handovers.end());
    std::printf("%-17s %zu bytes; median hand-over %.0f ms; worst settings_get wait %.0f ms (goal %.0f ms: %s)\n\n",
                kind.name, expected, handovers[handovers.size() / 2], worst, kGoalMs,
                worst <= kGoalMs ? "met" : "NOT met");
    met = met && worst <= kGoalMs;
  }

  // Whole-log polls of the last kind sent at once, and a local_stop behind
  // them.
  const std::string stop_key = "/decks/stopped-behind-polls";
  const std::string expected = vr::testing::whole_log_answer(key);
  vr::testing::reset_peak_memory();
  const long before = vr::testing::own_status_kib("VmRSS");
  const vr::testing::LogFlood flood = vr::testing::flood_whole_log(main->web_view(), key, polls, stop_key, 600);
  const long peak = vr::testing::own_status_kib("VmHWM");
  if (!flood.failure.empty()) {
    std::fprintf(stderr, "the polls failed: %s\n", flood.failure.c_str());
    return 1;
  }
  const auto whole = std::count_if(flood.answers.begin(), flood.answers.end(),
                                   [&](const auto& a) { return a.status == 200 && a.bytes == expected.size(); });
  std::printf(
      "local_stop behind %d whole-log polls: answered after %.0f ms (settings_get after %.0f ms); %ld of the polls "
      "answered whole, the last after %.0f ms; the process grew by %ld KiB meanwhile\n",
      polls, flood.stop_ms, flood.settings_ms, static_cast<long>(whole), flood.all_ms, peak - before);
  std::printf("(* a call answered only after the whole log had arrived)\n\n");

  // Polls of a worker that is terminated while most of them wait for room.
  constexpr int kAbandoned = 300;
  if (!vr::testing::send_polls_from_a_worker(main->web_view(), key, kAbandoned)) {
    std::fprintf(stderr, "the worker's polls did not all arrive\n");
    return 1;
  }
  const size_t waiting = vr::testing::served_answer_room()->waiting();
  vr::testing::run_js(main->web_view(), "window.__pollster.terminate(); return 1;");
  const double list_ms = vr::testing::time_offline_list(main->web_view());
  std::printf("offline_list once a worker's %d whole-log polls (%zu waiting for room) were given up: answered after "
              "%.0f ms (goal %.0f ms: %s)\n",
              kAbandoned, waiting, list_ms, kGoalMs, list_ms >= 0 && list_ms <= kGoalMs ? "met" : "NOT met");
  met = met && list_ms >= 0 && list_ms <= kGoalMs;

  // Many answers just under a burst.
  constexpr int kShortPolls = 1000;
  const std::string short_key = "/decks/short-log";
  if (!vr::testing::fill_log(short_key, std::string(56, 'x'), dir.path())) {
    std::fprintf(stderr, "the short log did not fill\n");
    return 1;
  }
  const size_t short_bytes = vr::testing::whole_log_answer(short_key).size();
  const vr::testing::LogFlood shorts = vr::testing::flood_whole_log(main->web_view(), short_key, kShortPolls, stop_key,
                                                                    600, {0, 0.1, 0.25, 0.5, 0.75, 0.9});
  if (!shorts.failure.empty()) {
    std::fprintf(stderr, "the short polls failed: %s\n", shorts.failure.c_str());
    return 1;
  }
  double worst_short = 0;
  std::string short_waits;
  for (const auto& call : shorts.calls) {
    worst_short = std::max(worst_short, call.ms < 0 ? 1e9 : call.ms);
    short_waits += (short_waits.empty() ? "" : " ") + std::to_string(static_cast<int>(call.ms + 0.5));
  }
  std::printf("settings_get while %d polls of %zu bytes were read (all read after %.0f ms): waits [%s] ms; worst %.0f ms "
              "(goal %.0f ms: %s)\n",
              kShortPolls, short_bytes, shorts.all_ms, short_waits.c_str(), worst_short, kGoalMs,
              worst_short <= kGoalMs ? "met" : "NOT met");
  met = met && worst_short <= kGoalMs;
  rera_runtimes().with([&](ReraRuntimes& map) {
    map.erase(key);
    map.erase(stop_key);
    map.erase(short_key);
  });
  return met ? 0 : 2;
}
