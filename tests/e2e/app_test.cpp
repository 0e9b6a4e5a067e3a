// The test variant of the executable, whose deck hosts are the fake deck host
// on loopback: the start, the scheme registration, deep links and the
// device sign-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/fake_deck_host.h"
#include "support/process.h"
#include "support/start_line.h"
#include "support/stub_opener.h"
#include "support/temp_home.h"
#include "support/text_file.h"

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

TEST(App, StartsOnceWithItsLineAndRegistersItsScheme) {
  Home home;
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  Child app({VR_APP_TEST}, home.env());
  ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();

  // The scheme is registered after the start line: the desktop entry first,
  // then the default in mimeapps.list (written whole, by a rename).
  const std::string association = "x-scheme-handler/vessa-rera=" + std::string(VR_IDENTIFIER_TEST) + ".desktop";
  const fs::path mimeapps = home.root / "config" / "mimeapps.list";
  ASSERT_TRUE(wait_until([&] { return read(mimeapps).find(association) != std::string::npos; }, 30))
      << read(mimeapps) << app.err();
  EXPECT_EQ(app.out(), kStartLine) << "one line, and only it, on standard output";
  EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json")) << "starting writes no settings";

  // The scheme handler's desktop entry, valid and the default for the scheme.
  fs::path entry = home.root / "data" / "applications" / (std::string(VR_IDENTIFIER_TEST) + ".desktop");
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(read(entry).find("MimeType=x-scheme-handler/vessa-rera;"), std::string::npos);
  Child validate({"/usr/bin/desktop-file-validate", entry.string()});
  EXPECT_EQ(validate.wait_exit(30), 0) << validate.out() << validate.err();
  EXPECT_TRUE(app.running());
  EXPECT_EQ(app.out(), kStartLine) << "still one line, and only it, on standard output";
  EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json")) << "still no settings written";
}

TEST(App, ASecondStartOpensTheDashboardPageOfItsDeepLink) {
  Home home;
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  host.page("/app/settings", "<!doctype html><title>settings</title>");
  Child first({VR_APP_TEST}, home.env());
  ASSERT_TRUE(first.wait_out(kStartLine, 30)) << first.err();
  // The launcher hands over to the dashboard ("/app/", not served here) once
  // it knows the host is there: the link comes after that, so it is not the
  // launcher's own hand-over that it races.
  ASSERT_TRUE(host.wait_for_request("/app/", 30)) << host.answered() << first.err();
  EXPECT_FALSE(host.wait_for_request("/app/settings", 0)) << "nothing but the link opens the page";

  Child second({VR_APP_TEST, "vessa-rera://open?path=/app/settings"}, home.env());
  EXPECT_EQ(second.wait_exit(30), 0);
  // The running instance loads the page over HTTPS, trusting the host's
  // certificate: the host sees the request.
  EXPECT_TRUE(host.wait_for_request("/app/settings", 30)) << host.answered() << first.err();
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
  EXPECT_TRUE(app.wait_err("ignored a deep link", 30)) << app.err();
  EXPECT_NE(app.err().find("[deck] ignored a deep link that is not one of ours: vessa-rera://open\n"),
            std::string::npos)
      << app.err();
}

// The dashboard starts a sign-in and reports its answer and every "signin"
// event to the host (as beacons, which outlive the page).
const char* kSignInDashboard = R"html(<!doctype html>
<html><head><title>Dashboard</title></head><body>
<script>
(async () => {
  const shell = window.__reraShell;
  const report = (what) => navigator.sendBeacon('/report', JSON.stringify(what));
  shell.on('signin', (payload) => report({ event: payload }));
  try { report({ answer: await shell.signIn() }); } catch (e) { report({ answer: 'ERR ' + e }); }
})();
</script></body></html>)html";

TEST(App, ASignInLinkGivenToASecondStartCompletesThePendingSignIn) {
  Home home;
  const std::string opener_log = install_stub_opener();
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  host.page("/app/", kSignInDashboard);
  host.page("/api/v1/desktop/complete", "<!doctype html><title>signed in</title>");
  std::mutex mutex;
  std::vector<nlohmann::json> reports;
  host.route("POST", "/report", [&](const HostRequest& request) {
    std::lock_guard lock(mutex);
    reports.push_back(nlohmann::json::parse(request.body, nullptr, false));
    return HostAnswer{204, ""};
  });
  host.route("POST", "/api/v1/desktop/start", [](const HostRequest&) {
    return HostAnswer{200, R"({"code":"ABCD-EF23","poll":"tok/1 secret","interval":1,)"
                           R"("verify_url":"https://elsewhere.example/","expires_in":600})"};
  });
  host.route("GET", "/api/v1/desktop/poll", [](const HostRequest&) { return HostAnswer{202, ""}; });
  auto reported = [&](const nlohmann::json& wanted) {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(mutex);
        if (std::find(reports.begin(), reports.end(), wanted) != reports.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard lock(mutex);
    ADD_FAILURE() << "reports so far: " << nlohmann::json(reports).dump();
    return false;
  };

  Child app({VR_APP_TEST}, home.env());
  ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
  const std::string approval = host.url("/app/desktop?code=ABCD-EF23");
  ASSERT_TRUE(reported({{"answer", {{"code", "ABCD-EF23"}, {"verifyUrl", approval}, {"expiresIn", 600}}}}))
      << app.err();
  EXPECT_TRUE(reported({{"event", {{"code", "ABCD-EF23"}, {"state", "waiting"}, {"verifyUrl", approval}}}}));
  EXPECT_NE(read_text(opener_log).find(approval + "\n"), std::string::npos) << read_text(opener_log);
  // Polling in the background while it waits.
  EXPECT_TRUE(host.wait_for_request("/api/v1/desktop/poll?code=ABCD-EF23&poll=tok%2F1+secret", 30));

  Child second({VR_APP_TEST, "vessa-rera://auth?code=%20abcd-ef23"}, home.env());
  EXPECT_EQ(second.wait_exit(30), 0);
  EXPECT_TRUE(reported({{"event", {{"state", "approved"}}}})) << app.err();
  EXPECT_TRUE(host.wait_for_request("/api/v1/desktop/complete?code=ABCD-EF23&poll=tok%2F1+secret", 30))
      << app.err();
  EXPECT_TRUE(app.running());
  EXPECT_EQ(app.err().find("not waiting on"), std::string::npos) << app.err();
  EXPECT_EQ((app.out() + app.err()).find("secret"), std::string::npos) << "the poll token is never written";
}

// The completion address holds the poll token. The host answers it with a
// page that sets the session and moves on to a cacheable welcome page, once
// cacheable and once with no caching headers at all: afterwards no file under
// the home and XDG folders may hold the token (the web view's disk cache
// keeps every page it may show again), while the session stays.
TEST(App, TheCompletionAddressWithItsPollTokenIsNotKeptOnDisk) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers cacheable = {{"Cache-Control", "public, max-age=86400"},
                             {"Last-Modified", "Mon, 02 Feb 2026 10:00:00 GMT"}};
  struct Case {
    std::string name;
    Headers completion_headers;
  } cases[] = {{"a cacheable completion page", cacheable}, {"a completion page without caching headers", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    install_stub_opener();
    FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
    ASSERT_TRUE(host.listening());
    const std::string token = "Tq8sign-in-token";
    host.page("/app/", kSignInDashboard);
    host.route("POST", "/report", [](const HostRequest&) { return HostAnswer{204, ""}; });
    host.route("POST", "/api/v1/desktop/start", [token](const HostRequest&) {
      return HostAnswer{200, R"({"code":"ABCD-EF23","poll":")" + token +
                                 R"(","interval":1,"verify_url":"https://elsewhere.example/","expires_in":600})"};
    });
    host.route("GET", "/api/v1/desktop/poll", [](const HostRequest&) { return HostAnswer{200, ""}; });
    host.route("GET", "/api/v1/desktop/complete", [&c](const HostRequest&) {
      HostAnswer answer{200,
                        "<!doctype html><title>signed in</title>"
                        "<script>addEventListener('load', () => location.replace('/app/welcome'));</script>",
                        "text/html", c.completion_headers};
      answer.headers.push_back({"Set-Cookie", "vr_session=signed-in; Path=/; Secure; HttpOnly; Max-Age=86400"});
      return answer;
    });
    host.route("GET", "/app/welcome", [cacheable](const HostRequest&) {
      return HostAnswer{200, "<!doctype html><title>welcome</title><p>welcome-after-sign-in</p>", "text/html",
                        cacheable};
    });

    Child app({VR_APP_TEST}, home.env());
    ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
    ASSERT_TRUE(host.wait_for_request("/api/v1/desktop/complete?code=ABCD-EF23&poll=" + token, 60)) << app.err();
    ASSERT_TRUE(host.wait_for_request("/app/welcome", 60)) << app.err();
    // The session the completion set goes with the next page.
    for (const SeenRequest& seen : host.requests()) {
      if (seen.path != "/app/welcome") continue;
      std::string cookies;
      for (const auto& [name, value] : seen.headers)
        if (name == "Cookie" || name == "cookie") cookies = value;
      EXPECT_NE(cookies.find("vr_session=signed-in"), std::string::npos) << cookies;
    }
    // The disk cache has written the page that came after the completion.
    const fs::path cache = home.root / "cache";
    bool welcome_kept = false;
    for (int i = 0; i < 1200 && !(welcome_kept = !files_holding(cache, "welcome-after-sign-in").empty()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(welcome_kept) << "the welcome page never reached the disk cache";

    ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.wait_exit(60), 0) << app.err();
    EXPECT_EQ(files_holding(home.root, token), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vr::testing
