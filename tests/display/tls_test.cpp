// The web views trust the fake deck host's certificate for its host only.
#include <gtest/gtest.h>

#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/fake_deck_host.h"
#include "support/webview.h"

namespace vr {
namespace {

struct Outcome {
  bool loaded = false;  // the page committed
  bool ended = false;   // the load finished, or failed
  int tls_failures = 0;
  std::string error;  // the failed load's message, if any
  std::string title;
};

// Opens the fake host's page in a window whose context trusts the test
// certificate for `trusted_host`.
Outcome load_dashboard(const std::string& trusted_host) {
  char* argv[] = {const_cast<char*>("tls"), nullptr};
  GtkFramework framework(1, argv);
  Outcome outcome;
  if (framework.open_display()) return outcome;
  framework.trust_certificate(std::string(VR_TEST_TLS) + "/server.pem", trusted_host);
  // Each case is an instance of its own: the first one's name stays taken.
  std::string id = "example.vessarera.test.tls." + std::string(trusted_host == "localhost" ? "other" : "same");
  framework.start_instance(id, [](SecondStart) {});
  testing::FakeDeckHost host(VR_TEST_TLS, 0);
  host.page("/app/", "<!doctype html><title>dashboard</title>");

  // The window starts on the host's page itself and the load's events are
  // watched before the loop runs again, so no earlier load can be mistaken
  // for this one.
  WindowSpec spec;
  spec.label = "main";
  spec.url = host.url("/app/");
  auto made = framework.create_window(spec);
  auto window = std::static_pointer_cast<GtkWebWindow>(std::get<std::shared_ptr<Window>>(made));
  g_signal_connect(window->web_view(), "load-failed-with-tls-errors",
                   G_CALLBACK(+[](WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags, gpointer n) {
                     ++static_cast<Outcome*>(n)->tls_failures;
                     return FALSE;
                   }),
                   &outcome);
  g_signal_connect(window->web_view(), "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer n) {
                     static_cast<Outcome*>(n)->error = error ? error->message : "unknown";
                     return FALSE;
                   }),
                   &outcome);
  g_signal_connect(window->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer n) {
                     auto* o = static_cast<Outcome*>(n);
                     if (e == WEBKIT_LOAD_COMMITTED) o->loaded = true;
                     if (e == WEBKIT_LOAD_FINISHED) o->ended = true;
                   }),
                   &outcome);
  testing::pump_until([&] { return outcome.ended; }, 15);
  if (outcome.loaded) outcome.title = testing::run_js(window->web_view(), "return document.title;");
  return outcome;
}

TEST(TestCertificate, TrustedForTheDeckHost) {
  Outcome outcome = load_dashboard("127.0.0.1");
  EXPECT_TRUE(outcome.loaded);
  EXPECT_EQ(outcome.title, "\"dashboard\"");
  EXPECT_EQ(outcome.tls_failures, 0);
  EXPECT_EQ(outcome.error, "");
}

[[noreturn]] void trusted_for_another_host() {
  Outcome outcome = load_dashboard("localhost");
  fprintf(stderr, "loaded=%d tls_failures=%d error=%s title=%s\n", outcome.loaded, outcome.tls_failures,
          outcome.error.c_str(), outcome.title.c_str());
  std::_Exit(!outcome.loaded && outcome.tls_failures == 1 ? 0 : 1);
}

TEST(TestCertificate, NotTrustedForAnyOtherHost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(trusted_for_another_host(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vr
