// A page whose address holds a secret (the sign-in's completion page holds
// the poll token), loaded so that the web view's disk cache keeps no record
// of the address: the page is cacheable, fetches a subresource of its own and
// moves on to another cacheable page, as a host may answer it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/fake_deck_host.h"
#include "support/test_framework.h"
#include "support/text_file.h"
#include "support/webview.h"

namespace vr {
namespace {

GtkFramework* framework = nullptr;
testing::FakeDeckHost* host = nullptr;

const std::string kSecret = "Zr5secret-in-the-address";
const std::vector<std::pair<std::string, std::string>> kCacheable = {
    {"Cache-Control", "public, max-age=86400"}, {"Last-Modified", "Mon, 02 Feb 2026 10:00:00 GMT"}};

bool requested(const std::string& path) {
  for (const auto& seen : host->requests())
    if (seen.path == path) return true;
  return false;
}

TEST(UnstoredLoad, TheDiskCacheKeepsNoRecordOfTheAddress) {
  const char* cache_home = std::getenv("XDG_CACHE_HOME");
  ASSERT_TRUE(cache_home && *cache_home);
  WindowSpec spec;
  spec.label = "main";
  spec.url = "about:blank";
  spec.title = "main";
  auto made = framework->create_window(spec);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Window>>(made));
  auto window = std::static_pointer_cast<GtkWebWindow>(std::get<std::shared_ptr<Window>>(made));
  ASSERT_TRUE(testing::wait_loaded(window->web_view(), "about:blank"));

  window->navigate_unstored(host->url("/complete?poll=" + kSecret));
  ASSERT_TRUE(testing::pump_until([] { return requested("/signed-in.css") && requested("/after"); }, 30));
  // The cache has written the page that came after it.
  ASSERT_TRUE(testing::pump_until([&] { return !testing::files_holding(cache_home, "after-the-page").empty(); }, 60));
  EXPECT_EQ(testing::files_holding(cache_home, kSecret), std::vector<std::string>{});
  window->close();
  testing::pump_until([] { return framework->window("main") == nullptr; }, 10);
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.unstored_load",
                                                std::string(VR_TEST_TLS) + "/server.pem");
  if (!framework) return 1;
  host = new vr::testing::FakeDeckHost(VR_TEST_TLS, 0);
  if (!host->listening()) return 2;
  host->route("GET", "/complete", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{200,
                                   "<!doctype html><title>signed in</title><link rel=stylesheet href='/signed-in.css'>"
                                   "<script>addEventListener('load', () => location.replace('/after'));</script>",
                                   "text/html", kCacheable};
  });
  host->route("GET", "/signed-in.css", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{200, "body { margin: 0 }", "text/css", kCacheable};
  });
  host->route("GET", "/after", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{200, "<!doctype html><title>after</title><p>after-the-page</p>", "text/html",
                                   kCacheable};
  });
  return RUN_ALL_TESTS();
}
