// The dashboard beside a full offline store, as vr_offline_store_e2e starts
// it (tests/support/full_store.h): the slowest settings.get answer while the
// store of 99 copies of 5,000 files is read at start-up, and while a
// download of a hundredth is committed. Each round is a fresh start on a
// fresh store. Prints each round and the medians against the goal of
// 200 ms. Needs a display and a session bus, and listens on the tests'
// fixed port: bench/offline_store.sh runs it.
//   vr_offline_store_bench [ROUNDS]   (default 3)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/full_store.h"

namespace {

constexpr double kGoalMs = 200;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vr::testing;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::printf("%d copies of %d files each, and a staged download of as many; goal: every settings.get within %.0f ms\n",
              kFullStoreCopies, kFullStoreFiles, kGoalMs);
  std::vector<double> scans, commits;
  for (int round = 1; round <= rounds; ++round) {
    const FullStoreRun run = run_on_a_full_store(VR_APP_TEST);
    if (!run.failure.empty()) {
      std::fprintf(stderr, "round %d: %s\n%s", round, run.failure.c_str(), run.app_err.c_str());
      return 1;
    }
    const double scan = run.scan.value("slowest", 0.0), commit = run.commit.value("slowest", 0.0);
    scans.push_back(scan);
    commits.push_back(commit);
    std::printf(
        "round %d: store read: slowest %6.1f ms of %4d calls; commit: slowest %6.1f ms of %4d calls"
        " (the page's first calls %s ms)\n",
        round, scan, run.scan.value("calls", 0), commit, run.commit.value("calls", 0),
        run.scan["warmUp"].dump().c_str());
    std::fflush(stdout);
  }
  const double scan = median(scans), commit = median(commits);
  const double worst =
      std::max(*std::max_element(scans.begin(), scans.end()), *std::max_element(commits.begin(), commits.end()));
  std::printf("median of the slowest: store read %.1f ms, commit %.1f ms; worst round %.1f ms: goal %s\n", scan, commit,
              worst, worst <= kGoalMs ? "met" : "not met");
  return 0;
}
