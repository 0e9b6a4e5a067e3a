// The main road with the test variant of the executable: the launcher hands
// over to the fake deck host's dashboard, whose command call is answered;
// with the host down the launcher shows its offline view. Screenshots of the
// X screen go to VR_SCREENSHOT_DIR.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/fake_deck_host.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace vr::testing {
namespace {

namespace fs = std::filesystem;

struct Home : TempHome {
  Home() : TempHome("launcher") {}
};

// The dashboard: calls a command through the shell shim, and one it may not
// call through the channel itself, and reports both answers and its own
// address to the host.
const char* kDashboard = R"html(<!doctype html>
<html><head><title>Dashboard</title>
<style>body { margin: 0; background: #1e40af; color: #fff; font: 32px sans-serif; } h1 { margin: 40px; }</style>
</head><body><h1 id="state">Dashboard</h1>
<script>
(async () => {
  const report = { href: location.href, historyLength: history.length };
  const shell = window.__reraShell;
  report.shellVersion = shell ? shell.version : null;
  try { report.settings = await shell.settings.get(); } catch (e) { report.settings = 'ERR ' + e; }
  try { await window.__reraIpc.invoke('launcher_state', {}); report.launcherState = 'answered'; }
  catch (e) { report.launcherState = String(e); }
  document.getElementById('state').textContent = 'Dashboard: ' + report.settings.platform;
  await fetch('/report?r=' + encodeURIComponent(JSON.stringify(report)));
})();
</script></body></html>)html";

struct Screen {
  GdkPixbuf* pixbuf = nullptr;
  ~Screen() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  // Pixels of exactly this colour.
  int count(unsigned rgb) const {
    if (!pixbuf) return 0;
    int n = 0, channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
      const guchar* row = data + static_cast<size_t>(y) * stride;
      for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
        const guchar* p = row + x * channels;
        n += ((unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]) == rgb;
      }
    }
    return n;
  }
  void save(const std::string& name) const {
    ASSERT_NE(pixbuf, nullptr);
    fs::create_directories(VR_SCREENSHOT_DIR);
    std::string path = std::string(VR_SCREENSHOT_DIR) + "/" + name + ".png";
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    printf("[ screenshot ] %s\n", path.c_str());
  }
};

std::unique_ptr<Screen> capture() {
  auto screen = std::make_unique<Screen>();
  GdkWindow* root = gdk_get_default_root_window();
  screen->pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  return screen;
}

// Colours of the launcher page: the filled button of the offline view's
// banner, and the mark.
constexpr unsigned kAccent = 0x0b6b7d;
constexpr unsigned kMark = 0xf2582a;
constexpr unsigned kDashboardBlue = 0x1e40af;

std::string report_of(FakeDeckHost& host) {
  for (auto& r : host.requests())
    if (r.path.rfind("/report?r=", 0) == 0) return r.path.substr(std::string("/report?r=").size());
  return "";
}

std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

TEST(LauncherE2E, TheLauncherHandsOverToTheDashboardWhoseCommandIsAnswered) {
  Home home;
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  host.page("/app/", kDashboard);
  Child app({VR_APP_TEST}, home.env());
  ASSERT_TRUE(host.wait_for_request("/api/health", 30)) << app.err();
  ASSERT_TRUE(host.wait_for_request("/report?r=", 30)) << app.err();

  auto report = nlohmann::json::parse(decode(report_of(host)), nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << report_of(host);
  EXPECT_EQ(report["href"], host.url("/app/"));
  EXPECT_EQ(report["historyLength"], 1) << "the launcher left no history entry";
  EXPECT_EQ(report["settings"]["platform"], "linux") << report.dump();
  EXPECT_EQ(report["settings"]["version"], "0.3.1") << report.dump();
  EXPECT_EQ(report["shellVersion"], "0.3.1");
  EXPECT_EQ(report["launcherState"], "Command launcher_state not allowed by ACL") << "only the launcher asks";

  // The dashboard is what the window shows.
  std::unique_ptr<Screen> screen;
  wait_until(
      [&] {
        screen = capture();
        return screen->count(kDashboardBlue) > 100000;
      },
      30);
  EXPECT_GT(screen->count(kDashboardBlue), 100000);
  EXPECT_EQ(screen->count(kAccent), 0);
  screen->save("dashboard");
  EXPECT_TRUE(app.running()) << app.err();
}

TEST(LauncherE2E, WithTheHostDownTheLauncherShowsItsOfflineView) {
  Home home;
  // Nothing listens on the deck host's port.
  Child app({VR_APP_TEST}, home.env());
  // The offline view: its banner's filled button (the connecting view has
  // none) and the small mark, which stands still in its full colour once the
  // view has settled.
  std::unique_ptr<Screen> screen;
  wait_until(
      [&] {
        screen = capture();
        return screen->count(kAccent) > 500 && screen->count(kMark) > 50;
      },
      60);
  EXPECT_GT(screen->count(kAccent), 500) << app.err();
  EXPECT_GT(screen->count(kMark), 50);
  // And it stays.
  screen = capture();
  EXPECT_GT(screen->count(kAccent), 500) << app.err();
  EXPECT_GT(screen->count(kMark), 50);
  screen->save("offline-view");
  EXPECT_TRUE(app.running()) << app.err();
}

}  // namespace
}  // namespace vr::testing
