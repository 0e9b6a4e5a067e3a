// A page whose address holds a secret (the sign-in's completion page holds
// the poll token), loaded so that the web view's disk cache keeps no record
// of the address: the page is cacheable, fetches a subresource of its own and
// moves on to another cacheable page, as a host may answer it; or it stays
// and is loaded again (reloaded every way a reload can come); or the host
// answers it with a redirect to an ordinary page, which stays ordinary; or
// the secret comes back in another address (one the completion is sent on
// to, one the page makes), whose loads go unstored too. The folders the web
// views write are the user's alone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/menus/app_menu.h"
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
const std::string kStayingSecret = "Wq3secret-of-the-page-that-stays";
const std::string kRedirectedSecret = "Kf8secret-of-the-redirected-page";
const std::string kKeptQueryToken = "Hx4token-the-redirect-keeps";
const std::string kAddedQueryToken = "Pv7token-of-the-page-that-adds";
const std::string kFormToken = "Jd2token-of-the-page-with-a-form";
const std::vector<std::pair<std::string, std::string>> kCacheable = {
    {"Cache-Control", "public, max-age=86400"}, {"Last-Modified", "Mon, 02 Feb 2026 10:00:00 GMT"}};

int count_requests(const std::string& path) {
  int n = 0;
  for (const auto& seen : host->requests()) n += seen.path == path;
  return n;
}

TEST(UnstoredLoad, TheDiskCacheKeepsNoRecordOfTheAddress) {
  const char* cache_home = std::getenv("XDG_CACHE_HOME");
  ASSERT_TRUE(cache_home && *cache_home);
  auto window = testing::reopen_window(*framework, "main", "about:blank");

  window->navigate_unstored(host->url("/complete?poll=" + kSecret), kSecret);
  ASSERT_TRUE(
      testing::pump_until([] { return count_requests("/signed-in.css") > 0 && count_requests("/after") > 0; }, 30));
  // The cache has written the page that came after it.
  ASSERT_TRUE(testing::pump_until([&] { return !testing::files_holding(cache_home, "after-the-page").empty(); }, 60));
  EXPECT_EQ(testing::files_holding(cache_home, kSecret), std::vector<std::string>{});
  window->close();
  testing::pump_until([] { return framework->window("main") == nullptr; }, 10);
}

// The Cache-Control header of the latest request for `path`.
std::string last_cache_control(const std::string& path) {
  std::string value = "(none)";
  for (const auto& seen : host->requests()) {
    if (seen.path != path) continue;
    value = "(none)";
    for (const auto& [name, text] : seen.headers)
      if (strcasecmp(name.c_str(), "Cache-Control") == 0) value = text;
  }
  return value;
}

// The completion page stays this time, and is loaded again: by the menu's
// Reload (Ctrl+R), by the page's own location.reload(), by the web view's own
// reload (its context menu) and by an ordinary load of its address. Each
// load goes out unstored, and afterwards no file holds the secret.
TEST(UnstoredLoad, LoadingTheAddressAgainKeepsNoRecordOfItEither) {
  const char* root = std::getenv("VR_TEST_TMP");  // home, data, config and cache folders
  ASSERT_TRUE(root && *root);
  auto window = testing::reopen_window(*framework, "main", "about:blank");

  const std::string path = "/complete-stays?poll=" + kStayingSecret;
  const std::string url = host->url(path);
  window->navigate_unstored(url, kStayingSecret);
  ASSERT_TRUE(testing::pump_until([&] { return count_requests(path) == 1; }, 30));
  ASSERT_TRUE(testing::wait_loaded(window->web_view(), url));
  EXPECT_EQ(last_cache_control(path), "no-store");

  struct Again {
    std::string name;
    std::function<void()> load;
  } agains[] = {
      {"the menu's Reload", [] { handle_menu_event(*framework, "reload"); }},
      {"the page's own location.reload()",
       [&] {
         webkit_web_view_evaluate_javascript(window->web_view(), "location.reload()", -1, nullptr, nullptr, nullptr,
                                             nullptr, nullptr);
       }},
      {"the web view's own reload", [&] { webkit_web_view_reload(window->web_view()); }},
      {"an ordinary load of the address", [&] { window->navigate(url); }},
  };
  for (const Again& again : agains) {
    SCOPED_TRACE(again.name);
    const int before = count_requests(path);
    again.load();
    ASSERT_TRUE(testing::pump_until([&] { return count_requests(path) > before; }, 30)) << host->answered();
    EXPECT_TRUE(testing::wait_loaded(window->web_view(), url));
    EXPECT_EQ(last_cache_control(path), "no-store");
  }
  // Then a cacheable page, which the cache writes.
  window->navigate(host->url("/after-stays"));
  ASSERT_TRUE(
      testing::pump_until([&] { return !testing::files_holding(root, "after-the-page-that-stayed").empty(); }, 60));
  EXPECT_EQ(testing::files_holding(root, kStayingSecret), std::vector<std::string>{});
  window->close();
  testing::pump_until([] { return framework->window("main") == nullptr; }, 10);
}

// The method and the Cache-Control header of each request for `path`, from
// the `from`th on.
std::vector<std::string> requests_from(const std::string& path, size_t from) {
  std::vector<std::string> seen;
  for (const auto& request : host->requests()) {
    if (request.path != path) continue;
    std::string cache = "(none)";
    for (const auto& [name, text] : request.headers)
      if (strcasecmp(name.c_str(), "Cache-Control") == 0) cache = text;
    seen.push_back(request.method + " " + cache);
  }
  seen.erase(seen.begin(), seen.begin() + std::min(from, seen.size()));
  return seen;
}

// The host answers the completion address with a redirect to the dashboard's
// home, which a real host may well do. The redirect goes out unstored with
// that load, but the home stays an ordinary page: a later load of it (a form
// it sends, one asked for, the page's own location.replace()) goes out as it
// was made, and the cache keeps it. The completion address, asked for in a
// spelling of its own, stays unstored; no file holds its secret.
TEST(UnstoredLoad, ThePageTheAddressIsRedirectedToStaysOrdinary) {
  const char* root = std::getenv("VR_TEST_TMP");  // home, data, config and cache folders
  ASSERT_TRUE(root && *root);
  auto window = testing::reopen_window(*framework, "main", "about:blank");
  WebKitWebView* view = window->web_view();

  const std::string path = "/complete-redirected?poll=" + kRedirectedSecret;
  const std::string home = host->url("/app/");
  window->navigate_unstored(host->url("/sign-in/.." + path), kRedirectedSecret);
  ASSERT_TRUE(testing::pump_until([&] { return count_requests(path) == 1 && count_requests("/app/") == 1; }, 30))
      << host->answered();
  ASSERT_TRUE(testing::wait_loaded(view, home));
  EXPECT_EQ(requests_from(path, 0), std::vector<std::string>{"GET no-store"});
  EXPECT_EQ(requests_from("/app/", 0), std::vector<std::string>{"GET no-store"});

  struct Later {
    std::string name;
    std::string script;  // run by the page; none: the window loads the home
    std::string method;  // of the requests for the home that follow
    bool requested;      // the engine may take the page from its memory instead
  } laters[] = {
      {"a form the page sends", "document.forms[0].submit()", "POST", true},
      {"a load of the page", "", "GET", true},
      {"the page's own location.replace()", "location.replace('/app/')", "GET", false},
  };
  for (const Later& later : laters) {
    SCOPED_TRACE(later.name);
    const size_t before = count_requests("/app/");
    ASSERT_EQ(testing::run_js(view, "window.earlier = true; return true"), "true");
    if (later.script.empty()) {
      window->navigate(home);
    } else {
      window->eval(later.script);
    }
    // A new document, loaded.
    ASSERT_TRUE(testing::pump_until(
        [&] { return testing::run_js(view, "return window.earlier === undefined", 5) == "true"; }, 30))
        << host->answered();
    EXPECT_TRUE(testing::wait_loaded(view, home));
    const std::vector<std::string> seen = requests_from("/app/", before);
    if (later.requested) {
      EXPECT_FALSE(seen.empty());
    }
    for (const std::string& request : seen) {
      EXPECT_EQ(request.substr(0, request.find(' ')), later.method) << request;
      EXPECT_EQ(request.find("no-store"), std::string::npos) << request;
    }
  }
  EXPECT_TRUE(testing::pump_until([&] { return !testing::files_holding(root, "the-dashboard-home").empty(); }, 60));

  // The completion address, loaded again with an ordinary load in the
  // spelling the engine sends, goes out unstored and is redirected again.
  const int homes = count_requests("/app/");
  window->navigate(host->url(path));
  ASSERT_TRUE(testing::pump_until([&] { return count_requests(path) == 2 && count_requests("/app/") > homes; }, 30))
      << host->answered();
  EXPECT_TRUE(testing::wait_loaded(view, home));
  EXPECT_EQ(requests_from(path, 1), std::vector<std::string>{"GET no-store"});

  // Then a cacheable page, which the cache writes.
  window->navigate(host->url("/after-redirected"));
  ASSERT_TRUE(
      testing::pump_until([&] { return !testing::files_holding(root, "after-the-redirected-page").empty(); }, 60));
  EXPECT_EQ(testing::files_holding(root, kRedirectedSecret), std::vector<std::string>{});
  window->close();
  testing::pump_until([] { return framework->window("main") == nullptr; }, 10);
}

// The completion's poll token in an address other than the one asked for:
// the host's completion sends the page on to an address that keeps its query,
// then the page is reloaded; or the completion page adds to its own query,
// then its new address is loaded. Each load of an address holding the token
// goes out unstored, and afterwards no file holds the token; a page without
// it stays ordinary and is kept. A form the completion page sends to its own
// address keeps its method.
TEST(UnstoredLoad, NoAddressHoldingTheTokenIsKept) {
  const char* root = std::getenv("VR_TEST_TMP");  // home, data, config and cache folders
  ASSERT_TRUE(root && *root);
  struct Case {
    std::string name;
    std::string token;
    std::string path;                          // the completion address asked for
    std::string lands;                         // the address its page ends on
    std::function<void(GtkWebWindow&)> again;  // a later load of that address
    std::string sent_again;                    // its method and Cache-Control
    std::string after;                         // an ordinary page, then
  } cases[] = {
      {"a redirect that keeps the query, then Reload", kKeptQueryToken,
       "/complete-keeps?code=ABCD-EFGH&poll=" + kKeptQueryToken, "/app/done?code=ABCD-EFGH&poll=" + kKeptQueryToken,
       [](GtkWebWindow&) { handle_menu_event(*framework, "reload"); }, "GET no-store", "/after-keeps"},
      {"a page that adds a query, then a load", kAddedQueryToken,
       "/complete-adds?code=ABCD-EFGH&poll=" + kAddedQueryToken,
       "/complete-adds?code=ABCD-EFGH&poll=" + kAddedQueryToken + "&step=2",
       [](GtkWebWindow& window) {
         window.navigate(host->url("/complete-adds?code=ABCD-EFGH&poll=" + kAddedQueryToken + "&step=2"));
       },
       "GET no-store", "/after-adds"},
      {"a form the page sends to its own address", kFormToken, "/complete-form?code=ABCD-EFGH&poll=" + kFormToken,
       "/complete-form?code=ABCD-EFGH&poll=" + kFormToken,
       [](GtkWebWindow& window) { window.eval("document.forms[0].submit()"); }, "POST (none)", "/after-form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = testing::reopen_window(*framework, "main", "about:blank");
    window->navigate_unstored(host->url(c.path), c.token);
    ASSERT_TRUE(testing::wait_loaded(window->web_view(), host->url(c.lands))) << host->answered();
    EXPECT_EQ(requests_from(c.lands, 0), std::vector<std::string>{"GET no-store"}) << host->answered();

    c.again(*window);
    ASSERT_TRUE(testing::pump_until([&] { return requests_from(c.lands, 0).size() == 2; }, 30)) << host->answered();
    EXPECT_TRUE(testing::wait_loaded(window->web_view(), host->url(c.lands)));
    EXPECT_EQ(requests_from(c.lands, 1), std::vector<std::string>{c.sent_again});

    // Then a cacheable page, which the cache keeps.
    window->navigate(host->url(c.after));
    ASSERT_TRUE(testing::pump_until([&] { return !testing::files_holding(root, c.after.substr(1)).empty(); }, 60));
    EXPECT_EQ(testing::files_holding(root, c.token), std::vector<std::string>{});
    window->close();
    testing::pump_until([] { return framework->window("main") == nullptr; }, 10);
  }
}

// The web views' data folder (cookies, storage) and their cache folder are
// the user's alone, also when an older version left them open to others.
TEST(UnstoredLoad, TheWebViewsFoldersAreTheUsersAlone) {
  namespace fs = std::filesystem;
  const std::string id = framework->identifier();
  const fs::path cache = fs::path(std::getenv("XDG_CACHE_HOME")) / id;
  const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / id;
  for (const fs::path& dir : {cache, cache / "webview", data, data / "webview"}) {
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  // What the web views wrote is inside them.
  EXPECT_TRUE(fs::exists(cache / "webview" / "WebKitCache"));
  EXPECT_TRUE(fs::exists(data / "webview" / "cookies.sqlite"));
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  // Folders an older version made open to others.
  for (const char* base : {"XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    const char* dir = std::getenv(base);
    if (!dir || !*dir) return 3;
    const std::string folder = std::string(dir) + "/example.vessarera.test.unstored_load";
    std::filesystem::create_directories(folder + "/webview");
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    std::filesystem::permissions(folder + "/webview", std::filesystem::perms(0755));
  }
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
  host->route("GET", "/complete-stays", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{200, "<!doctype html><title>signed in</title><p>signed in</p>", "text/html"};
  });
  host->route("GET", "/after-stays", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{200, "<!doctype html><title>after</title><p>after-the-page-that-stayed</p>",
                                   "text/html", kCacheable};
  });
  host->route("GET", "/complete-redirected", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{302, "", "text/html", {{"Location", "/app/"}}};
  });
  host->route("GET", "/app/", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{200,
                                   "<!doctype html><title>home</title><p>the-dashboard-home</p>"
                                   "<form method=post action='/app/'><input name=seen value=yes></form>",
                                   "text/html", kCacheable};
  });
  host->route("POST", "/app/", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{200, "<!doctype html><title>home</title><p>the form was received</p>", "text/html"};
  });
  host->route("GET", "/after-redirected", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{200, "<!doctype html><title>after</title><p>after-the-redirected-page</p>",
                                   "text/html", kCacheable};
  });
  // A completion sent on to a page that keeps its query, one that adds to
  // its own query, and one with a form sent to its own address; each
  // cacheable, as a host may make them.
  host->route("GET", "/complete-keeps", [](const vr::testing::HostRequest& request) {
    return vr::testing::HostAnswer{302, "", "text/html",
                                   {{"Location", "/app/done" + request.target.substr(request.target.find('?'))}}};
  });
  host->route("GET", "/app/done", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{200, "<!doctype html><title>done</title><p>signed in</p>", "text/html",
                                   kCacheable};
  });
  host->route("GET", "/complete-adds", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{200,
                                   "<!doctype html><title>signed in</title><p>signed in</p><script>"
                                   "if (!location.search.includes('step=2')) location.search += '&step=2';</script>",
                                   "text/html", kCacheable};
  });
  host->route("GET", "/complete-form", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{200,
                                   "<!doctype html><title>confirm</title>"
                                   "<form method=post action=''><input name=device value=this></form>",
                                   "text/html", kCacheable};
  });
  host->route("POST", "/complete-form", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{200,
                                   "<!doctype html><title>confirmed</title>"
                                   "<link rel=stylesheet href='/signed-in.css'><p>confirmed</p>",
                                   "text/html", kCacheable};
  });
  for (const char* after : {"/after-keeps", "/after-adds", "/after-form"}) {
    host->route("GET", after, [after](const vr::testing::HostRequest&) {
      return vr::testing::HostAnswer{200, std::string("<!doctype html><title>after</title><p>") + (after + 1) + "</p>",
                                     "text/html", kCacheable};
    });
  }
  host->route("GET", "/after", [](const vr::testing::HostRequest&) {
    return vr::testing::HostAnswer{200, "<!doctype html><title>after</title><p>after-the-page</p>", "text/html",
                                   kCacheable};
  });
  return RUN_ALL_TESTS();
}
