// The test variant of the executable, whose deck hosts are the fake deck host
// on loopback: the start, the scheme registration and deep links.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_deck_host.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace vr::testing {
namespace {

namespace fs = std::filesystem;

// RERA_NO_UPDATES is set but empty: any value turns updates off.
struct Home : TempHome {
  Home() : TempHome("app") {}
  auto env() const { return TempHome::env(""); }
  fs::path data_dir() const { return root / "data" / VR_IDENTIFIER_TEST; }
};

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kStartLine =
    "[deck] Vessa Rera 0.3.1 \xe2\x80\x94 host https://127.0.0.1:" + std::to_string(VR_TEST_PORT) + "/\n";

TEST(App, StartsOnceWithItsLineAndRegistersItsScheme) {
  Home home;
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  Child app({VR_APP_TEST}, home.env());
  ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(app.out(), kStartLine) << "one line, and only it, on standard output";
  EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json")) << "starting writes no settings";

  // The scheme handler's desktop entry, valid and the default for the scheme.
  fs::path entry = home.root / "data" / "applications" / (std::string(VR_IDENTIFIER_TEST) + ".desktop");
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(read(entry).find("MimeType=x-scheme-handler/vessa-rera;"), std::string::npos);
  Child validate({"/usr/bin/desktop-file-validate", entry.string()});
  EXPECT_EQ(validate.wait_exit(30), 0) << validate.out() << validate.err();
  EXPECT_NE(read(home.root / "config" / "mimeapps.list")
                .find("x-scheme-handler/vessa-rera=" + std::string(VR_IDENTIFIER_TEST) + ".desktop"),
            std::string::npos);
  EXPECT_TRUE(app.running());
}

TEST(App, ASecondStartOpensTheDashboardPageOfItsDeepLink) {
  Home home;
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  host.page("/app/settings", "<!doctype html><title>settings</title>");
  Child first({VR_APP_TEST}, home.env());
  ASSERT_TRUE(first.wait_out(kStartLine, 30)) << first.err();
  EXPECT_FALSE(host.wait_for_request("/app/settings", 0.5));

  Child second({VR_APP_TEST, "vessa-rera://open?path=/app/settings"}, home.env());
  EXPECT_EQ(second.wait_exit(30), 0);
  // The running instance loads the page over HTTPS, trusting the host's
  // certificate: the host sees the request.
  EXPECT_TRUE(host.wait_for_request("/app/settings", 30)) << first.err();
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.err().find("ignored a deep link"), std::string::npos) << first.err();
}

TEST(App, ALinkOnTheFirstCommandLineIsHandledAfterTheStart) {
  Home home;
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  host.page("/app/local", "<!doctype html><title>local</title>");
  Child app({VR_APP_TEST, "vessa-rera://open?path=/app/local"}, home.env());
  ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
  EXPECT_TRUE(host.wait_for_request("/app/local", 30)) << app.err();

  Child refused({VR_APP_TEST, "vessa-rera://open?path=/app/../etc"}, home.env());
  EXPECT_EQ(refused.wait_exit(30), 0);
  // The running instance refuses it with its scheme and host only.
  for (int i = 0; i < 100 && app.err().find("ignored a deep link") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(app.err().find("[deck] ignored a deep link that is not one of ours: vessa-rera://open\n"),
            std::string::npos)
      << app.err();
}

}  // namespace
}  // namespace vr::testing
