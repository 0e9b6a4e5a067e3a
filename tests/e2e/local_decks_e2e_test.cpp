// A deck folder presented by the test variant of the executable with this
// machine's Node.js and npm: a copy of tests/data/e2e-deck, whose engine is
// a local "file:" dependency, is installed by the real npm (offline) and its
// dev server shown in the deck window. First a dashboard page of the fake
// deck host presents and stops it through the shell shim, reporting every
// "local" event; then the launcher page (app://localhost) presents it again
// with a click on its "Present" button; quitting leaves no process behind.
// A dashboard that reads a whole log of long lines is still answered at
// once meanwhile.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/deck_folder.h"
#include "support/fake_deck_host.h"
#include "support/page_reports.h"
#include "support/proc_table.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace vr::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The X screen's pixels, and where a colour is.
struct Screen {
  GdkPixbuf* pixbuf = nullptr;
  Screen() {
    GdkWindow* root = gdk_get_default_root_window();
    pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  }
  ~Screen() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  template <typename Fn>
  void each(unsigned rgb, Fn fn) const {
    if (!pixbuf) return;
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
      for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
        const guchar* p = data + static_cast<size_t>(y) * stride + x * channels;
        if (((unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]) == rgb) fn(x, y);
      }
  }
  int count(unsigned rgb) const {
    int n = 0;
    each(rgb, [&](int, int) { ++n; });
    return n;
  }
  // The colour's bands: runs of rows holding it, apart from each other by
  // more than 10 rows, each with its middle point, top to bottom.
  std::vector<std::pair<int, int>> bands(unsigned rgb) const {
    std::map<int, std::pair<int, int>> rows;  // y → leftmost and rightmost x
    each(rgb, [&](int x, int y) {
      auto [it, added] = rows.try_emplace(y, x, x);
      if (!added) it->second = {std::min(it->second.first, x), std::max(it->second.second, x)};
    });
    std::vector<std::pair<int, int>> out;
    int top = -1, bottom = -1, left = 0, right = 0;
    auto close_band = [&] {
      if (top >= 0) out.emplace_back((left + right) / 2, (top + bottom) / 2);
    };
    for (const auto& [y, span] : rows) {
      if (top < 0 || y > bottom + 10) {
        close_band();
        top = y;
        left = span.first;
        right = span.second;
      }
      bottom = y;
      left = std::min(left, span.first);
      right = std::max(right, span.second);
    }
    close_band();
    return out;
  }
};

constexpr unsigned kDeckPurple = 0x7b2d8b;  // the fake engine's page
constexpr unsigned kAccent = 0x0b6b7d;      // the launcher's filled buttons

// Presents the folder, reports what happens, waits for the test's go, stops
// it, and goes to the launcher's own list of local decks.
std::string dashboard(const std::string& deck) {
  return R"html(<!doctype html><html><head><title>Dashboard</title></head><body><script>
(async () => {
  const shell = window.__reraShell;
  const path = )html" +
         json(deck).dump() + R"html(;
  let seq = 0;
  const report = (what) => navigator.sendBeacon('/report', JSON.stringify({ seq: seq++, ...what }));
  const settle = (p) => p.then((v) => v, (e) => 'ERR ' + e);
  shell.on('local', (payload) => report({ event: payload }));
  report({ list: await settle(shell.local.list()) });
  report({ present: await settle(shell.local.present(path)) });
  await fetch('/continue');
  report({ stop: await settle(shell.local.stop(path)) });
  await fetch('/continue');
  shell.goHome('local');
})();
</script></body></html>)html";
}

// The phase of every "local" event, in the order the page saw them.
std::vector<std::string> phases(PageReports& reports) {
  std::vector<std::string> out;
  for (const json& event : reports.events()) out.push_back(event.value("phase", ""));
  return out;
}

TEST(LocalDecksE2E, ADeckFolderIsInstalledPresentedStoppedAndEndsWithTheApplication) {
  TempHome home("local-decks");
  const fs::path decks = home.root / "decks";
  fs::copy(VR_E2E_DECK, decks, fs::copy_options::recursive);
  const std::string talk = fs::canonical(decks / "talk").string();
  const fs::path data = home.root / "data" / VR_IDENTIFIER_TEST;
  fs::create_directories(data);
  std::ofstream(data / "local.json") << json{{"folders", {{{"path", talk}, {"name", "talk"}, {"trusted", true},
                                                         {"addedAt", 1}, {"lastUsedAt", 1}}}}}
                                            .dump(2);

  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  host.page("/app/", dashboard(talk));
  PageReports reports;
  reports.serve(host);

  auto env = home.env();
  env["npm_config_offline"] = "true";
  env["npm_config_update_notifier"] = "false";
  Child app({VR_APP_TEST}, env);
  ASSERT_TRUE(app.started());

  // Presented from the dashboard: installed with npm, started, shown.
  ASSERT_TRUE(reports.await_through("present", 120)) << reports.dump() << "\n" << host.answered() << app.err();
  const json list = reports.value("list");
  ASSERT_TRUE(list.is_array() && list.size() == 1u) << list.dump();
  EXPECT_EQ(list[0]["path"], talk);
  EXPECT_EQ(list[0]["phase"], "idle");
  const json present = reports.value("present");
  ASSERT_TRUE(present.is_string() && present.get<std::string>().starts_with("http://127.0.0.1:")) << present;
  const std::string url = present.get<std::string>();
  EXPECT_TRUE(url.ends_with("/")) << url;
  ASSERT_TRUE(wait_until([&] { return phases(reports).size() >= 3; }, 10));
  EXPECT_EQ(phases(reports), (std::vector<std::string>{"installing", "starting", "running"}));
  EXPECT_TRUE(fs::is_symlink(decks / "talk/node_modules/@vessa/rera")) << "npm linked the engine";

  // The deck window shows the dev server's page.
  EXPECT_TRUE(wait_until([&] { return read_text(decks / "talk/served.log").find("/\n") != std::string::npos; }, 30));
  EXPECT_TRUE(wait_until([&] { return Screen().count(kDeckPurple) > 200000; }, 30)) << app.err();
  const pid_t server = static_cast<pid_t>(std::atol(read_text(decks / "talk/dev-server.pid").c_str()));
  const pid_t group = group_of(server);
  ASSERT_GT(group, 0);
  EXPECT_NE(group, server) << "the server runs under the runner, which leads the group";

  // Stopped: the server's whole group ends, and the event says so.
  reports.release();
  ASSERT_TRUE(reports.await_through("stop", 30)) << reports.dump() << "\n" << host.answered() << app.err();
  EXPECT_EQ(reports.value("stop"), nullptr);
  EXPECT_TRUE(wait_until([&] { return members_of(group) == 0; }, 10));
  ASSERT_TRUE(wait_until([&] { return phases(reports).size() >= 4; }, 10));
  EXPECT_EQ(phases(reports).back(), "stopped");
  EXPECT_TRUE(wait_until([&] { return Screen().count(kDeckPurple) == 0; }, 10)) << "the deck window closed";

  // Presented from the launcher page: its "Present" button, clicked.
  fs::remove(decks / "talk/dev-server.pid");
  reports.release();
  // The banner's button, then the folder's "Present" button, the last one
  // drawn in the accent colour.
  // The page has settled once three looks in a row find them in the same
  // places.
  std::vector<std::pair<int, int>> bands;
  int same = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        auto now = Screen().bands(kAccent);
        same = now.size() >= 2 && now == bands ? same + 1 : 0;
        bands = std::move(now);
        return same >= 2;
      },
      30))
      << app.err();
  ASSERT_GE(bands.size(), 2u);
  const auto button = bands.back();
  Child click({"/usr/bin/xdotool", "mousemove", std::to_string(button.first), std::to_string(button.second),
               "click", "1"});
  EXPECT_EQ(click.wait_exit(10), 0) << click.err();
  ASSERT_TRUE(wait_until([&] { return fs::exists(decks / "talk/dev-server.pid"); }, 60)) << app.err();
  // The server notes its process id before it listens, so before the page shows.
  EXPECT_TRUE(wait_until([&] { return Screen().count(kDeckPurple) > 200000; }, 30)) << app.err();
  const pid_t again = group_of(static_cast<pid_t>(std::atol(read_text(decks / "talk/dev-server.pid").c_str())));
  ASSERT_GT(again, 0);
  EXPECT_GT(members_of(again), 1);

  // Quitting (every window closed, as a window manager would) ends it.
  Child closer({VR_WM_CLOSE, std::to_string(app.pid())});
  EXPECT_EQ(closer.wait_exit(10), 0);
  EXPECT_EQ(app.wait_exit(30), 0) << app.err();
  EXPECT_TRUE(wait_until([&] { return members_of(again) == 0; }, 10)) << "no process is left behind";
}

// Presents the folder; once its server's lines are in the log, polls the
// whole log 24 times at once and asks for the settings right behind
// them, and reports how long the answers took.
std::string poll_the_log(const std::string& deck) {
  return R"html(<!doctype html><html><head><title>Dashboard</title></head><body><script>
(async () => {
  const shell = window.__reraShell;
  const path = )html" +
         json(deck).dump() + R"html(;
  const settle = (p) => p.then((ok) => ({ ok }), (e) => ({ err: String(e) }));
  const r = { present: await settle(shell.local.present(path)) };
  // Cheap polls from the log's end until the 2,000 lines are in.
  for (let i = 0; i < 1200 && (await shell.local.logs(path, 1e15)).next < 2003; ++i)
    await new Promise((ok) => setTimeout(ok, 100));
  // The test notes the memory before the poll.
  await fetch('/report', { method: 'POST', body: JSON.stringify({ linesIn: true }) });
  await fetch('/continue');
  // Several whole-log polls at once: were they made on the main thread, the
  // settings would wait for all of them, far longer than a busy machine
  // alone makes them wait.
  const asked = performance.now();
  // Only the first answer is kept whole.
  const polls = [];
  for (let i = 0; i < 24; ++i)
    polls.push(shell.local.logs(path, 0).then((page) => ({ page: i ? null : page, ms: performance.now() - asked })));
  const settingsAsked = performance.now();
  r.settings = await settle(shell.settings.get());
  r.settingsMs = performance.now() - settingsAsked;
  const { page, ms } = await polls[0];
  r.logsMs = ms;
  r.allLogsMs = (await Promise.all(polls)).reduce((most, p) => Math.max(most, p.ms), 0);
  r.lines = page.lines.length;
  r.chars = page.lines.reduce((n, l) => n + l.length, 0);
  r.ready = page.lines.includes('chatty ready');
  await fetch('/report', { method: 'POST', body: JSON.stringify({ poll: r }) });
})();
</script></body></html>)html";
}

// A kilobyte figure of /proc/<pid>/status ("VmHWM", "VmRSS").
long status_kib(pid_t pid, const std::string& field) {
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

TEST(LocalDecksE2E, TheDashboardIsAnsweredWhileItReadsALongLog) {
  TempHome home("deck-log");
  const std::string path =
      trusted_deck_folder(home, fs::path(VR_E2E_DECK) / "chatty", "chatty", VR_IDENTIFIER_TEST);
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  host.page("/app/", poll_the_log(path));
  PageReports reports;
  reports.serve(host);
  auto env = home.env();
  env["npm_config_update_notifier"] = "false";
  Child app({VR_APP_TEST}, env);
  ASSERT_TRUE(app.started());

  // The page waits for its go once the lines are in.
  ASSERT_TRUE(wait_until([&] { return reports.find("linesIn").has_value(); }, 240)) << app.err();
  const long before = status_kib(app.pid(), "VmHWM");
  reports.release();
  ASSERT_TRUE(wait_until([&] { return reports.find("poll").has_value(); }, 240)) << app.err();
  const json r = *reports.find("poll");
  ASSERT_TRUE(r["present"].contains("ok")) << r.dump();
  EXPECT_TRUE(r["settings"]["ok"].is_object()) << r.dump();
  EXPECT_EQ(r["lines"], 2000);
  EXPECT_EQ(r["ready"], true);
  // Every line of the poll was cut, so the poll stays small.
  EXPECT_LE(r["chars"].get<double>(), 2000.0 * 4097) << "characters in one poll";
  // 24 polls made on the main thread hold it for seconds; the strict
  // figure for one poll is vr_long_log_bench's.
  EXPECT_LT(r["settingsMs"].get<double>(), 1000) << "settings_get waited behind the log";
  std::printf("[figures] 24 polls of 2000 long lines: %.0f characters each, the first answered in %.0f ms, the last "
              "in %.0f ms; settings_get in %.1f ms; the application's peak memory %ld KiB before the polls, %ld KiB "
              "after them\n",
              r["chars"].get<double>(), r["logsMs"].get<double>(), r["allLogsMs"].get<double>(),
              r["settingsMs"].get<double>(), before, status_kib(app.pid(), "VmHWM"));
  std::fflush(stdout);
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(30), 0) << app.err();
}

}  // namespace
}  // namespace vr::testing
