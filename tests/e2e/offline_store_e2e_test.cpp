// A full offline store keeps the main thread free: 99 saved copies of 5,000
// files each (as many as the limits allow) and a staged download of a
// hundredth (tests/support/full_store.h). While the store is read at
// start-up, and while the download is committed, the dashboard asks for the
// offline list (which waits for the store) and times its settings.get calls
// meanwhile. The list then holds 99 copies, and 100 after the commit.
//
// Done on the main thread, the read held an answer for about 11 s and the
// commit for about 20 s. Each answer is bounded by a second here, which a
// busy machine does not reach; the figure itself (at most 200 ms) is the
// bench's, vr_offline_store_bench (bench/offline_store.sh).
#include <gtest/gtest.h>

#include "support/full_store.h"

namespace vr::testing {
namespace {

constexpr double kLongestAnswerMs = 1000;

TEST(OfflineStoreE2E, AFullStoreNeverHoldsUpTheDashboardAtStartOrDuringACommit) {
  const FullStoreRun run = run_on_a_full_store(VR_APP_TEST);
  ASSERT_TRUE(run.failure.empty()) << run.failure << "\n" << run.app_err;
  const nlohmann::json& scan = run.scan;
  const nlohmann::json& commit = run.commit;
  printf("[store] the page's first calls: %s ms\n", scan["warmUp"].dump().c_str());
  printf("[store] while the store was read: %d settings.get, the slowest %.1f ms\n", scan.value("calls", 0),
         scan.value("slowest", 0.0));
  printf("[store] during the commit: %d settings.get, the slowest %.1f ms; %d lists asked meanwhile\n",
         commit.value("calls", 0), commit.value("slowest", 0.0), commit.value("lists", 0));
  fflush(stdout);

  EXPECT_EQ(scan["listed"], kFullStoreCopies) << scan.dump();
  EXPECT_GE(scan.value("calls", 0), 1) << scan.dump();
  EXPECT_LE(scan.value("slowest", 1e9), kLongestAnswerMs) << scan.dump();
  EXPECT_EQ(commit["files"], kFullStoreFiles) << commit.dump();
  EXPECT_GE(commit.value("calls", 0), 1) << commit.dump();
  EXPECT_LE(commit.value("slowest", 1e9), kLongestAnswerMs) << commit.dump();
  EXPECT_EQ(commit["last"], kFullStoreCopies + 1) << commit.dump();
  EXPECT_EQ(run.exit_status, 0) << run.app_err;
}

}  // namespace
}  // namespace vr::testing
