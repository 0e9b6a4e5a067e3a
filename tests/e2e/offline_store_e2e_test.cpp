// A full offline store keeps the main thread free: 99 saved copies of 5,000
// files each (as many as the limits allow) and a staged download of a
// hundredth. While the store is read at start-up, and while the download is
// committed, the dashboard asks for the offline list (which waits for the
// store) and times its settings.get calls meanwhile: each must be answered
// within 200 ms. The list then holds 99 copies, and 100 after the commit.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_deck_host.h"
#include "support/page_reports.h"
#include "support/process.h"
#include "support/start_line.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace vr::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kCopies = 99;
constexpr int kFiles = 5000;
constexpr double kLongestAnswerMs = 200;
const std::string kStagedId = "dzzzzzzzzzzzz";

// A deck id of our own for copy `n`: "d" and twelve characters of a-z, 2-7.
std::string deck_id(int n) {
  std::string id = "dstore";
  for (int i = 0; i < 7; ++i, n /= 26) id.insert(6, 1, static_cast<char>('a' + n % 26));
  return id;
}

// A record as the store keeps it ("meta.json", or a download's
// "manifest.json" with savedAt 0), in its two-space layout, with `kFiles`
// files of `size` bytes each.
std::string record_text(const std::string& id, int n, uint64_t saved_at, int size) {
  static const char* const kTypes[] = {"text/javascript", "text/css", "image/png", "font/woff2"};
  std::string files;
  for (int f = 0; f < kFiles; ++f) {
    char sha[65];
    for (int k = 0; k < 64; ++k) sha[k] = "0123456789abcdef"[(f * 7 + k * 13 + n) % 16];
    sha[64] = 0;
    const std::string path = f == 0 ? "index.html" : "assets/file-" + std::to_string(100000 + f) + ".js";
    files += std::string(f ? ",\n" : "") + "    \"" + path + "\": {\n      \"sha256\": \"" + sha +
             "\",\n      \"size\": " + std::to_string(size) + ",\n      \"type\": \"" +
             (f == 0 ? "text/html" : kTypes[f % 4]) + "\"\n    }";
  }
  return "{\n  \"id\": \"" + id + "\",\n  \"handle\": \"owner\",\n  \"slug\": \"deck-" + std::to_string(n) +
         "\",\n  \"title\": \"Deck " + std::to_string(n) + "\",\n  \"version\": 1,\n  \"bytes\": " +
         std::to_string(uint64_t{kFiles} * size) + ",\n  \"savedAt\": " + std::to_string(saved_at) +
         ",\n  \"publishedAt\": null,\n  \"files\": {\n" + files + "\n  }\n}";
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The dashboard: settings.get after settings.get until the offline list
// answers (the store is read meanwhile), then the same while the staged
// download is committed, with a list asked every 20 ms besides.
const char* const kDashboard = R"html(<!doctype html><html><head><title>Dashboard</title></head><body><script>
(async () => {
  const shell = window.__reraShell;
  let seq = 0;
  const report = (what) => navigator.sendBeacon('/report', JSON.stringify({ seq: seq++, ...what }));
  const timeSettingsUntil = async (pending) => {
    let settled = false;
    pending.then(() => { settled = true; }, () => { settled = true; });
    let slowest = 0, calls = 0;
    while (!settled) {
      const t = performance.now();
      await shell.settings.get();
      slowest = Math.max(slowest, performance.now() - t);
      ++calls;
    }
    return { slowest, calls };
  };
  const count = (p) => p.then((list) => list.length, (e) => 'ERR ' + e);

  // A page's first calls wait on its own start (30-80 ms here whatever the
  // store holds): they are made, and timed apart, before the list is asked.
  const warmUp = [];
  for (let i = 0; i < 3; ++i) {
    const t = performance.now();
    await shell.settings.get();
    warmUp.push(Math.round(performance.now() - t));
  }
  const listed = count(shell.offline.list());
  const scan = await timeSettingsUntil(listed);
  report({ scan: { ...scan, listed: await listed, warmUp } });

  const committed = shell.offline.commit(')html" "dzzzzzzzzzzzz" R"html(', 1).then((v) => v.files, (e) => 'ERR ' + e);
  let done = false;
  committed.then(() => { done = true; });
  const lists = [];
  (async () => {
    while (!done) {
      lists.push(count(shell.offline.list()));
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  const commit = await timeSettingsUntil(committed);
  report({ commit: { ...commit, files: await committed, lists: lists.length, last: await lists[lists.length - 1] } });
})();
</script></body></html>)html";

TEST(OfflineStoreE2E, AFullStoreNeverHoldsUpTheDashboardAtStartOrDuringACommit) {
  TempHome home("offline-store");
  // The store takes about 70 MB: it goes with the test, whatever its outcome.
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
  } cleanup{home.root};
  const fs::path store = home.root / "data" / VR_IDENTIFIER_TEST / "offline";
  for (int n = 0; n < kCopies; ++n) {
    const std::string id = deck_id(n);
    write(store / id / "meta.json", record_text(id, n, 1700000000000 + n, 1000));
    fs::create_directories(store / id / "v1" / "files");
  }
  // The hundredth deck, downloaded whole and not yet committed.
  const fs::path staged = store / kStagedId / "v1.partial";
  write(staged / "manifest.json", record_text(kStagedId, kCopies, 0, 1));
  fs::create_directories(staged / "files" / "assets");
  write(staged / "files" / "index.html", "x");
  for (int f = 1; f < kFiles; ++f) write(staged / "files" / "assets" / ("file-" + std::to_string(100000 + f) + ".js"), "x");

  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  host.page("/app/", kDashboard);
  PageReports reports;
  reports.serve(host);
  Child app({VR_APP_TEST}, home.env());
  ASSERT_TRUE(app.wait_out(kStartLine, 60)) << app.err();
  ASSERT_TRUE(wait_until([&] { return reports.find("commit").has_value(); }, 240)) << app.err();
  const json scan = *reports.find("scan");
  const json commit = *reports.find("commit");
  printf("[store] the page's first calls: %s ms\n", scan["warmUp"].dump().c_str());
  printf("[store] while the store was read: %d settings.get, the slowest %.1f ms\n", scan.value("calls", 0),
         scan.value("slowest", 0.0));
  printf("[store] during the commit: %d settings.get, the slowest %.1f ms; %d lists asked meanwhile\n",
         commit.value("calls", 0), commit.value("slowest", 0.0), commit.value("lists", 0));
  fflush(stdout);

  EXPECT_EQ(scan["listed"], kCopies) << scan.dump();
  EXPECT_GE(scan.value("calls", 0), 1) << scan.dump();
  EXPECT_LE(scan.value("slowest", 1e9), kLongestAnswerMs) << scan.dump();
  EXPECT_EQ(commit["files"], kFiles) << commit.dump();
  EXPECT_GE(commit.value("calls", 0), 1) << commit.dump();
  EXPECT_LE(commit.value("slowest", 1e9), kLongestAnswerMs) << commit.dump();
  EXPECT_EQ(commit["last"], kCopies + 1) << commit.dump();

  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(30), 0) << app.err();
}

}  // namespace
}  // namespace vr::testing
