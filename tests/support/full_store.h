#pragma once
// A start of the test variant on a full offline store: 99 saved copies of
// 5,000 files each (as many as the limits allow) and a staged download of a
// hundredth. The dashboard asks for the offline list (which waits for the
// store's start-up read) and times its settings.get calls meanwhile, then
// does the same while the staged download is committed. Shared by the
// end-to-end test (vr_offline_store_e2e), which bounds the slowest answer,
// and the bench (vr_offline_store_bench), which prints it round after round.
//
// Needs VR_APP_TEST, VR_IDENTIFIER_TEST, VR_TEST_TLS and VR_TEST_PORT, a
// display and a session bus (tests/support/with-display.sh).
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/fake_deck_host.h"
#include "support/page_reports.h"
#include "support/process.h"
#include "support/start_line.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace vr::testing {

inline constexpr int kFullStoreCopies = 99;
inline constexpr int kFullStoreFiles = 5000;
inline constexpr char kFullStoreStagedId[] = "dzzzzzzzzzzzz";

// A deck id of our own for copy `n`: "d" and twelve characters of a-z, 2-7.
inline std::string full_store_deck_id(int n) {
  std::string id = "dstore";
  for (int i = 0; i < 7; ++i, n /= 26) id.insert(6, 1, static_cast<char>('a' + n % 26));
  return id;
}

// A record as the store keeps it ("meta.json", or a download's
// "manifest.json" with savedAt 0), in its two-space layout, with
// `kFullStoreFiles` files of `size` bytes each.
inline std::string full_store_record(const std::string& id, int n, uint64_t saved_at, int size) {
  static const char* const kTypes[] = {"text/javascript", "text/css", "image/png", "font/woff2"};
  std::string files;
  for (int f = 0; f < kFullStoreFiles; ++f) {
    char sha[65];
    for (int k = 0; k < 64; ++k) sha[k] = "0123456789abcdef"[(f * 7 + k * 13 + n) % 16];
    sha[64] = 0;
    const std::string path = f == 0 ? "index.html" : "assets/file-" + std::to_string(100000 + f) + ".js";
    files += std::string(f ? ",\n" : "") + "    \"" + path + "\": {\n      \"sha256\": \"" + sha +
             "\",\n      \"size\": " + std::to_string(size) + ",\n      \"type\": \"" +
             (f == 0 ? "text/html" : kTypes[f % 4]) + "\"\n    }";
  }
  return "{\n  \"id\": \"" + id + "\",\n  \"handle\": \"owner\",\n  \"slug\": \"deck-" + std::to_string(n) +
         "\",\n  \"title\": \"Deck " + std::to_string(n) +
         "\",\n  \"version\": 1,\n  \"bytes\": " + std::to_string(uint64_t{kFullStoreFiles} * size) +
         ",\n  \"savedAt\": " + std::to_string(saved_at) + ",\n  \"publishedAt\": null,\n  \"files\": {\n" + files +
         "\n  }\n}";
}

inline void full_store_write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Fills the store folder `store` (about 70 MB).
inline void fill_full_store(const std::filesystem::path& store) {
  namespace fs = std::filesystem;
  for (int n = 0; n < kFullStoreCopies; ++n) {
    const std::string id = full_store_deck_id(n);
    full_store_write(store / id / "meta.json", full_store_record(id, n, 1700000000000 + n, 1000));
    fs::create_directories(store / id / "v1" / "files");
  }
  // The hundredth deck, downloaded whole and not yet committed.
  const fs::path staged = store / kFullStoreStagedId / "v1.partial";
  full_store_write(staged / "manifest.json", full_store_record(kFullStoreStagedId, kFullStoreCopies, 0, 1));
  fs::create_directories(staged / "files" / "assets");
  full_store_write(staged / "files" / "index.html", "x");
  for (int f = 1; f < kFullStoreFiles; ++f)
    full_store_write(staged / "files" / "assets" / ("file-" + std::to_string(100000 + f) + ".js"), "x");
}

// The dashboard: settings.get after settings.get until the offline list
// answers (the store is read meanwhile), then the same while the staged
// download is committed, with a list asked every 20 ms besides.
// clang-format off
inline const std::string kFullStoreDashboard = R"html(<!doctype html><html><head><title>Dashboard</title></head><body><script>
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

  const committed = shell.offline.commit(')html" + std::string(kFullStoreStagedId) + R"html(', 1).then((v) => v.files, (e) => 'ERR ' + e);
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
// clang-format on

// What one start on a full store gave.
struct FullStoreRun {
  std::string failure;             // why the page's two reports never came; empty once they did
  nlohmann::json scan;             // while the store was read: slowest (ms), calls, listed, warmUp (ms)
  nlohmann::json commit;           // during the commit: slowest (ms), calls, files, lists, last
  std::optional<int> exit_status;  // of the application, asked to end with SIGTERM once the page reported
  std::string app_err;             // the application's standard error
};

// Starts `app` on a full store of its own, waits for the dashboard's reports
// and ends it. The store goes with the run, whatever its outcome.
inline FullStoreRun run_on_a_full_store(const std::string& app_path) {
  FullStoreRun run;
  TempHome home("offline-store");
  struct Cleanup {
    std::filesystem::path root;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
  } cleanup{home.root};
  fill_full_store(home.root / "data" / VR_IDENTIFIER_TEST / "offline");

  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  if (!host.listening()) {
    run.failure = "the fake deck host cannot listen on port " + std::to_string(VR_TEST_PORT);
    return run;
  }
  host.page("/app/", kFullStoreDashboard);
  PageReports reports;
  reports.serve(host);
  Child app({app_path}, home.env());
  if (!app.wait_out(kStartLine, 60)) {
    run.failure = "the application did not start";
  } else if (!wait_until([&] { return reports.find("commit").has_value(); }, 240)) {
    run.failure = "the page never reported the commit: " + reports.dump();
  } else {
    run.scan = *reports.find("scan");
    run.commit = *reports.find("commit");
  }
  if (app.started()) ::kill(app.pid(), SIGTERM);
  run.exit_status = app.wait_exit(30);
  run.app_err = app.err();
  return run;
}

}  // namespace vr::testing
