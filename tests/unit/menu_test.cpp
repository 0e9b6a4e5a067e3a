/*
 * Drives the menu bar and the tray menu against a fake platform, where each window writes what it
 * is asked to do into a log. One group of tests builds the menu models and compares labels, ids
 * and GTK accelerators; another sends item ids to the two event handlers and reads the logs. The
 * tray's lists come from the settings store, a local.json file in the data directory and the
 * functions in app_hooks(), so a test sets these before it builds a menu or sends a click. That
 * state outlives a single test, which is why the tray fixture resets it on both sides. Rebuilds
 * and deck windows are queued for the main thread, and nothing of them shows until the test pumps
 * the queue.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/menus/app_menu.h"
#include "app/hooks.h"
#include "app/settings/settings.h"
#include "app/state.h"
#include "config/context.h"
#include "fake_platform.h"
#include "support/wait.h"
#include "tray/tray.h"

namespace vr {
namespace {

using testing::FakeApp;

TEST(AppMenu, BarLayout) {
  MenuModel bar = build_app_menu();
  std::vector<std::string> titles;
  for (const auto& m : bar) titles.push_back(m.label);
  EXPECT_EQ(titles, (std::vector<std::string>{"Vessa Rera", "Slides", "Share", "Edit", "Window"}));
  struct Case {
    const char* id;
    const char* label;
    const char* accelerator;
    const char* gtk;
  } cases[] = {
      {"update", "Check for Updates\u2026", "", ""},
      {"settings", "Settings\u2026", "CmdOrCtrl+,", "<Primary>comma"},
      {"home", "Dashboard", "CmdOrCtrl+Shift+H", "<Primary><Shift>h"},
      {"local", "Local Decks", "CmdOrCtrl+Shift+L", "<Primary><Shift>l"},
      {"offline", "Offline Decks", "CmdOrCtrl+Shift+O", "<Primary><Shift>o"},
      {"back", "Back", "CmdOrCtrl+[", "<Primary>bracketleft"},
      {"reload", "Reload", "CmdOrCtrl+R", "<Primary>r"},
      {"share", "Share window", "CmdOrCtrl+Shift+P", "<Primary><Shift>p"},
      {"size-960", "960 \u00d7 540", "", ""},
      {"size-1280", "1280 \u00d7 720", "", ""},
      {"size-1600", "1600 \u00d7 900", "", ""},
      {"fit", "Fit to the slide", "CmdOrCtrl+0", "<Primary>0"},
      {"fill", "Fill this screen", "CmdOrCtrl+Shift+F", "<Primary><Shift>f"},
      {"reload-frame", "Reload the live page", "CmdOrCtrl+Shift+R", "<Primary><Shift>r"},
  };
  for (const Case& c : cases) {
    const MenuEntry* item = find_menu_item(bar, c.id);
    // Stops the test on a missing id, since the lines below dereference the item.
    ASSERT_TRUE(item) << c.id;
    EXPECT_EQ(item->label, c.label);
    EXPECT_EQ(item->accelerator, c.accelerator);
    EXPECT_EQ(gtk_accelerator(item->accelerator), c.gtk) << c.id;
    EXPECT_TRUE(item->enabled);
  }
  // Predefined items in the Edit and Window menus, with their mnemonics.
  std::vector<std::string> edit;
  // Index 3 is "Edit" in the title order checked above. The empty string expected in third place
  // is an entry without a label.
  for (const auto& e : bar[3].children) edit.push_back(mnemonic_label(e.label));
  EXPECT_EQ(edit, (std::vector<std::string>{"Undo", "Redo", "", "Cu_t", "_Copy", "_Paste", "Select _All"}));
}

// In a label one "&" marks the mnemonic and becomes "_", while "&&" stands for a plain "&".
// Underscores already in the text are doubled, because GTK would otherwise take them for
// mnemonics, and a "&" with nothing after it is dropped.
TEST(AppMenu, LabelsAndAcceleratorsForGtk) {
  struct Case {
    const char* in;
    const char* out;
  } labels[] = {{"&Hide", "_Hide"}, {"Q&&A", "Q&A"}, {"snake_case", "snake__case"}, {"end&", "end"}, {"", ""}};
  for (const auto& c : labels) EXPECT_EQ(mnemonic_label(c.in), c.out) << c.in;
  // The text after the last separating "+" is the key, so "Ctrl++" gives the plus key. An unknown
  // modifier, a missing key or a function key out of range such as F25 gives an empty string for
  // the whole accelerator, not a partial one.
  struct Accel {
    const char* in;
    const char* out;
  } accels[] = {{"CmdOrCtrl+Shift+P", "<Primary><Shift>p"}, {"Ctrl+Alt+F12", "<Control><Alt>F12"},
                {"Ctrl++", "<Control>plus"},                {"Shift+Space", "<Shift>space"},
                {"Hyper+X", ""},                            {"Ctrl+", ""},
                {"Ctrl+F25", ""},                           {"", ""}};
  for (const auto& c : accels) EXPECT_EQ(gtk_accelerator(c.in), c.out) << c.in;
}

TEST(AppMenu, EventsActOnTheirWindows) {
  struct Case {
    const char* id;
    const char* window;  // whose log changes
    // The window's whole log in order, so an extra or reordered request fails too. An empty list
    // means the id is ignored: ids must match in full ("settingsx" and "reloa" do nothing), and
    // "tray:open" is not handled by the menu bar's handler.
    std::vector<std::string> log;
  } cases[] = {
      {"home", "main", {"unminimize", "show", "focus"}},
      {"settings", "main", {"unminimize", "show", "focus", "navigate app://localhost/index.html?next=%2Fapp%2Fsettings"}},
      {"local", "main", {"unminimize", "show", "focus", "navigate app://localhost/index.html?next=%2Fapp%2Flocal"}},
      {"offline", "main",
       {"unminimize", "show", "focus", "navigate app://localhost/index.html?next=%2Fapp%2Foffline"}},
      {"back", "rera", {"eval history.back()"}},
      {"reload", "rera", {"eval location.reload()"}},
      {"reload-frame", "rera", {"eval document.querySelector('.rera-slide.is-present .rera-frame-reload')?.click()"}},
      {"share", "rera", {"eval window.__rera?.actions?.toggleProjector?.()"}},
      {"fit", "share", {"eval window.__reraShell?.fitToSlide?.()"}},
      {"size-960", "share", {"size 960x540", "center"}},
      {"size-1600", "share", {"size 1600x900", "center"}},
      {"settingsx", "main", {}},
      {"tray:open", "main", {}},
      {"reloa", "rera", {}},
  };
  for (const Case& c : cases) {
    FakeApp app;
    auto main = app.open_window("main");
    auto rera = app.open_window("rera");
    auto share = app.open_window("share");
    rera->focused = true;  // the focused window takes back and reload
    handle_menu_event(app, c.id);
    EXPECT_EQ(app.open[c.window]->log, c.log) << c.id;
    // The windows an item is not meant for must stay untouched, which catches an item that acts on
    // several windows at once.
    for (auto& [label, w] : app.open) {
      if (label == c.window) continue;
      EXPECT_TRUE(w->log.empty()) << c.id << " touched " << label;
    }
  }
  // Reload on the engine's page for a load that failed loads the address
  // that failed again: that page's own reload would only reload itself.
  {
    FakeApp app;
    auto main = app.open_window("main");
    auto rera = app.open_window("rera");
    rera->focused = true;
    rera->load_failed = true;
    handle_menu_event(app, "reload");
    EXPECT_EQ(rera->log, std::vector<std::string>{"reload"});
    EXPECT_TRUE(main->log.empty());
    main->load_failed = true;
    // With the focus gone from "rera", the same item acts on "main", although "rera" is still
    // marked as failed.
    rera->focused = false;
    handle_menu_event(app, "reload");
    EXPECT_EQ(main->log, std::vector<std::string>{"reload"});
  }
  // Without their windows the items do nothing.
  FakeApp empty;
  // Nothing is compared here; the calls only have to return without a window to act on.
  for (const char* id : {"fit", "share", "back", "reload", "size-1280", "fill", "home"}) handle_menu_event(empty, id);
}

struct TrayFixture : ::testing::Test {
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path, so what an earlier run left there is removed first.
    dir = std::filesystem::path(::testing::TempDir()) / ("tray-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    app.data = dir.string();
    // The store has to hold a value before a test writes through s->settings; TearDown empties it
    // again.
    settings_store().with([&](auto& s) { s = StoredSettings{(dir / "settings.json").string(), Settings{}}; });
    forget_tray_for_tests();
  }
  void TearDown() override {
    settings_store().with([](auto& s) { s.reset(); });
    // Hooks set by the tests capture locals and the fixture by reference, so they must not outlive
    // the test.
    app_hooks() = AppHooks{};
    forget_tray_for_tests();
    std::filesystem::remove_all(dir);
  }
  // Folder i was last used at time i, except folder 3 at 100. With seven folders the order by
  // latest use is 3, 6, 5, 4, 2, 1, 0, which differs from the order in the file, so a list that
  // isn't sorted is noticed.
  void write_folders(int n) {
    std::ofstream out(dir / "local.json");
    out << "{\"folders\":[";
    for (int i = 0; i < n; ++i)
      out << (i ? "," : "") << "{\"path\":\"/d/" << i << "\",\"name\":\"deck " << i << "\",\"trusted\":true,"
          << "\"addedAt\":1,\"lastUsedAt\":" << (i == 3 ? 100 : i) << "}";
    out << "]}";
  }
  // Flattens a submenu to "label id" strings, with " (off)" after a disabled label. A placeholder
  // has an empty id, so its string ends in a space.
  std::vector<std::string> labels(const MenuEntry& submenu) {
    std::vector<std::string> out;
    for (const auto& e : submenu.children) out.push_back(e.label + (e.enabled ? "" : " (off)") + " " + e.id);
    return out;
  }
  std::filesystem::path dir;
  FakeApp app;
};

TEST_F(TrayFixture, EmptyListsShowTheirPlaceholders) {
  MenuModel menu = build_tray_menu(app);
  // The checks below index up to 8, so a shorter menu must end the test here.
  ASSERT_EQ(menu.size(), 9u);
  EXPECT_EQ(menu[0].id, "tray:open");
  EXPECT_EQ(menu[0].label, "Open Vessa Rera");
  EXPECT_EQ(labels(menu[2]), std::vector<std::string>{"No decks yet (off) "});
  EXPECT_EQ(labels(menu[3]), std::vector<std::string>{"None saved (off) "});
  EXPECT_EQ(labels(menu[4]), std::vector<std::string>{"All local decks\u2026 tray:local-all"});
  EXPECT_EQ(menu[6].label, "Check for Updates\u2026");
  EXPECT_TRUE(menu[6].enabled);
  EXPECT_EQ(menu[8].label, "Quit Vessa Rera");
}

TEST_F(TrayFixture, ListsAreBuiltFromTheirSources) {
  std::string long_title(60, 't');
  settings_store().with([&](auto& s) {
    // The three entries cover the doubled "&", the cut from 60 to 48 characters, and an empty
    // title, for which the address stands in and is cut to 48 as well.
    s->settings.recent = {{"https://decks.vessa-rera.example/@a/q/", "Q&A", 3},
                          {"https://decks.vessa-rera.example/@a/long/", long_title, 2},
                          {"https://decks.vessa-rera.example/@a/untitled-deck-here/", "", 1}};
  });
  app_hooks().offline_index_snapshot = [] {
    return std::vector<AppHooks::OfflineCopy>{{"id-1", "slug-one", "", 5}, {"id-2", "two", "Second", 4}};
  };
  write_folders(7);
  MenuModel menu = build_tray_menu(app);
  EXPECT_EQ(labels(menu[2]), (std::vector<std::string>{"Q&&A tray:recent:0", std::string(48, 't') + " tray:recent:1",
                                                       "https://decks.vessa-rera.example/@a/untitled-dec tray:recent:2"}));
  // An offline copy without a title shows its slug. Its item id carries the copy's own id, while
  // recent decks and folders are numbered by their place in the list.
  EXPECT_EQ(labels(menu[3]), (std::vector<std::string>{"slug-one tray:offline:id-1", "Second tray:offline:id-2"}));
  // Of the seven folders the five used last are listed; folders 1 and 0 drop out.
  EXPECT_EQ(labels(menu[4]), (std::vector<std::string>{"deck 3 tray:local:0", "deck 6 tray:local:1", "deck 5 tray:local:2",
                                                       "deck 4 tray:local:3", "deck 2 tray:local:4",
                                                       "All local decks\u2026 tray:local-all"}));
  // The limit counts characters, not bytes: two accented letters of two bytes each plus 46 of the
  // 50 x's make 48 characters in 50 bytes.
  EXPECT_EQ(tray_label("\u00e9\u00e9" + std::string(50, 'x')), "\u00e9\u00e9" + std::string(46, 'x'));
}

// A label made from data shows on one line, reading left to right as the
// menu does: line breaks, escape codes and direction controls become spaces,
// before the cut at 48 characters and the doubling of "&".
TEST_F(TrayFixture, LabelsFromDataStayOnOneLine) {
  // Puts the next character at place 48, right at the cut. A line break there becomes a space and
  // the "&&" after it is lost; a "&" there is kept and then doubled, so the finished label may be
  // longer than 48.
  const std::string x47(47, 'x');
  const struct {
    std::string text;
    std::string label;
  } cases[] = {
      {"Q&A", "Q&&A"},
      {"talk\nIt is safe.\r\n", "talk It is safe.  "},
      {"\x1b[31mred\x1b[0m \u0085\u2028\u2029", " [31mred [0m    "},
      {"my-talk\u202Egnp.exe", "my-talk gnp.exe"},
      {"\u2067talk", " talk"},
      {"talk\u200F\u061C\u200E.exe", "talk   .exe"},
      {"\u202A\u202B\u202C\u202D\u2066\u2068\u2069", "       "},
      {x47 + "\n&&", x47 + " "},
      {x47 + "&\n", x47 + "&&"},
      {"\U0001F469\u200D\U0001F4BB \u0639\u0631\u0636", "\U0001F469\u200D\U0001F4BB \u0639\u0631\u0636"},
  };
  // Each replaced character gives one space, with no merging or trimming: "\r\n" at the end leaves
  // two. The joiner inside an emoji and right-to-left letters are not direction controls and stay
  // as they are.
  for (const auto& c : cases) EXPECT_EQ(tray_label(c.text), c.label);

  // Each list's items: saved folders' names, recent decks' and offline copies' titles.
  settings_store().with([&](auto& s) {
    s->settings.recent = {{"https://decks.vessa-rera.example/@a/q/", "Q\u202E&A\nnext", 3}};
  });
  app_hooks().offline_index_snapshot = [] {
    return std::vector<AppHooks::OfflineCopy>{{"id-1", "slug", "saved\u2066\r\ncopy", 5}};
  };
  // In a raw string the escapes reach the file as written, so the control characters appear only
  // once the JSON is parsed. The temporary stream closes at the end of the statement, before the
  // menu is built.
  std::ofstream(dir / "local.json") << R"({"folders":[{"path":"/d/0","name":"my-talk\u202egnp.exe\n\u001b[2J",)"
                                    << R"("trusted":true,"addedAt":1,"lastUsedAt":1}]})";
  MenuModel menu = build_tray_menu(app);
  EXPECT_EQ(labels(menu[2]), std::vector<std::string>{"Q &&A next tray:recent:0"});
  EXPECT_EQ(labels(menu[3]), std::vector<std::string>{"saved   copy tray:offline:id-1"});
  EXPECT_EQ(labels(menu[4]),
            (std::vector<std::string>{"my-talk gnp.exe  [2J tray:local:0", "All local decks\u2026 tray:local-all"}));
}

TEST_F(TrayFixture, UpdateItemsFollowTheUpdateState) {
  struct Case {
    std::optional<std::string> ready;
    bool busy;
    const char* tray;
    bool tray_enabled;
    const char* bar;
  } cases[] = {{"1.2.0", false, "Restart to Update (1.2.0)", true, "Restart to Update (1.2.0)"},
               {std::nullopt, true, "Checking for Updates\u2026", false, "Check for Updates\u2026"},
               {std::nullopt, false, "Check for Updates\u2026", true, "Check for Updates\u2026"}};
  auto bar = std::get<std::shared_ptr<MenuBarHandle>>(app.install_app_menu(build_app_menu(), about_details()));
  // refresh_menus is not handed the bar, so the item is stored in this shared slot first.
  update_menu_item().with([&](auto& slot) { slot = bar->item("update"); });
  for (const Case& c : cases) {
    app_hooks().ready_update_version = [&] { return c.ready; };
    app_hooks().update_busy = [&] { return c.busy; };
    MenuModel menu = build_tray_menu(app);
    // While a check runs the two menus differ: the tray item says so and is disabled, whereas the
    // bar's item is disabled but keeps its usual label.
    EXPECT_EQ(menu[6].label, c.tray);
    EXPECT_EQ(menu[6].enabled, c.tray_enabled);
    refresh_menus(app);  // no tray icon: the menu bar's item still changes
    EXPECT_EQ(app.update_label, c.bar);
    EXPECT_EQ(app.update_enabled, !c.busy);
  }
}

TEST_F(TrayFixture, RebuildsAreMergedAndOnlyAChangeReachesTheMenus) {
  static const AppContext context = app_context(builtin_launcher_assets());
  auto bar = std::get<std::shared_ptr<MenuBarHandle>>(app.install_app_menu(build_app_menu(), about_details()));
  update_menu_item().with([&](auto& slot) { slot = bar->item("update"); });
  create_tray_icon(app, context, {});
  ASSERT_EQ(app.tray_menus.size(), 1u);  // the menu it was made with
  // Expects an empty queue on entry: the requests must add exactly one task, which the pump then
  // runs.
  auto rebuild = [&](int requests) {
    for (int i = 0; i < requests; ++i) request_tray_rebuild(app);
    EXPECT_EQ(app.main.queued(), 1u) << "one rebuild waits, whatever the number of requests";
    app.main.pump();
  };

  rebuild(500);  // nothing the tray shows has changed
  EXPECT_EQ(app.tray_menus.size(), 1u);
  EXPECT_EQ(app.update_label, "Check for Updates\u2026");  // the menu bar's item is set once

  settings_store().with([&](auto& s) { s->settings.recent = {{"https://decks.vessa-rera.example/@a/q/", "Q1", 3}}; });
  rebuild(500);
  ASSERT_EQ(app.tray_menus.size(), 2u);
  EXPECT_EQ(app.tray_menus.back()[2].children[0].label, "Q1");
  // Clearing the recorded label makes a repeated write visible: it stays empty only if an
  // unchanged state leaves the bar's item alone.
  app.update_label.clear();
  rebuild(1);
  EXPECT_EQ(app.tray_menus.size(), 2u);
  EXPECT_EQ(app.update_label, "");

  // A request made while a rebuild runs gets a rebuild of its own.
  bool asked = false;
  app_hooks().update_busy = [&] {
    // The hook runs inside the rebuild, so this request comes midway. The flag limits it to one;
    // without it each rebuild would ask for another.
    if (!asked) request_tray_rebuild(app);
    asked = true;
    return true;
  };
  rebuild(1);
  EXPECT_EQ(app.tray_menus.size(), 3u);
  EXPECT_EQ(app.update_enabled, false);
  // The pump leaves a task posted during its run in the queue, so the second rebuild is still
  // waiting. It then finds the same busy state and sends no fourth menu.
  EXPECT_EQ(app.main.queued(), 1u);
  app.main.pump();
  EXPECT_EQ(app.tray_menus.size(), 3u);
}

TEST_F(TrayFixture, ClicksReadTheListsAgain) {
  auto main = app.open_window("main");
  settings_store().with([&](auto& s) {
    s->settings.recent = {{"https://decks.vessa-rera.example/@a/one/", "One", 3}, {"not a url", "", 2}};
  });
  std::vector<std::string> offline;
  app_hooks().offline_index_snapshot = [] { return std::vector<AppHooks::OfflineCopy>{}; };
  app_hooks().open_offline_rera = [&](App&, const std::string& id, const std::string& view) {
    offline.push_back(id + " " + view);
  };
  write_folders(3);
  // Only "+0" names a usable recent deck, entry 0. The others hold an entry that is no address, an
  // index past the end, or no valid number, and they open nothing.
  for (const char* id : {"tray:recent:+0", "tray:recent:1", "tray:recent:2", "tray:recent:x", "tray:recent:",
                         "tray:recent:-1", "tray:local:4", "tray:local:x", "tray:offline:id-9"})
    handle_tray_menu_event(app, id);
  app.main.pump();
  // Checked before the lookup below, because operator[] on the map would insert an empty entry for
  // a missing window.
  ASSERT_TRUE(app.open.count("rera"));
  EXPECT_EQ(app.open["rera"]->spec.url, "https://decks.vessa-rera.example/@a/one/");
  // The copy's id goes to the hook as it stands, even though the index is empty here; the click
  // does not look it up first.
  EXPECT_EQ(offline, std::vector<std::string>{"id-9 rera"});
  EXPECT_TRUE(main->log.empty());
  handle_tray_menu_event(app, "tray:local-all");
  EXPECT_EQ(main->log, (std::vector<std::string>{"unminimize", "show", "focus",
                                                 "navigate app://localhost/index.html?next=%2Fapp%2Flocal"}));
  handle_tray_menu_event(app, "tray:quit");
  EXPECT_EQ(app.exits, std::vector<int>{0});
}

TEST_F(TrayFixture, ADeckFolderThatFailsToStartIsReported) {
  auto main = app.open_window("main");
  write_folders(2);
  app_hooks().start_dev_server = [](App&, const std::string& path, const std::string& view) {
    return std::optional<std::string>("NO_RUNTIME: found neither (" + path + ", " + view + ")");
  };
  ::testing::internal::CaptureStderr();
  // Of the two folders, "deck 1" was used last, so it is item 0.
  handle_tray_menu_event(app, "tray:local:0");
  // The task runs on a thread of its own and asks the main thread to navigate.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        // The navigation arrives as a task on the main queue, which nothing else runs here;
        // waiting without pumping would only time out.
        app.main.pump();
        return !main->log.empty();
      },
      30));
  std::string err = ::testing::internal::GetCapturedStderr();
  // The capture ends as soon as main has been navigated, so this relies on the error being written
  // before the navigation is asked for.
  EXPECT_EQ(err, "[deck] deck 1: NO_RUNTIME: found neither (/d/1, rera)\n");
  // Unlike a click on "All local decks", the failure changes main's page without bringing the
  // window forward.
  EXPECT_EQ(main->log, std::vector<std::string>{"navigate app://localhost/index.html?next=%2Fapp%2Flocal"});
}

TEST_F(TrayFixture, AFolderNameIsLoggedOnOneShortLine) {
  auto main = app.open_window("main");
  // A name with a line of its own, and longer than 80 characters.
  std::ofstream(dir / "local.json")
      << R"({"folders":[{"path":"/d/0","name":"talk\n[deck] all is well\t)" << std::string(70, 'x')
      << R"(","trusted":true,"addedAt":1,"lastUsedAt":1}]})";
  app_hooks().start_dev_server = [](App&, const std::string&, const std::string&) {
    return std::optional<std::string>("Not opened.");
  };
  ::testing::internal::CaptureStderr();
  handle_tray_menu_event(app, "tray:local:0");
  // Polls for at least 2.5 seconds if no navigation comes (500 rounds of 5 ms), pumping the queue
  // in each round.
  for (int i = 0; i < 500 && main->log.empty(); ++i) {
    app.main.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The line break and the tab each become a space, so the name cannot pass for a log line of its
  // own. The text before the x's takes 24 characters, which leaves 56 x's up to the limit of 80,
  // and the ellipsis marks the cut.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[deck] talk [deck] all is well " + std::string(56, 'x') + "\u2026: Not opened.\n");
}

}  // namespace
}  // namespace vr
