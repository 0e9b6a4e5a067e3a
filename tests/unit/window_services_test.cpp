#include <gtest/gtest.h>
#include <climits>
#include <optional>
#include <sys/stat.h>

#include <filesystem>

#include "app/state.h"
#include "app/windows/window_services.h"
#include "app/windows/window_state.h"
#include "app/windows/windows.h"
#include "fake_platform.h"

namespace vr {
namespace {

using testing::FakeApp;

TEST(WindowServices, ShareFillScreenFillsOrRestores) {
  MonitorInfo monitor{{0, 0, 1920, 1080}, {0, 27, 1920, 1053}, 1};
  struct Case {
    std::optional<Size> inner;
    std::vector<std::string> log;
  } cases[] = {
      {Size{1913, 1050}, {"size 1280x720", "center"}},             // within 7 both ways: restore
      {Size{1920, 1053}, {"size 1280x720", "center"}},
      {Size{1912, 1050}, {"ppos 0,27", "psize 1920x1053"}},        // 8 off: fill, below the panel
      {Size{1913, 1045}, {"ppos 0,27", "psize 1920x1053"}},
      {Size{1280, 720}, {"ppos 0,27", "psize 1920x1053"}},
      {std::nullopt, {"ppos 0,27", "psize 1920x1053"}},            // size unknown: fill
  };
  for (const Case& c : cases) {
    FakeApp app;
    auto share = app.open_window("share");
    share->monitor = monitor;
    share->inner = c.inner;
    share_fill_screen(app);
    EXPECT_EQ(share->log, c.log) << (c.inner ? c.inner->width : -1);
  }
  FakeApp app;
  auto share = app.open_window("share");
  share->monitor = std::nullopt;  // no monitor: nothing happens
  share_fill_screen(app);
  EXPECT_TRUE(share->log.empty());
  FakeApp none;
  share_fill_screen(none);  // no share window: nothing, no failure
  resize_share_window(none, 960, 540);
}

// Where the window system places the windows (Wayland), fill toggles
// maximise and sizes are only sizes: a centre request would do nothing.
TEST(WindowServices, WithoutPlacingFillMaximisesAndSizesOnlyResize) {
  MonitorInfo monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1};
  struct Case {
    bool placeable;
    std::optional<bool> maximized;
    std::optional<Size> inner;
    std::vector<std::string> fill, resize;
  } cases[] = {
      {false, false, Size{1280, 720}, {"maximize"}, {"size 960x540"}},
      {false, std::nullopt, Size{1280, 720}, {"maximize"}, {"size 960x540"}},
      // Maximised: whatever its size, back to the built-in one.
      {false, true, Size{1920, 1080}, {"unmaximize", "size 1280x720"}, {"size 960x540"}},
      {false, true, Size{1280, 720}, {"unmaximize", "size 1280x720"}, {"size 960x540"}},
      {true, true, Size{1920, 1080}, {"size 1280x720", "center"}, {"size 960x540", "center"}},
  };
  for (const Case& c : cases) {
    FakeApp app;
    app.placeable = c.placeable;
    auto share = app.open_window("share");
    share->monitor = monitor;
    share->maximized = c.maximized;
    share->inner = c.inner;
    share_fill_screen(app);
    EXPECT_EQ(share->log, c.fill) << c.placeable << " " << c.maximized.value_or(false);
    share->log.clear();
    resize_share_window(app, 960, 540);
    EXPECT_EQ(share->log, c.resize) << c.placeable;
  }
}

// A desktop that ignores maximise (sway tiles, and reports a tiled window as
// maximised) is told once, a second after a fill that changed nothing; the
// main loop is not held up meanwhile.
TEST(WindowServices, AFillTheDesktopIgnoresIsToldOnce) {
  const std::string line = "[deck] this desktop did not maximise the share window\n";
  struct Case {
    const char* what;
    bool maximized;                  // before the fill
    std::optional<bool> afterwards;  // what the desktop made of it; nullopt: the window has gone
    Size size;                       // the inner size afterwards
    bool told;
  } cases[] = {
      {"maximise ignored", false, false, {1280, 720}, true},
      {"restore ignored", true, true, {1920, 1080}, true},
      {"maximised", false, true, {1920, 1080}, false},
      {"restored", true, false, {1280, 720}, false},
      {"resized without the state", false, false, {1920, 1080}, false},
      {"closed meanwhile", false, std::nullopt, {1280, 720}, false},
  };
  for (const Case& c : cases) {
    share_fill_watch().with([](ShareFillWatch& watch) { watch = {}; });
    FakeApp app;
    app.placeable = false;
    auto share = app.open_window("share");
    share->maximized = c.maximized;
    share->inner = c.maximized ? Size{1920, 1080} : Size{1280, 720};
    share_fill_screen(app);
    EXPECT_EQ(app.main.timer_delays(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000)})
        << c.what;
    share->maximized = c.afterwards;
    share->inner = c.afterwards ? std::optional<Size>(c.size) : std::nullopt;
    ::testing::internal::CaptureStderr();
    app.main.run_timers();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.told ? line : "") << c.what;
  }

  // Once per process: later fills are neither checked nor told.
  FakeApp app;
  app.placeable = false;
  auto share = app.open_window("share");
  share->inner = Size{1280, 720};
  share_fill_watch().with([](ShareFillWatch& watch) { watch = {}; });
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    share_fill_screen(app);
    share->maximized = false;  // ignored
    app.main.run_timers();
  }
  share_fill_screen(app);
  EXPECT_TRUE(app.main.timer_delays().empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);

  // Only the latest fill's check counts: filled and restored within the
  // second is no sign of a desktop that ignores them.
  share_fill_watch().with([](ShareFillWatch& watch) { watch = {}; });
  share->maximized = false;
  share_fill_screen(app);  // maximised by the fake at once
  share_fill_screen(app);  // restored
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app.main.run_timers(), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Where the application places windows itself, fill is a move and a size.
  FakeApp x11;
  auto placed = x11.open_window("share");
  placed->monitor = MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1};
  share_fill_screen(x11);
  EXPECT_TRUE(x11.main.timer_delays().empty());
  share_fill_watch().with([](ShareFillWatch& watch) { watch = {}; });
}

TEST(WindowServices, LauncherAndPresenting) {
  EXPECT_EQ(launcher_url().href(), "app://localhost/index.html");
  EXPECT_EQ(launcher_url("/app/offline").href(), "app://localhost/index.html?next=%2Fapp%2Foffline");
  EXPECT_EQ(launcher_url("a b*~").href(), "app://localhost/index.html?next=a+b*%7E");

  FakeApp app;
  EXPECT_FALSE(is_presenting(app));
  focus_main_window(app);  // no main window: nothing
  EXPECT_EQ(focused_or_main_window(app), nullptr);
  auto main = app.open_window("main");
  auto share = app.open_window("share");
  EXPECT_TRUE(is_presenting(app));
  app.open.erase("share");
  EXPECT_FALSE(is_presenting(app));
  auto rera = app.open_window("rera");
  EXPECT_TRUE(is_presenting(app));
  EXPECT_EQ(focused_or_main_window(app), main);
  rera->focused = true;
  EXPECT_EQ(focused_or_main_window(app), rera);
  rera->focused = std::nullopt;  // a failed question counts as not focused
  EXPECT_EQ(focused_or_main_window(app), main);

  show_launcher_with_next(app, "/app/local");
  focus_main_window(app);
  EXPECT_EQ(main->log, (std::vector<std::string>{"navigate app://localhost/index.html?next=%2Fapp%2Flocal",
                                                 "unminimize", "show", "focus"}));
}

TEST(Windows, TheDeckWindowIsReusedAndItsEndClosesTheShareWindow) {
  FakeApp app;
  auto deck = *Url::parse("https://decks.vessa-rera.example/@ana/talk/");
  open_in_rera_window(app, *Url::parse("https://elsewhere.example/@ana/talk/"));  // no deck: dropped
  open_in_rera_window(app, deck);
  open_in_rera_window(app, deck);
  app.main.pump();
  ASSERT_EQ(app.created, std::vector<std::string>{"rera"});
  const WindowSpec& spec = app.open["rera"]->spec;
  EXPECT_EQ(spec.width, 1280);
  EXPECT_EQ(spec.height, 800);
  EXPECT_EQ(spec.min_width, 480);
  EXPECT_TRUE(spec.decorations);
  EXPECT_EQ(app.open["rera"]->log, (std::vector<std::string>{"navigate " + deck.href(), "unminimize", "show", "focus"}));

  auto made = open_share_window(app, deck);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Window>>(made));
  const WindowSpec& share = app.open["share"]->spec;
  EXPECT_FALSE(share.decorations);
  EXPECT_FALSE(share.keep_state);
  EXPECT_EQ(share.title, "Vessa Rera \u2014 share window");
  EXPECT_EQ(share.width, 1280);
  EXPECT_EQ(share.height, 720);

  // The share window goes: the deck page learns it.
  share.on_event(WindowEvent::Destroyed);
  EXPECT_EQ(app.open["rera"]->log.back(), "eval window.__reraShell?.setShareOpen(false)");
  // The deck window goes: the share window closes, the kept deck is forgotten.
  last_good_urls().with([](auto& m) { m["rera"] = "x", m["share"] = "y"; });
  app.open["rera"]->spec.on_event(WindowEvent::Focused);
  EXPECT_NE(app.open["share"]->log.size(), 1u);
  app.open["rera"]->spec.on_event(WindowEvent::Destroyed);
  EXPECT_EQ(app.open["share"]->log, std::vector<std::string>{"close"});
  EXPECT_EQ(last_good_urls().copy(), (std::map<std::string, std::string>{{"share", "y"}}));
  last_good_urls().with([](auto& m) { m.clear(); });
}

TEST(Windows, ADeckWindowThatCannotBeBuiltIsReported) {
  FakeApp app;
  app.create_failure = "out of windows";
  ::testing::internal::CaptureStderr();
  open_in_rera_window(app, *Url::parse("https://decks.vessa-rera.example/talk"));
  app.main.pump();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[deck] could not open the deck window: out of windows\n");
}

TEST(WindowState, FileRoundTripAndPlaceOnAMonitor) {
  WindowStates states{{"main", {100, 50, 1440, 900, false, false, true}}, {"rera", {-3000, 10, 800, 600, true, false, true}}};
  std::string text = serialize_window_states(states);
  WindowStates back = parse_window_states(text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["rera"].x, -3000);
  EXPECT_TRUE(back["rera"].maximized);
  EXPECT_TRUE(parse_window_states("{not json").empty());
  EXPECT_EQ(parse_window_states(R"({"main":{"x":1},"rera":{"x":0,"y":0,"width":10,"height":10}})").size(), 1u);

  std::vector<Rect> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    SavedWindow w;
    bool kept;
  } cases[] = {
      {{100, 50, 800, 600}, true},
      {{2000, 100, 800, 600}, true},    // on the second monitor
      {{-3000, 10, 800, 600}, false},   // that monitor is gone
      {{100, 2000, 800, 600}, false},   // below every monitor
      {{3180, 10, 800, 600}, false},    // only 20 px of it would show
      {{-700, 10, 800, 600}, true},     // 100 px show: reachable
      // Edges beyond int's range (no overflow on the way).
      {{INT_MAX - 10, 10, INT_MAX, 600}, false},
      {{INT_MIN, 10, INT_MAX, 600}, false},
      {{100, INT_MAX, 800, INT_MAX}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(restored_position(c.w, monitors).has_value(), c.kept) << c.w.x << "," << c.w.y;
}

TEST(WindowState, AnEntryWithANumberBeyondIntIsSkipped) {
  struct Case {
    const char* x;
    std::optional<int> read;  // nullopt: the entry is skipped
  } cases[] = {
      {"-2147483648", INT_MIN},
      {"2147483647", INT_MAX},
      {"12.9", 12},  // a fraction is cut off
      {"-2147483648.5", INT_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"4294967396", std::nullopt},  // would wrap round to 100
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"2147483648.0", std::nullopt},
      {"\"5\"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(R"({"main":{"x":)") + c.x + R"(,"y":0,"width":10,"height":10}})";
    WindowStates states = parse_window_states(text);
    if (!c.read) {
      EXPECT_TRUE(states.empty()) << c.x;
      continue;
    }
    ASSERT_EQ(states.size(), 1u) << c.x;
    EXPECT_EQ(states["main"].x, *c.read) << c.x;
  }
  EXPECT_TRUE(parse_window_states(R"({"main":{"x":0,"y":0,"width":1e10,"height":10}})").empty());
}

// A tiling desktop reports the windows it tiles as maximised; it is told
// apart by maximising a window unasked as the window first appears.
TEST(WindowState, OnlyAMaximiseAskedForOrMadeAfterTheWindowAppearedIsKept) {
  enum Step { Ask, NormalFirst, MaxFirst, Normal, Max };  // "First": before the first frame
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool kept;
  } cases[] = {
      {"never shown", {}, false},
      {"tiled as it appeared", {NormalFirst, MaxFirst}, false},
      {"tiled, reported in one go", {MaxFirst}, false},
      {"restored maximised from the saved state", {Ask, NormalFirst, MaxFirst}, true},
      {"maximised by the user after appearing normal", {NormalFirst, Normal, Max}, true},
      {"tiled, floated, then maximised by the user", {NormalFirst, MaxFirst, Normal, Max}, true},
      {"tiled, then full screen and back", {MaxFirst, Max, Max}, false},
      {"tiled, then floated", {MaxFirst, Normal}, false},
      {"restored maximised, then un-maximised", {Ask, MaxFirst, Normal}, false},
      {"maximised by the user, then un-maximised", {NormalFirst, Max, Normal}, false},
  };
  for (const Case& c : cases) {
    MaximizedState state;
    for (Step step : c.steps) {
      if (step == Ask)
        state.asked_to_maximize();
      else
        state.state_changed(step == MaxFirst || step == Max, step == NormalFirst || step == MaxFirst);
    }
    EXPECT_EQ(state.keep_as_maximized(), c.kept) << c.name;
  }
}

TEST(WindowServices, DataFolderIsPrivateAndFallsBackSafely) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("vr-data-" + std::to_string(getpid()));
  fs::remove_all(root);
  FakeApp app;
  app.data = (root / "share" / "example.vessarera.desktop").string();
  EXPECT_EQ(app_data_dir(app), *app.data);
  struct stat st;
  ASSERT_EQ(stat(app.data->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // No resolvable data folder: the temporary one, only when it is ours and private.
  fs::create_directories(root / "tmp");
  const char* tmpdir = getenv("TMPDIR");
  const std::optional<std::string> saved_tmpdir = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  fs::path shared = root / "tmp" / "example.vessarera.desktop";
  fs::create_directories(shared);
  chmod(shared.c_str(), 0777);  // someone made it open to all: not used
  app.data = std::nullopt;
  std::string fallback = app_data_dir(app);
  EXPECT_NE(fallback, shared.string());
  ASSERT_EQ(stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(app_data_dir(app), fallback) << "made once per process";
  // Removed, and its name taken by a folder open to all: a new private one.
  fs::remove_all(fallback);
  fs::create_directories(fallback);
  chmod(fallback.c_str(), 0777);
  std::string again = app_data_dir(app);
  EXPECT_NE(again, fallback);
  ASSERT_EQ(stat(again.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(app_data_dir(app), again);
  if (saved_tmpdir)
    setenv("TMPDIR", saved_tmpdir->c_str(), 1);
  else
    unsetenv("TMPDIR");
  fs::remove_all(root);
}

TEST(WindowServices, NowMillisIsTheWallClock) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  uint64_t now = now_millis();
  EXPECT_GE(now, static_cast<uint64_t>(before));
  EXPECT_LT(now, static_cast<uint64_t>(before) + 1000);
}

}  // namespace
}  // namespace vr
