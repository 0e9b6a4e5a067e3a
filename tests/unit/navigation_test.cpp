#include <gtest/gtest.h>

#include "app/hooks.h"
#include "app/windows/navigation.h"
#include "app/windows/rera_url.h"
#include "app/state.h"
#include "app/windows/window_services.h"
#include "app/windows/windows.h"
#include "fake_platform.h"

namespace vr {
namespace {

using testing::FakeApp;

// A clean slate for each case: no kept pages, no trusted port but 5173.
struct Routing : ::testing::Test {
  void SetUp() override {
    PATH = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "/nonexistent", 1);  // no real browser opens from unit tests
    clean_slate();
  }
  // Also run before each row of a table.
  void clean_slate() {
    last_good_urls().with([](auto& m) { m.clear(); });
    main_link_under_way().with([](auto& link) { link.reset(); });
    trust_loopback_port(5173);
    recent_visits.clear();
    app_hooks().record_recent_visit = [this](App&, const Url& u) {
      recent_visits.push_back(u.href());
      return recent_changes;
    };
    app_hooks().request_tray_rebuild = [this](App&) { ++tray_rebuilds; };
  }
  void TearDown() override {
    app_hooks() = AppHooks{};
    untrust_loopback_port(5173);
    setenv("PATH", PATH.c_str(), 1);
  }
  std::shared_ptr<testing::FakeWindow> open(FakeApp& app, const std::string& label, const std::string& url) {
    WindowSpec spec;
    spec.label = label;
    spec.url = url;
    app.create_window(spec);
    return app.open[label];
  }
  std::vector<std::string> recent_visits;
  bool recent_changes = true;
  int tray_rebuilds = 0;
  std::string PATH;
};

struct LoadCase {
  const char* label;
  const char* url;
  const char* kept_before;  // the label's entry before the load, or nullptr
  // What follows:
  std::vector<std::string> window_log;  // requests to the window itself
  const char* kept_after;               // the label's entry after, or nullptr
  bool deck_window;                     // a deck window was opened
  bool main_focused_with;               // "main" was navigated and brought forward
  bool browser;                         // the hand-over line was written
};

TEST_F(Routing, PageLoadTable) {
  const std::string deck = "https://decks.vessa-rera.example/@ana/talk/";
  const std::string dash = "https://vessa-rera.example/app/";
  const std::string launcher = "app://localhost/index.html";
  const std::string loop = "http://127.0.0.1:5173/";
  const std::string foreign = "https://elsewhere.example/page?secret=1";
  std::vector<LoadCase> cases = {
      // main
      {"main", deck.c_str(), dash.c_str(), {"navigate " + dash}, dash.c_str(), true, false, false},
      {"main", deck.c_str(), nullptr, {"navigate " + launcher}, nullptr, true, false, false},
      {"main", dash.c_str(), nullptr, {}, dash.c_str(), false, false, false},
      {"main", "https://vessa-rera.example/pricing?x=1", nullptr, {}, "https://vessa-rera.example/pricing?x=1", false,
       false, false},
      {"main", "app://localhost/index.html?next=%2Fapp", nullptr, {}, "app://localhost/index.html?next=%2Fapp",
       false, false, false},
      {"main", foreign.c_str(), dash.c_str(), {"navigate " + dash}, dash.c_str(), false, false, true},
      {"main", foreign.c_str(), nullptr, {"navigate " + launcher}, nullptr, false, false, true},
      {"main", "about:blank", nullptr, {}, nullptr, false, false, false},
      // rera
      {"rera", deck.c_str(), nullptr, {}, deck.c_str(), false, false, false},
      {"rera", loop.c_str(), nullptr, {}, loop.c_str(), false, false, false},
      {"rera", launcher.c_str(), deck.c_str(), {"navigate " + deck}, deck.c_str(), false, true, false},
      {"rera", "https://vessa-rera.example/app/settings", deck.c_str(), {"navigate " + deck}, deck.c_str(), false,
       true, false},
      {"rera", "https://vessa-rera.example/app", deck.c_str(), {"navigate " + deck}, deck.c_str(), false, true,
       false},
      {"rera", "https://vessa-rera.example/app/a..b", deck.c_str(), {"navigate " + deck}, deck.c_str(), false, false,
       true},
      {"rera", "https://vessa-rera.example/app/x%2e%2e", deck.c_str(), {"navigate " + deck}, deck.c_str(), false,
       false, true},
      {"rera", "https://vessa-rera.example/pricing", deck.c_str(), {"navigate " + deck}, deck.c_str(), false, false,
       true},
      {"rera", foreign.c_str(), nullptr, {"close"}, nullptr, false, false, true},
      // share: the rules of the windows other than main
      {"share", deck.c_str(), nullptr, {}, deck.c_str(), false, false, false},
      {"share", foreign.c_str(), nullptr, {"close"}, nullptr, false, false, true},
      {"share", foreign.c_str(), deck.c_str(), {"navigate " + deck}, deck.c_str(), false, false, true},
      {"share", launcher.c_str(), nullptr, {"close"}, nullptr, false, true, false},
  };
  for (const LoadCase& c : cases) {
    clean_slate();
    FakeApp app;
    auto main = open(app, "main", "app://localhost/index.html");
    auto window = std::string(c.label) == "main" ? main : open(app, c.label, "about:blank");
    if (c.kept_before) last_good_urls().with([&](auto& m) { m[c.label] = c.kept_before; });
    main->log.clear();
    ::testing::internal::CaptureStderr();
    handle_page_load(app, c.label, c.url, PageLoad::Finished);  // ignored
    handle_page_load(app, c.label, c.url, PageLoad::Started);
    app.main.pump();
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string where = std::string(c.label) + " " + c.url;

    std::vector<std::string> log = window->log;
    if (window == main && c.main_focused_with) log.clear();
    if (window != main || !c.main_focused_with) {
      EXPECT_EQ(log, c.window_log) << where;
    }
    auto kept = last_good_urls().with([&](auto& m) -> std::optional<std::string> {
      auto f = m.find(c.label);
      return f == m.end() ? std::nullopt : std::optional<std::string>(f->second);
    });
    EXPECT_EQ(kept.value_or("(none)"), c.kept_after ? c.kept_after : "(none)") << where;
    EXPECT_EQ(app.open.count("rera") && std::string(c.label) != "rera", c.deck_window) << where;
    if (c.main_focused_with) {
      EXPECT_EQ(main->log, (std::vector<std::string>{std::string("navigate ") + c.url, "unminimize", "show", "focus"}))
          << where;
    }
    if (c.browser) {
      auto origin = Url::parse(c.url)->origin();
      EXPECT_NE(err.find("[deck] the " + std::string(c.label) + " window left for " + origin +
                         " \u2014 handing that to the browser\n"),
                std::string::npos)
          << where << ": " << err;
      EXPECT_EQ(err.find("secret"), std::string::npos) << "only the origin is written";
    } else {
      EXPECT_EQ(err, "") << where;
    }
  }
}

TEST_F(Routing, RecentVisitsFromTheDeckWindowOnly) {
  FakeApp app;
  open(app, "main", "app://localhost/index.html");
  open(app, "rera", "about:blank");
  open(app, "share", "about:blank");
  handle_page_load(app, "rera", "https://decks.vessa-rera.example/@ana/talk/3?x", PageLoad::Started);
  handle_page_load(app, "rera", "http://127.0.0.1:5173/", PageLoad::Started);  // trusted loopback: not recent
  handle_page_load(app, "share", "https://decks.vessa-rera.example/@ana/talk/", PageLoad::Started);
  EXPECT_EQ(recent_visits, std::vector<std::string>{"https://decks.vessa-rera.example/@ana/talk/3?x"});
  EXPECT_EQ(tray_rebuilds, 1);
  recent_changes = false;  // the same deck again: no rebuild
  handle_page_load(app, "rera", "https://decks.vessa-rera.example/@ana/talk/3?x", PageLoad::Started);
  EXPECT_EQ(tray_rebuilds, 1);
}

TEST_F(Routing, NavigationRules) {
  struct Case {
    const char* url;
    std::optional<bool> main_frame;
    bool allowed;
    const char* log;       // nullptr: no line
    const char* top = "";  // the window's page
  } cases[] = {
      {"vdshell://localhost/title?t=x", std::nullopt, false, "[deck] refused to navigate to vdshell:\u2026\n"},
      {"https://vdshell.localhost/x", std::nullopt, false, "[deck] refused to navigate to https:\u2026\n"},
      {"ipc://localhost/settings_get", std::nullopt, true, nullptr},
      {"http://example.com/", std::nullopt, true, nullptr},
      {"https://example.com/", true, true, nullptr},
      {"app://localhost/index.html", std::nullopt, true, nullptr},
      {"about:blank", std::nullopt, true, nullptr},
      {"mailto:someone@example.com", std::nullopt, false, nullptr},
      {"file:///etc/passwd", std::nullopt, false, "[deck] refused to navigate to file:\u2026\n"},
      {"javascript:alert(1)", std::nullopt, false, "[deck] refused to navigate to javascript:\u2026\n"},
      // A page's own content in a frame of its own, never as the window's page.
      {"data:text/html,hi", std::nullopt, true, nullptr},
      {"data:text/html,hi", false, true, nullptr},
      {"data:text/html,hi", true, false, "[deck] refused to navigate to data:\u2026\n"},
      {"blob:https://example.com/0b2c", false, true, nullptr},
      {"blob:https://example.com/0b2c", true, false, "[deck] refused to navigate to blob:\u2026\n"},
      // The launcher's pages in a frame: only the launcher itself may frame
      // them. Whose frame it is is known once the answer arrives.
      {"app://localhost/index.html", false, true, nullptr, "app://localhost/index.html"},
      {"app://localhost/launcher.css", false, true, nullptr, "app://localhost/"},
      {"app://localhost/index.html", std::nullopt, true, nullptr, "https://vessa-rera.example/app/"},
      {"app://localhost/index.html", true, true, nullptr, "https://vessa-rera.example/app/"},
      {"app://localhost/index.html", false, false, "[deck] refused to navigate to app:\u2026\n",
       "https://vessa-rera.example/app/"},
      {"app://localhost/index.html", false, false, "[deck] refused to navigate to app:\u2026\n",
       "http://127.0.0.1:4173/"},
      {"app://localhost/index.html", false, false, "[deck] refused to navigate to app:\u2026\n",
       "app://localhost:8080/index.html"},
      {"app://other/index.html", false, false, "[deck] refused to navigate to app:\u2026\n", "app://other/"},
      {"app://localhost/index.html", false, false, "[deck] refused to navigate to app:\u2026\n", "about:blank"},
      {"app://localhost/index.html", false, false, "[deck] refused to navigate to app:\u2026\n", ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(navigation_allowed(NavigationRequest{c.url, c.main_frame, c.top}), c.allowed) << c.url << " in " << c.top;
    std::string err = ::testing::internal::GetCapturedStderr();
    if (std::string(c.url).rfind("mailto:", 0) == 0) continue;  // the opener's own line, if any
    EXPECT_EQ(err, c.log ? c.log : "") << c.url;
  }
}

TEST_F(Routing, MainSendsItsOwnDeckNavigationsToTheDeckWindow) {
  FakeApp app;
  auto main = open(app, "main", "https://vessa-rera.example/app/");
  const char* deck = "https://decks.vessa-rera.example/@ana/talk/";
  // Asked for: the frame is not known yet, so it goes on.
  EXPECT_TRUE(route_main_navigation(app, NavigationRequest{deck, std::nullopt}));
  // A frame of the dashboard keeps its deck.
  EXPECT_TRUE(route_main_navigation(app, NavigationRequest{deck, false}));
  app.main.pump();
  EXPECT_FALSE(app.open.count("rera"));
  // The window's own page: refused, and the deck opens in the deck window.
  EXPECT_FALSE(route_main_navigation(app, NavigationRequest{deck, true}));
  EXPECT_FALSE(app.open.count("rera")) << "built on the main thread, not here";
  app.main.pump();
  ASSERT_TRUE(app.open.count("rera"));
  EXPECT_EQ(app.open["rera"]->spec.url, deck);
  EXPECT_TRUE(main->log.empty());
  // Other addresses follow the common rules.
  EXPECT_TRUE(route_main_navigation(app, NavigationRequest{"https://vessa-rera.example/app/x", true}));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(route_main_navigation(app, NavigationRequest{"file:///x", std::nullopt}));
  ::testing::internal::GetCapturedStderr();
}

// A link sent to main while it shows the launcher: the launcher page's own
// hand-over to the dashboard, asked for before the link's navigation has
// ended, is refused and the link asked for again; nothing else is held up,
// the application's own loads included (an earlier link's among them).
TEST_F(Routing, ALinkSentToMainIsNotSupersededByTheLaunchersHandOver) {
  const std::string launcher = "app://localhost/index.html";
  const std::string home = "https://vessa-rera.example/app/";
  const std::string link = "https://vessa-rera.example/app/settings?tab=2";
  const std::string off = "https://vessa-rera.example/pricing";
  // What became of the link's navigation before the request.
  enum class Then { Nothing, PageStarted, PageKept, MainGone };
  auto by_app = [](NavigationRequest request) {
    request.asked_by_app = true;
    return request;
  };
  struct Case {
    const char* name;
    bool link_sent;
    Then then;
    NavigationRequest request;
    bool allowed;
  } cases[] = {
      {"the launcher's hand-over", true, Then::Nothing, {home, std::nullopt, launcher}, false},
      {"the hand-over to another dashboard page", true, Then::Nothing, {home + "local", std::nullopt, launcher}, false},
      {"the link's own navigation", true, Then::Nothing, by_app({link, std::nullopt, launcher}), true},
      {"an earlier link's navigation", true, Then::Nothing, by_app({home + "second", std::nullopt, launcher}), true},
      {"the application's own load of the home", true, Then::Nothing, by_app({home, std::nullopt, launcher}), true},
      {"the link's load sent on by its host", true, Then::Nothing, {home + "login", std::nullopt, launcher, true},
       true},
      {"an answer in the main frame", true, Then::Nothing, {home, true, launcher}, true},
      {"an address off the dashboard", true, Then::Nothing, {off, std::nullopt, launcher}, true},
      {"a navigation of the dashboard's page", true, Then::Nothing, {home, std::nullopt, home + "x"}, true},
      {"after the link's page (or another) replaced the launcher", true, Then::PageStarted,
       {home, std::nullopt, launcher}, true},
      {"after the link gave main no page", true, Then::PageKept, {home, std::nullopt, launcher}, true},
      {"after the main window went", true, Then::MainGone, {home, std::nullopt, launcher}, true},
      {"no link sent", false, Then::Nothing, {home, std::nullopt, launcher}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clean_slate();
    FakeApp app;
    auto main = open(app, "main", launcher);
    if (c.link_sent) send_link_to_main(app, link);
    if (c.then == Then::PageStarted) handle_page_load(app, "main", link, PageLoad::Started);
    if (c.then == Then::PageKept) handle_page_load(app, "main", launcher, PageLoad::Kept);
    if (c.then == Then::MainGone) main_window_gone();
    app.main.pump();
    main->log.clear();
    EXPECT_EQ(route_main_navigation(app, c.request), c.allowed);
    app.main.pump();
    if (c.allowed) {
      EXPECT_EQ(main->log, std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(main->log, std::vector<std::string>{"navigate " + link});
    // Until the link's navigation has ended, however often the launcher
    // hands over.
    main->log.clear();
    EXPECT_FALSE(route_main_navigation(app, c.request));
    app.main.pump();
    EXPECT_EQ(main->log, std::vector<std::string>{"navigate " + link});
  }
  // The link itself goes to main; one that holds a secret (the sign-in's
  // completion) goes unstored, also when it is asked for again. Of two links,
  // the later one is asked for again.
  clean_slate();
  FakeApp app;
  auto main = open(app, "main", launcher);
  send_link_to_main(app, link);
  EXPECT_EQ(main->log, std::vector<std::string>{"navigate " + link});
  main->log.clear();
  const std::string complete = "https://vessa-rera.example/api/v1/desktop/complete?code=A&poll=B";
  send_link_to_main(app, complete, MainLoad::Unstored, "B");
  EXPECT_FALSE(route_main_navigation(app, NavigationRequest{home, std::nullopt, launcher}));
  app.main.pump();
  EXPECT_EQ(main->log, (std::vector<std::string>{"navigate unstored " + complete + " (secret B)",
                                                 "navigate unstored " + complete + " (secret B)"}));
  main->log.clear();
  send_link_to_main(app, link);
  EXPECT_FALSE(route_main_navigation(app, NavigationRequest{home, std::nullopt, launcher}));
  app.main.pump();
  EXPECT_EQ(main->log, (std::vector<std::string>{"navigate " + link, "navigate " + link}));
}

// A link that gives main no page (its host sends it on to a deck, answers
// without content or with a download) ends there. While main still shows
// the launcher, whose check the link's load may have cut short or whose
// hand-over was refused for it, the launcher is loaded again; any other page
// main keeps stays as it is, and so does main when no link was under way.
TEST_F(Routing, ALinkThatGivesMainNoPageHasTheLauncherLoadedAgain) {
  const std::string launcher = "app://localhost/index.html";
  const std::string local = launcher + "?stay=local";
  const std::string home = "https://vessa-rera.example/app/";
  const std::string link = "https://vessa-rera.example/app/go";
  struct Case {
    const char* name;
    bool link_sent;
    std::string kept;                   // the page main keeps
    const char* kept_before;            // main's entry of the last good pages
    std::vector<std::string> main_log;  // what main is asked after
  } cases[] = {
      {"on the launcher", true, launcher, launcher.c_str(), {"navigate " + launcher}},
      {"on the launcher's own lists", true, local, local.c_str(), {"navigate " + local}},
      {"on the launcher, nothing kept yet", true, launcher, nullptr, {"navigate " + launcher}},
      {"on the dashboard", true, home, home.c_str(), {}},
      {"on the launcher, no link under way", false, launcher, launcher.c_str(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clean_slate();
    FakeApp app;
    auto main = open(app, "main", c.kept);
    if (c.kept_before) last_good_urls().with([&](auto& m) { m["main"] = c.kept_before; });
    if (c.link_sent) send_link_to_main(app, link);
    main->log.clear();
    handle_page_load(app, "main", c.kept, PageLoad::Kept);
    app.main.pump();
    EXPECT_EQ(main->log, c.main_log);
    // The link's navigation has ended: the launcher's hand-over goes.
    EXPECT_TRUE(route_main_navigation(app, NavigationRequest{home, std::nullopt, launcher}));
    // Once: a second Kept loads nothing.
    main->log.clear();
    handle_page_load(app, "main", c.kept, PageLoad::Kept);
    app.main.pump();
    EXPECT_EQ(main->log, std::vector<std::string>{});
  }
  // Another window's page kept ends no link of main's.
  clean_slate();
  FakeApp app;
  auto main = open(app, "main", launcher);
  send_link_to_main(app, link);
  open(app, "rera", "https://decks.vessa-rera.example/@ana/talk/");
  handle_page_load(app, "rera", "https://decks.vessa-rera.example/@ana/talk/", PageLoad::Kept);
  EXPECT_FALSE(route_main_navigation(app, NavigationRequest{home, std::nullopt, launcher}));
}

TEST_F(Routing, OpenInBrowserRefusesOtherSchemes) {
  struct Case {
    const char* text;
    const char* log;
  } cases[] = {
      {"ftp://example.com/file", "[deck] refused to open a ftp: link outside the app\n"},
      {"javascript:alert(1)", "[deck] refused to open a javascript: link outside the app\n"},
      {"not a url", ""},
      // With no opener on PATH, the start fails and says so.
      {"https://example.com/", "[deck] could not open a link in the browser: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    open_in_browser(c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log) << c.text;
  }
}

}  // namespace
}  // namespace vr
