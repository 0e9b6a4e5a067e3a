// The three windows of the test variant under a real window manager, on a
// presenter's desk: the laptop (1920x1080 at 0,0, primary, a 30-pixel panel
// at its top) and the projector (1920x1080 at 1920,0). Runs under
// tests/support/with-wm-display.sh. Geometry is read from outside with
// xwininfo and xprop, windows are driven with real key and pointer events
// (xdotool) and with the window manager's own requests (wmctrl), and the
// pages are the fake deck host's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/fake_deck_host.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace vr::testing {
namespace {

namespace fs = std::filesystem;

const std::string kShareTitle = "Vessa Rera \u2014 share window";
const std::string kDeckPath = "/@team/talk/";
const std::string kDeckLink = "vessa-rera://open?path=" + kDeckPath;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

// The work areas: the laptop below its panel, and the whole projector.
constexpr Rect kLaptopWork{0, 30, 1920, 1050};
constexpr Rect kProjector{1920, 0, 1920, 1080};

// A window of width x height in the middle of an area.
Rect centred(const Rect& area, int width, int height) {
  return Rect{area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height};
}

// The dashboard, and the deck page that the deck and share windows show. In
// the deck window "p" asks for the share window the way the deck engine
// does; in the share window "4" and "9" give the slide stage that shape.
// Both tell the host when they are loaded.
const char* kDashboard = "<!doctype html><title>Dashboard</title><body style='background:#123'>Dashboard";
const char* kDeck = R"html(<!doctype html><html><head><title>Talk</title>
<style>html, body { margin: 0; height: 100%; background: #234; } .rera-stage { width: 400px; height: 225px; }</style>
</head><body><div class="rera-stage"></div><script>
window.addEventListener('keydown', (event) => {
  const stage = document.querySelector('.rera-stage');
  if (event.key === 'p') window.open(location.href + '?projector', 'rera-projector-talk');
  if (event.key === '4') stage.style.height = '300px';
  if (event.key === '9') stage.style.height = '225px';
});
// Tells the host that the page, and the shell's handlers before it, are in.
fetch(location.search.includes('projector') ? '/ready-share' : '/ready-deck');
</script></body></html>)html";

std::string run(std::vector<std::string> argv) {
  Child child(std::move(argv));
  if (!child.wait_exit(20)) return "";
  return child.all_out();
}

bool wait_until(const std::function<bool()>& done, double seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The visible windows whose whole title is `title`.
std::vector<std::string> windows_titled(const std::string& title) {
  std::string out = run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  std::vector<std::string> ids;
  std::istringstream in(out);
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

std::string window_titled(const std::string& title, double seconds = 30) {
  std::vector<std::string> ids;
  wait_until([&] { return (ids = windows_titled(title)).size() == 1; }, seconds);
  return ids.size() == 1 ? ids.front() : "";
}

// The window's inner area (menu bar included) on the screen.
Rect geometry(const std::string& id) {
  std::string out = run({"/usr/bin/xwininfo", "-id", id});
  auto field = [&](const std::string& name) {
    std::smatch m;
    std::regex re(name + ":\\s*(-?[0-9]+)");
    return std::regex_search(out, m, re) ? std::stoi(m[1]) : -1;
  };
  return Rect{field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

std::string prop(const std::string& id, const std::string& name) {
  return run({"/usr/bin/xprop", "-id", id, name});
}

// left, right, top, bottom of the window manager's frame.
std::vector<int> frame_extents(const std::string& id) {
  std::vector<int> values;
  std::string out = prop(id, "_NET_FRAME_EXTENTS");
  auto eq = out.find('=');
  if (eq == std::string::npos) return values;
  std::istringstream in(out.substr(eq + 1));
  for (std::string v; std::getline(in, v, ',');) values.push_back(std::stoi(v));
  return values;
}

// The frame's place: where the window manager put the decorated window.
Rect frame_of(const std::string& id) {
  Rect r = geometry(id);
  auto e = frame_extents(id);
  if (e.size() == 4) r = Rect{r.x - e[0], r.y - e[2], r.width, r.height};
  return r;
}

bool has_state(const std::string& id, const std::string& state) {
  return prop(id, "_NET_WM_STATE").find(state) != std::string::npos;
}

bool maximized(const std::string& id) {
  return has_state(id, "_NET_WM_STATE_MAXIMIZED_VERT") && has_state(id, "_NET_WM_STATE_MAXIMIZED_HORZ");
}

// Waits for the window to settle at `want`; false (and the last geometry
// in `seen`) when it does not.
bool settles_at(const std::string& id, const Rect& want, Rect& seen, double seconds = 20) {
  return wait_until([&] { return (seen = geometry(id)) == want; }, seconds);
}

#define EXPECT_SETTLES(id, want)                                   \
  do {                                                             \
    Rect seen_;                                                    \
    EXPECT_TRUE(settles_at(id, want, seen_)) << "at " << seen_;    \
  } while (0)

void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  run(std::move(args));
}

void wmctrl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/wmctrl");
  run(std::move(args));
}

// Makes the window the active one, as a click on it or the task bar would.
bool activate(const std::string& id) {
  xdotool({"windowactivate", "--sync", id});
  return wait_until([&] { return run({"/usr/bin/xdotool", "getactivewindow"}).find(id) == 0; }, 10);
}

// Real key presses to the active window.
void keys(const std::string& id, std::vector<std::string> combos) {
  ASSERT_TRUE(activate(id));
  for (auto& combo : combos) {
    xdotool({"key", combo});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

struct Home : TempHome {
  Home() : TempHome("windows") {}
  fs::path state_file() const { return root / "config" / VR_IDENTIFIER_TEST / ".window-state.json"; }
  nlohmann::json saved_state() const {
    std::ifstream in(state_file());
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::json::parse(s.str(), nullptr, false);
  }
};

// The fake deck host with the dashboard and the deck, and the application.
struct Desk {
  explicit Desk(Home& home) : home(home), host(VR_TEST_TLS, VR_TEST_PORT) {
    host.page("/app/", kDashboard);
    host.page("/app/settings", "<!doctype html><title>Settings</title>");
    host.page(kDeckPath, kDeck);
  }
  struct Running {
    std::unique_ptr<Child> app;
    std::string main, deck;  // the windows, empty when they did not show
  };
  // Starts the application, waits for the dashboard and opens the deck.
  Running start_with_deck() {
    Running r{std::make_unique<Child>(std::vector<std::string>{VR_APP_TEST}, home.env()), "", ""};
    r.main = window_titled("Dashboard");
    if (!r.main.empty()) r.deck = open_deck();
    return r;
  }
  // A second start with a deep link; the running instance takes it.
  void deep_link(const std::string& link) {
    Child second({VR_APP_TEST, link}, home.env());
    EXPECT_EQ(second.wait_exit(30), 0);
  }
  std::string open_deck() {
    deep_link(kDeckLink);
    return window_titled("Talk");
  }
  Home& home;
  FakeDeckHost host;
};

// The pointer on the projector: a window built centred must still open on
// the primary monitor.
void pointer_on_projector() { xdotool({"mousemove", "2880", "540"}); }

TEST(Windows, MainAndDeckOpenDecoratedAndCentredWithTheirMinimumCountedLikeTheirSize) {
  Home home;
  Desk desk(home);
  ASSERT_TRUE(desk.host.listening());
  pointer_on_projector();
  auto [app, main, deck] = desk.start_with_deck();
  ASSERT_FALSE(main.empty() || deck.empty()) << app->err();

  struct Case {
    std::string id;
    int width, height, min_width, min_height;
  } cases[] = {{main, 1440, 900, 640, 420}, {deck, 1280, 800, 480, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id == main ? "main" : "rera");
    // Decorated: the window manager framed it with a title bar.
    auto extents = frame_extents(c.id);
    ASSERT_EQ(extents.size(), 4u);
    EXPECT_GT(extents[2], 0) << "a title bar";
    // Its size, menu bar included, placed in the middle of the laptop's
    // work area (the frame where a window of that size is centred).
    EXPECT_SETTLES(c.id, (Rect{geometry(c.id).x, geometry(c.id).y, c.width, c.height}));
    Rect want = centred(kLaptopWork, c.width, c.height);
    EXPECT_EQ(frame_of(c.id), want);
    // The minimum counts the menu bar the way the size does.
    std::string hints = prop(c.id, "WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: " + std::to_string(c.min_width) + " by " + std::to_string(c.min_height)),
              std::string::npos)
        << hints;
    xdotool({"windowsize", c.id, "100", "100"});
    EXPECT_TRUE(wait_until([&] {
      Rect r = geometry(c.id);
      return r.width == c.min_width && r.height == c.min_height;
    })) << geometry(c.id);
  }
  EXPECT_TRUE(app->running()) << app->err();
}

// The share window's whole life on the desk: opened from the deck with the
// pointer on the projector, filled and restored on the laptop, dragged by
// its page onto the projector, filled and restored there, sized from the
// Share menu, fitted to the slide, and left alone in full screen.
TEST(Windows, TheShareWindowOpensFillsRestoresAndSizesOnTheMonitorItIsOn) {
  Home home;
  Desk desk(home);
  ASSERT_TRUE(desk.host.listening());
  auto [app, main, deck] = desk.start_with_deck();
  ASSERT_FALSE(main.empty() || deck.empty()) << app->err();
  pointer_on_projector();
  keys(deck, {"p"});
  std::string share = window_titled(kShareTitle);
  ASSERT_FALSE(share.empty()) << app->err();
  ASSERT_TRUE(desk.host.wait_for_request("/ready-share", 30));

  // Frameless, and in the middle of the primary monitor's work area.
  EXPECT_EQ(frame_extents(share), (std::vector<int>{0, 0, 0, 0}));
  Rect on_laptop = centred(kLaptopWork, 1280, 720);
  EXPECT_SETTLES(share, on_laptop);

  // A double click on the page fills the laptop's work area, below the
  // panel; Shift+Ctrl+F brings it back, centred.
  xdotool({"mousemove", "960", "540"});
  xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_SETTLES(share, kLaptopWork);
  keys(share, {"shift+ctrl+f"});
  EXPECT_SETTLES(share, on_laptop);

  // Dragged by its page onto the projector: it follows the pointer.
  // The drag starts once the pointer has travelled a few pixels: nudge it
  // until the window follows, then carry it across in steps.
  xdotool({"mousemove", "700", "500"});
  xdotool({"mousedown", "1"});
  int pointer = 710;
  xdotool({"mousemove", std::to_string(pointer), "500"});
  bool follows = wait_until([&] {
    xdotool({"mousemove", std::to_string(pointer += 2), "500"});
    return geometry(share).x != on_laptop.x;
  });
  EXPECT_TRUE(follows) << "the window manager never moved the window";
  int lag = pointer - geometry(share).x;
  for (int x = pointer + 100; x <= 2620; x += 100) {
    xdotool({"mousemove", std::to_string(x), "500"});
    wait_until([&] { return x - geometry(share).x <= lag; }, 5);
  }
  xdotool({"mousemove", "2620", "500"});
  wait_until([&] { return 2620 - geometry(share).x <= lag; }, 5);
  xdotool({"mouseup", "1"});
  Rect dragged;
  EXPECT_TRUE(wait_until([&] {
    dragged = geometry(share);
    return dragged.x >= on_laptop.x + 1920 - 100 && dragged.x <= on_laptop.x + 1920 && dragged.y == on_laptop.y;
  })) << dragged;
  EXPECT_GE(dragged.x, kProjector.x) << "on the projector";

  // On the projector it fills the whole monitor, and comes back centred on
  // it rather than on the laptop.
  xdotool({"mousemove", "2880", "540"});
  xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_SETTLES(share, kProjector);
  xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_SETTLES(share, centred(kProjector, 1280, 720));

  // Fitted to a 4:3 slide while filling the projector, it stays on it: as
  // high as the projector, as wide as the slide, centred. Filled again, and
  // restored.
  xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_SETTLES(share, kProjector);
  keys(share, {"4", "ctrl+0"});
  EXPECT_SETTLES(share, centred(kProjector, 1440, 1080));
  xdotool({"mousemove", "2880", "540"});
  xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_SETTLES(share, kProjector);
  xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
  Rect restored = centred(kProjector, 1280, 720);
  EXPECT_SETTLES(share, restored);
  // Centred at 1280 x 720, 4:3 would reach 60 pixels below the projector:
  // the window moves up to its bottom edge, and stays there at 16:9.
  keys(share, {"ctrl+0"});
  EXPECT_SETTLES(share, (Rect{restored.x, 120, 1280, 960}));
  keys(share, {"9", "ctrl+0"});
  EXPECT_SETTLES(share, (Rect{restored.x, 120, 1280, 720}));

  // The Share menu of the deck window: "960 × 540", centred at that size.
  keys(deck, {"F10", "Right", "Right", "Down", "Down", "Return"});
  Rect small = centred(kProjector, 960, 540);
  EXPECT_SETTLES(share, small);

  // Fitting to the slide (Ctrl+0): 4:3 makes it 720 high, 16:9 540 again;
  // the width and place stay.
  keys(share, {"4", "ctrl+0"});
  EXPECT_SETTLES(share, (Rect{small.x, small.y, 960, 720}));
  keys(share, {"9", "ctrl+0"});
  EXPECT_SETTLES(share, small);

  // In full screen fitting changes nothing.
  wmctrl({"-i", "-r", share, "-b", "add,fullscreen"});
  EXPECT_SETTLES(share, kProjector);
  keys(share, {"4", "ctrl+0"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(geometry(share), kProjector);
  EXPECT_TRUE(has_state(share, "_NET_WM_STATE_FULLSCREEN"));
  EXPECT_TRUE(app->running()) << app->err();
}

// Closes a window the way its close button does, through the window manager.
void wm_close(const std::string& id) { wmctrl({"-i", "-c", id}); }

// Closes the deck window, then the main window: the last window closed
// through the window manager ends the application with status 0.
void close_through_the_window_manager(Child& app, const std::string& deck, const std::string& main) {
  wm_close(deck);
  EXPECT_TRUE(wait_until([&] { return windows_titled("Talk").empty(); }));
  wm_close(main);
  EXPECT_EQ(app.wait_exit(30), 0) << app.err();
}

TEST(Windows, MaximisedAndFullScreenComeBackAndRestoreDownToTheNormalSize) {
  Home home;
  Desk desk(home);
  ASSERT_TRUE(desk.host.listening());
  {
    auto [app, main, deck] = desk.start_with_deck();
    ASSERT_FALSE(main.empty() || deck.empty()) << app->err();
    Rect seen;
    ASSERT_TRUE(settles_at(main, Rect{geometry(main).x, geometry(main).y, 1440, 900}, seen)) << seen;
    ASSERT_TRUE(settles_at(deck, Rect{geometry(deck).x, geometry(deck).y, 1280, 800}, seen)) << seen;
    wmctrl({"-i", "-r", main, "-b", "add,maximized_vert,maximized_horz"});
    wmctrl({"-i", "-r", deck, "-b", "add,fullscreen"});
    EXPECT_TRUE(wait_until([&] { return maximized(main) && geometry(main).width == 1920; }));
    EXPECT_TRUE(wait_until([&] { return has_state(deck, "_NET_WM_STATE_FULLSCREEN"); }));
    EXPECT_SETTLES(deck, (Rect{0, 0, 1920, 1080}));
    // Closing the last window through the window manager ends the
    // application with status 0.
    close_through_the_window_manager(*app, deck, main);
  }
  auto saved = home.saved_state();
  for (auto [label, width, height] : {std::tuple{"main", 1440, 900}, {"rera", 1280, 800}}) {
    EXPECT_EQ(saved[label]["width"], width) << saved.dump();
    EXPECT_EQ(saved[label]["height"], height) << saved.dump();
  }
  EXPECT_EQ(saved["main"]["maximized"], true);
  EXPECT_EQ(saved["rera"]["fullscreen"], true);

  auto [app, main, deck] = desk.start_with_deck();
  ASSERT_FALSE(main.empty() || deck.empty()) << app->err();
  EXPECT_TRUE(wait_until([&] { return maximized(main); }));
  EXPECT_TRUE(wait_until([&] { return has_state(deck, "_NET_WM_STATE_FULLSCREEN"); }));
  // "Restore down" and leaving full screen return to the normal sizes, in
  // the middle of the laptop's work area where they were.
  wmctrl({"-i", "-r", main, "-b", "remove,maximized_vert,maximized_horz"});
  wmctrl({"-i", "-r", deck, "-b", "remove,fullscreen"});
  EXPECT_TRUE(wait_until([&] { return geometry(main).width == 1440 && geometry(main).height == 900; }))
      << geometry(main);
  EXPECT_TRUE(wait_until([&] { return geometry(deck).width == 1280 && geometry(deck).height == 800; }))
      << geometry(deck);
  EXPECT_EQ(frame_of(main), centred(kLaptopWork, 1440, 900));
  EXPECT_EQ(frame_of(deck), centred(kLaptopWork, 1280, 800));
}

// For the life of the object the window manager maximises every new window
// as it first appears, unasked, as a tiling desktop does with the windows
// it tiles: the desk's own openbox configuration with that rule, taken up
// by a reconfigure request (handled before any window mapped after it).
struct DesktopMaximisesNewWindows {
  DesktopMaximisesNewWindows() {
    std::ifstream in("/etc/xdg/openbox/rc.xml");
    std::stringstream s;
    s << in.rdbuf();
    std::string rc = s.str();
    auto end = rc.find("</applications>");
    EXPECT_NE(end, std::string::npos);
    if (end == std::string::npos) return;
    rc.insert(end, "<application class=\"*\"><maximized>yes</maximized></application>\n");
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << rc;
    run({"/usr/bin/openbox", "--reconfigure"});
  }
  ~DesktopMaximisesNewWindows() {
    fs::remove(file());
    run({"/usr/bin/openbox", "--reconfigure"});
  }
  static fs::path file() { return fs::path(getenv("XDG_CONFIG_HOME")) / "openbox" / "rc.xml"; }
};

TEST(Windows, AWindowTheDesktopMaximisedAsItAppearedIsNotKeptAsMaximised) {
  Home home;
  Desk desk(home);
  ASSERT_TRUE(desk.host.listening());
  {
    DesktopMaximisesNewWindows tiling;
    Child app({VR_APP_TEST}, home.env());
    std::string main = window_titled("Dashboard");
    ASSERT_FALSE(main.empty()) << app.err();
    EXPECT_TRUE(wait_until([&] { return maximized(main) && geometry(main).width == 1920; })) << geometry(main);
    wm_close(main);
    EXPECT_EQ(app.wait_exit(30), 0) << app.err();
  }
  // Kept with its last normal size, the built-in one.
  auto saved = home.saved_state();
  EXPECT_EQ(saved["main"]["maximized"], false) << saved.dump();
  EXPECT_EQ(saved["main"]["width"], 1440) << saved.dump();
  EXPECT_EQ(saved["main"]["height"], 900) << saved.dump();
}

// The projector unplugged for the life of the object, then plugged back in.
struct ProjectorUnplugged {
  ProjectorUnplugged() {
    run({"/usr/bin/xrandr", "--output", "DUMMY1", "--off"});
    wait_until([] { return run({"/usr/bin/xrandr", "--listmonitors"}).find("Monitors: 1") == 0; });
  }
  ~ProjectorUnplugged() {
    run({"/usr/bin/xrandr", "--output", "DUMMY1", "--mode", "1920x1080", "--pos", "1920x0"});
    wait_until([] { return run({"/usr/bin/xrandr", "--listmonitors"}).find("Monitors: 2") == 0; });
  }
};

TEST(Windows, AWindowSavedOnTheUnpluggedProjectorComesBackOnTheLaptop) {
  Home home;
  Desk desk(home);
  ASSERT_TRUE(desk.host.listening());
  {
    auto [app, main, deck] = desk.start_with_deck();
    ASSERT_FALSE(main.empty() || deck.empty()) << app->err();
    xdotool({"windowmove", deck, "2300", "150"});
    EXPECT_TRUE(wait_until([&] { return geometry(deck).x >= 2300; })) << geometry(deck);
    close_through_the_window_manager(*app, deck, main);
  }
  EXPECT_GE(home.saved_state()["rera"]["x"], 2300) << home.saved_state().dump();

  ProjectorUnplugged unplugged;
  auto [app, main, deck] = desk.start_with_deck();
  ASSERT_FALSE(main.empty() || deck.empty()) << app->err();
  Rect seen;
  EXPECT_TRUE(settles_at(deck, Rect{geometry(deck).x, geometry(deck).y, 1280, 800}, seen)) << seen;
  EXPECT_EQ(frame_of(deck), centred(kLaptopWork, 1280, 800)) << "wholly on the laptop";
}

TEST(Windows, ADeepLinkBringsBackTheMainWindowAndClosingTheDeckClosesTheShareWindow) {
  Home home;
  Desk desk(home);
  ASSERT_TRUE(desk.host.listening());
  auto [app, main, deck] = desk.start_with_deck();
  ASSERT_FALSE(main.empty() || deck.empty()) << app->err();
  keys(deck, {"p"});
  ASSERT_FALSE(window_titled(kShareTitle).empty()) << app->err();

  // Minimised, then a link: the main window is back and has the focus.
  xdotool({"windowminimize", "--sync", main});
  EXPECT_TRUE(wait_until([&] { return has_state(main, "_NET_WM_STATE_HIDDEN"); }));
  desk.deep_link("vessa-rera://open?path=/app/settings");
  EXPECT_TRUE(wait_until([&] { return !has_state(main, "_NET_WM_STATE_HIDDEN"); }));
  EXPECT_TRUE(wait_until([&] { return run({"/usr/bin/xdotool", "getactivewindow"}).find(main) == 0; }))
      << "active: " << run({"/usr/bin/xdotool", "getactivewindow"}) << " main: " << main;
  EXPECT_TRUE(desk.host.wait_for_request("/app/settings", 20));

  // Closing the deck window with the window manager closes the share
  // window too; the main window stays, and closing it ends with status 0.
  wm_close(deck);
  EXPECT_TRUE(wait_until([&] { return windows_titled("Talk").empty() && windows_titled(kShareTitle).empty(); }));
  EXPECT_TRUE(app->running()) << app->err();
  std::string settings = window_titled("Settings");
  ASSERT_EQ(settings, main);
  wm_close(main);
  EXPECT_EQ(app->wait_exit(30), 0) << app->err();
}

}  // namespace
}  // namespace vr::testing
