// Windows and routing with real web views: decks go to the deck window,
// frames keep what they embed, other sites go to the browser, the share
// window is frameless and goes with the deck window, Reload on the engine's
// page for a failed load loads the address again, and a link from a second
// start wins over the launcher's hand-over to the dashboard (the later of two
// links wins; a link that gives main no page leaves it on the dashboard).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "app/links/deep_links.h"
#include "app/menus/app_menu.h"
#include "app/windows/navigation.h"
#include "app/windows/rera_url.h"
#include "app/windows/window_services.h"
#include "app/windows/windows.h"
#include "commands/channel.h"
#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/fake_deck_host.h"
#include "support/launcher_schemes.h"
#include "support/soup_server.h"
#include "support/stub_opener.h"
#include "support/test_framework.h"
#include "support/webview.h"

namespace vr {
namespace {

GtkFramework* framework = nullptr;
testing::FakeDeckHost* host = nullptr;
testing::PageServer* loopback = nullptr;
std::string opener_log;

const std::string kDeckPath = "/@ana/talk/";

// The deck host with its pages, listening on the test port.
void start_host() {
  host = new vr::testing::FakeDeckHost(VR_TEST_TLS, VR_TEST_PORT);
  host->page("/app/", "<!doctype html><title>dashboard</title><a id=deck href='" + kDeckPath +
                          "'>deck</a><a id=away href='" + loopback->url("/away?q=1") + "'>away</a>");
  host->page("/app/embed", "<!doctype html><title>embed</title><iframe src='" + kDeckPath + "'></iframe>");
  host->page("/app/linked", "<!doctype html><title>linked</title>");
  host->page("/app/settings", "<!doctype html><title>settings</title>");
  host->page("/app/second", "<!doctype html><title>second</title>");
  // A dashboard link the host sends on to a deck, and one it answers
  // without a page.
  host->route("GET", "/app/go", [](const testing::HostRequest&) {
    return testing::HostAnswer{302, "", "text/html", {{"Location", kDeckPath}}};
  });
  host->route("GET", "/app/nothing",
              [](const testing::HostRequest&) { return testing::HostAnswer{204, "", "text/html"}; });
  // And one it answers with a file to save.
  host->route("GET", "/app/export", [](const testing::HostRequest&) {
    return testing::HostAnswer{
        200, "slide,notes\n", "text/csv", {{"Content-Disposition", "attachment; filename=\"deck.csv\""}}};
  });
  host->page(kDeckPath, "<!doctype html><title>deck</title>");
}

// The launcher's host check, answered when the test lets it: the launcher
// page in main asks "launcher_state" and hands over to the dashboard when the
// answer says the host is there.
struct HostCheck {
  std::vector<std::shared_ptr<CommandResponder>> held;
  int asked = 0;
  bool answer_at_once = false;  // later checks are answered as they come
  void answer_all() {
    auto calls = std::move(held);
    held.clear();
    for (auto& responder : calls) responder->resolve(state());
  }
  static nlohmann::json state() { return {{"reraHost", host->url("")}, {"online", true}, {"version", "0.3.1"}}; }
} host_check;

bool handle_command(CommandCall& call) {
  if (call.name != "launcher_state") return false;
  ++host_check.asked;
  if (host_check.answer_at_once) {
    call.responder->resolve(HostCheck::state());
  } else {
    host_check.held.push_back(call.responder);
  }
  return true;
}

std::shared_ptr<GtkWebWindow> gtk(const std::string& label) { return testing::gtk_window_of(*framework, label); }

std::string js(const std::string& label, const std::string& body) {
  auto w = gtk(label);
  return w ? testing::run_js(w->web_view(), body) : "(no window)";
}

std::string read_opener_log() { return testing::read_text(opener_log); }

void close_all() {
  for (auto& w : framework->windows()) w->close();
  testing::pump_until([] { return framework->windows().empty(); }, 10);
}

std::shared_ptr<GtkWebWindow> open_main(const std::string& url) {
  close_all();
  WindowSpec spec = main_window_spec(*framework);
  spec.url = url;
  auto made = framework->create_window(spec);
  auto w = std::static_pointer_cast<GtkWebWindow>(std::get<std::shared_ptr<Window>>(made));
  EXPECT_TRUE(testing::wait_loaded(w->web_view(), url));
  return w;
}

TEST(Routing, ADeckLinkOpensTheDeckWindowWhileMainKeepsItsPage) {
  auto main = open_main(host->url("/app/"));
  EXPECT_EQ(js("main", "window.marker = 42; document.querySelector('#deck').click(); return 1;"), "1");
  ASSERT_TRUE(testing::pump_until([] { return gtk("rera") != nullptr; }, 15));
  ASSERT_TRUE(testing::wait_loaded(gtk("rera")->web_view(), host->url(kDeckPath)));
  EXPECT_EQ(js("rera", "return document.title;"), "\"deck\"");
  testing::pump_for(0.5);
  EXPECT_EQ(js("main", "return [location.href, window.marker];"), "[\"" + host->url("/app/") + "\",42]");
}

TEST(Routing, ADeckInAFrameOfTheDashboardStaysInItsFrame) {
  auto main = open_main(host->url("/app/embed"));
  std::string title = js("main", R"js(
    const frame = document.querySelector('iframe');
    await new Promise((resolve) => {
      if (frame.contentDocument && frame.contentDocument.title === 'deck') resolve();
      frame.addEventListener('load', resolve);
    });
    return frame.contentDocument.title;
  )js");
  EXPECT_EQ(title, "\"deck\"");
  testing::pump_for(0.5);
  EXPECT_EQ(gtk("rera"), nullptr);
  EXPECT_EQ(js("main", "return location.pathname;"), "\"/app/embed\"");
}

TEST(Routing, AnotherSiteGoesToTheBrowserAndMainReturns) {
  std::filesystem::remove(opener_log);
  auto main = open_main(host->url("/app/"));
  EXPECT_EQ(js("main", "document.querySelector('#away').click(); return 1;"), "1");
  ASSERT_TRUE(testing::pump_until([] { return !read_opener_log().empty(); }, 15));
  EXPECT_EQ(read_opener_log(), loopback->url("/away?q=1") + "\n");
  ASSERT_TRUE(testing::pump_until(
      [&] { return std::string(webkit_web_view_get_uri(main->web_view())) == host->url("/app/"); }, 15));
  EXPECT_TRUE(testing::wait_loaded(main->web_view(), host->url("/app/")));
}

TEST(Routing, TheShareWindowIsFramelessAndGoesWithTheDeckWindow) {
  open_main(host->url("/app/"));
  uint16_t port = static_cast<uint16_t>(loopback->port());
  trust_loopback_port(port);
  Url deck = *Url::parse(loopback->url("/deck"));
  open_in_rera_window(*framework, deck);
  ASSERT_TRUE(testing::pump_until([] { return gtk("rera") != nullptr; }, 15));
  ASSERT_TRUE(testing::wait_loaded(gtk("rera")->web_view(), deck.href()));

  auto made = open_share_window(*framework, *Url::parse(loopback->url("/deck?projector")));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Window>>(made));
  auto share = gtk("share");
  ASSERT_TRUE(testing::wait_loaded(share->web_view()));
  EXPECT_FALSE(gtk_window_get_decorated(share->gtk_window()));
  int width = 0, height = 0;
  gtk_window_get_size(share->gtk_window(), &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);
  EXPECT_EQ(std::string(gtk_window_get_title(share->gtk_window())), "Vessa Rera \u2014 share window");

  gtk("rera")->close();
  EXPECT_TRUE(testing::pump_until([] { return !gtk("rera") && !gtk("share"); }, 10));
  EXPECT_TRUE(gtk("main"));
  untrust_loopback_port(port);
}

bool host_saw(const std::string& path) {
  for (const auto& seen : host->requests())
    if (seen.path == path) return true;
  return false;
}

// With the deck host down, a deck link leaves the engine's page for the failed
// load in the deck window and a dashboard link leaves it in main. Once the
// host answers, Reload loads the address that failed again, not that page.
TEST(Routing, ReloadOnAPageThatFailedToLoadLoadsTheAddressAgain) {
  struct Case {
    std::string name;
    std::string label;
    std::string path;
    std::string title;
  } cases[] = {{"a deck link in the deck window", "rera", kDeckPath, "deck"},
               {"a dashboard link in main", "main", "/app/linked", "linked"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_main("about:blank");
    const std::string url = host->url(c.path);
    delete host;  // the host's port refuses from now on
    host = nullptr;
    struct Restart {
      ~Restart() {
        if (!host) start_host();
      }
    } restart;
    if (c.label == "rera") {
      open_in_rera_window(*framework, *Url::parse(url));
    } else {
      framework->window("main")->navigate(url);
    }
    ASSERT_TRUE(testing::pump_until([&] { return gtk(c.label) != nullptr; }, 15));
    auto window = gtk(c.label);
    ASSERT_TRUE(testing::wait_loaded(window->web_view(), url));
    ASSERT_TRUE(testing::pump_until([&] { return focused_or_main_window(*framework) == window; }, 10))
        << "Reload goes to the window with the focus, else to main";

    start_host();
    handle_menu_event(*framework, "reload");
    EXPECT_TRUE(testing::pump_until([&] { return host_saw(c.path); }, 15))
        << "the host saw no request for the address that failed; " << host->answered();
    EXPECT_TRUE(testing::wait_loaded(window->web_view(), url));
    EXPECT_EQ(js(c.label, "return document.title;"), "\"" + c.title + "\"");
  }
  close_all();
}

// The page main last committed to and whether it has finished loading.
struct MainLoads {
  std::string committed;
  bool finished = false;
};

void note_main_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* loads = static_cast<MainLoads*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    loads->committed = uri ? uri : "";
    loads->finished = false;
  } else if (event == WEBKIT_LOAD_FINISHED && !loads->committed.empty()) {
    loads->finished = true;
  }
}

void pump_ms(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  testing::pump_until([&] { return std::chrono::steady_clock::now() >= end; }, 1);
}

// What a second start sends, and the host check's answer, each at its moment
// (milliseconds from the first).
struct Step {
  int at_ms;
  std::string link;  // "vessa-rera://open?path=..."; empty: the check is answered
};

// Main on the launcher with its host check held, as at start-up. Runs the
// steps, then waits until a page other than the launcher's has replaced it
// and loaded with nothing else on its way, and returns that page; empty when
// main never got there (it stayed on the launcher or on no page).
class LauncherRace {
 public:
  LauncherRace() {
    close_all();
    asked_ = host_check.asked;
    host_check.answer_at_once = false;
    auto made = framework->create_window(main_window_spec(*framework));
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<Window>>(made));
    main_ = gtk("main");
    watch_ = g_signal_connect(main_->web_view(), "load-changed", G_CALLBACK(note_main_load), &loads_);
  }
  ~LauncherRace() {
    g_signal_handler_disconnect(main_->web_view(), watch_);
    host_check.answer_at_once = false;
    close_all();
  }

  std::string run(const std::vector<Step>& steps) {
    if (!std::exchange(first_, false)) {
      host_check.answer_at_once = false;
      asked_ = host_check.asked;
      main_->navigate(launcher_);
    }
    if (!testing::pump_until([&] { return host_check.asked > asked_ && uri() == launcher_; }, 15)) {
      ADD_FAILURE() << "the launcher never checked the host";
      return "";
    }
    loads_ = MainLoads{};
    const auto start = std::chrono::steady_clock::now();
    for (const Step& step : steps) {
      pump_ms(step.at_ms - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count()));
      if (step.link.empty()) {
        // This answer and every later check's (a launcher loaded again).
        host_check.answer_at_once = true;
        host_check.answer_all();
      } else {
        on_second_instance(*framework, {step.link}, "");
      }
    }
    const bool settled = testing::pump_until(
        [&] {
          return !loads_.committed.empty() && loads_.committed != launcher_ && loads_.finished &&
                 !webkit_web_view_is_loading(main_->web_view()) && uri() == loads_.committed;
        },
        15);
    return settled ? loads_.committed : "";
  }

  std::string uri() const {
    const char* u = webkit_web_view_get_uri(main_->web_view());
    return u ? u : "";
  }
  std::shared_ptr<GtkWebWindow> main() const { return main_; }

 private:
  std::shared_ptr<GtkWebWindow> main_;
  gulong watch_ = 0;
  MainLoads loads_;
  int asked_ = 0;
  bool first_ = true;  // main starts on the launcher
  const std::string launcher_ = launcher_url().href();
};

// While main shows the launcher and its host check is under way, a dashboard
// link from a second start comes a few milliseconds before or after the
// check's answer. A link whose page the host serves is where main ends,
// never the dashboard's home the launcher hands over to. A link that gives
// main no page (the host sends it on to a deck, which opens in the deck
// window, answers 204, or with a file to save) leaves main on the dashboard's home, neither on the
// launcher nor on no page.
TEST(Routing, ADashboardLinkWinsOverTheLaunchersHandOverInEitherOrder) {
  struct Kind {
    std::string path;
    std::string ends_on;  // main's page
    std::string title;
    bool deck;  // the deck window shows the deck
  } kinds[] = {{"/app/linked", "/app/linked", "linked", false},
               {"/app/go", "/app/", "dashboard", true},
               {"/app/nothing", "/app/", "dashboard", false},
               {"/app/export", "/app/", "dashboard", false}};
  LauncherRace race;
  for (const Kind& kind : kinds) {
    for (bool link_first : {true, false}) {
      for (int round = 0; round < 10; ++round) {
        const int offset_ms = round % 5 + 1;
        SCOPED_TRACE(kind.path + ", " + (link_first ? "the link first" : "the answer first") + ", " +
                     std::to_string(offset_ms) + " ms apart, round " + std::to_string(round + 1));
        const Step link{0, "vessa-rera://open?path=" + kind.path};
        const Step answer{0, ""};
        std::vector<Step> steps = link_first ? std::vector<Step>{link, answer} : std::vector<Step>{answer, link};
        steps[1].at_ms = offset_ms;
        const std::string page = race.run(steps);
        ASSERT_EQ(page, host->url(kind.ends_on)) << "main shows " << race.uri();
        EXPECT_EQ(testing::run_js(race.main()->web_view(), "return document.title;"), "\"" + kind.title + "\"");
        if (kind.deck) {
          ASSERT_TRUE(testing::pump_until([] { return gtk("rera") != nullptr; }, 15));
          EXPECT_TRUE(testing::wait_loaded(gtk("rera")->web_view(), host->url(kDeckPath)));
        }
      }
    }
  }
}

// Two dashboard links from two second starts a few milliseconds apart (5 ms,
// and closer), the check's answer before, between or after them: main ends
// on the later link's page, in either order of the two.
TEST(Routing, TheLaterOfTwoLinksWins) {
  LauncherRace race;
  for (bool settings_first : {true, false}) {
    const std::string earlier = settings_first ? "/app/settings" : "/app/second";
    const std::string later = settings_first ? "/app/second" : "/app/settings";
    for (int gap_ms : {5, 3, 1}) {
      for (int answer_ms : {-3, gap_ms / 2, gap_ms + 2, gap_ms + 8}) {
        SCOPED_TRACE(later + " " + std::to_string(gap_ms) + " ms after " + earlier + ", the answer at " +
                     std::to_string(answer_ms) + " ms");
        const int shift = std::max(0, -answer_ms);
        std::vector<Step> steps = {{shift, "vessa-rera://open?path=" + earlier},
                                   {shift + gap_ms, "vessa-rera://open?path=" + later}};
        steps.push_back(Step{shift + answer_ms, ""});
        std::stable_sort(steps.begin(), steps.end(), [](const Step& x, const Step& y) { return x.at_ms < y.at_ms; });
        const std::string page = race.run(steps);
        ASSERT_EQ(page, host->url(later)) << "main shows " << race.uri();
      }
    }
  }
}

// Main shows the launcher's own lists (the host answers, the person chose to
// stay). A link the host sends on to a deck opens the deck window and gives
// main no page; then "Open dashboard" reaches the dashboard, without loading
// the link (or the deck) again.
TEST(Routing, OpenDashboardAfterALinkThatGaveMainNoPage) {
  close_all();
  host_check.answer_at_once = true;
  WindowSpec spec = main_window_spec(*framework);
  spec.url = launcher_url().href() + "?stay=local";
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Window>>(framework->create_window(spec)));
  auto main = gtk("main");
  const std::string open_dashboard = R"js(
    const button = document.getElementById('retry');
    while (!button || button.textContent !== 'Open dashboard' || button.disabled || document.getElementById('offline').hidden)
      await new Promise((resolve) => setTimeout(resolve, 20));
    return button.textContent;
  )js";
  ASSERT_TRUE(testing::wait_loaded(main->web_view(), spec.url));
  ASSERT_EQ(testing::run_js(main->web_view(), open_dashboard), "\"Open dashboard\"");

  auto count = [](const std::string& path) {
    int n = 0;
    for (const auto& seen : host->requests()) n += seen.path == path;
    return n;
  };
  const int links = count("/app/go");
  const int decks = count(kDeckPath);
  on_second_instance(*framework, {"vessa-rera://open?path=/app/go"}, "");
  ASSERT_TRUE(testing::pump_until([] { return gtk("rera") != nullptr; }, 15));
  ASSERT_TRUE(testing::wait_loaded(gtk("rera")->web_view(), host->url(kDeckPath)));
  ASSERT_TRUE(testing::wait_loaded(main->web_view(), spec.url));
  ASSERT_EQ(testing::run_js(main->web_view(), open_dashboard), "\"Open dashboard\"");
  EXPECT_EQ(count("/app/go"), links + 1);
  const int decks_shown = count(kDeckPath);

  ASSERT_EQ(testing::run_js(main->web_view(), "document.getElementById('retry').click(); return true;"), "true");
  EXPECT_TRUE(testing::pump_until(
      [&] {
        const char* uri = webkit_web_view_get_uri(main->web_view());
        return uri && std::string(uri) == host->url("/app/") && !webkit_web_view_is_loading(main->web_view());
      },
      15))
      << webkit_web_view_get_uri(main->web_view());
  EXPECT_TRUE(testing::wait_loaded(main->web_view(), host->url("/app/")));
  EXPECT_EQ(testing::run_js(main->web_view(), "return document.title;"), "\"dashboard\"");
  EXPECT_EQ(count("/app/go"), links + 1) << "the link was loaded again";
  EXPECT_EQ(count(kDeckPath), decks_shown) << "the deck was loaded again";
  EXPECT_GT(decks_shown, decks);
  host_check.answer_at_once = false;
  close_all();
}

TEST(WindowState, AWindowComesBackWhereItWasAndOnAScreen) {
  auto main = open_main(host->url("/app/"));
  gtk_window_move(main->gtk_window(), 200, 150);
  gtk_window_resize(main->gtk_window(), 1000, 700);
  auto placed = [&main] {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(main->gtk_window(), &x, &y);
    gtk_window_get_size(main->gtk_window(), &width, &height);
    return x == 200 && y == 150 && width == 1000 && height == 700;
  };
  testing::pump_until(placed, 10);
  main->close();
  ASSERT_TRUE(testing::pump_until([] { return !gtk("main"); }, 10));
  std::string file = *framework->config_dir() + "/.window-state.json";
  ASSERT_TRUE(std::filesystem::exists(file));

  main = open_main(host->url("/app/"));
  testing::pump_until(placed, 10);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(main->gtk_window(), &x, &y);
  gtk_window_get_size(main->gtk_window(), &width, &height);
  EXPECT_EQ(x, 200);
  EXPECT_EQ(y, 150);
  EXPECT_EQ(width, 1000);
  EXPECT_EQ(height, 700);
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  opener_log = vr::testing::install_stub_opener();

  framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.routing", std::string(VR_TEST_TLS) + "/server.pem");
  if (!framework) return 1;
  vr::testing::serve_launcher(*framework, handle_command);
  loopback = new vr::testing::PageServer();
  loopback->page("/away", "<!doctype html><title>away</title>");
  loopback->page("/deck", "<!doctype html><title>loopback deck</title>");
  start_host();
  if (!host->listening()) return 2;
  return RUN_ALL_TESTS();
}
