// Global deck shortcuts with real X11 key grabs: key presses sent through
// XTEST (xdotool) reach the deck page, whatever the lock keys, and a
// combination another X client holds is reported.
#include "app/settings/shortcuts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/settings/settings.h"
#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "platform/x11_shortcuts.h"
#include "support/process.h"
#include "support/soup_server.h"
#include "support/test_framework.h"
#include "support/webview.h"

namespace vr {
namespace testing {
// In shortcuts_x11_client.cpp: the body of the other X client.
int x11_grab_helper(int argc, char** argv);
}  // namespace testing

namespace {

GtkFramework* framework = nullptr;
X11Shortcuts* facility = nullptr;
testing::PageServer* server = nullptr;

// A deck page whose engine records the actions it is asked for.
const char* kDeckPage =
    "<!doctype html><title>deck</title><script>window.calls = [];"
    "window.__rera = { actions: { next() { calls.push('next'); }, prev() { calls.push('prev'); },"
    " togglePause() { calls.push('togglePause'); } } };</script>";

void store_settings(bool enabled, Shortcuts shortcuts = {}) {
  Settings settings;
  settings.shortcutsEnabled = enabled;
  settings.shortcuts = std::move(shortcuts);
  settings_store().with([&](std::optional<StoredSettings>& s) {
    s = StoredSettings{"/nonexistent/settings.json", settings};
  });
}

// Sends keys through XTEST and waits for xdotool to finish.
void xdotool_key(const std::string& keys) {
  testing::Child child({"/usr/bin/xdotool", "key", keys});
  ASSERT_TRUE(child.started());
  bool exited = testing::pump_until([&] { return !child.running(); }, 10);
  ASSERT_TRUE(exited) << "xdotool did not finish";
  EXPECT_EQ(child.wait_exit(0), 0) << child.err();
}

GdkKeymap* keymap() { return gdk_keymap_get_for_display(gdk_display_get_default()); }

// Turns NumLock and CapsLock on or off, the way a user would, and waits until
// GDK sees the new state.
void set_locks(bool num_lock, bool caps_lock) {
  if (bool(gdk_keymap_get_num_lock_state(keymap())) != num_lock) xdotool_key("Num_Lock");
  if (bool(gdk_keymap_get_caps_lock_state(keymap())) != caps_lock) xdotool_key("Caps_Lock");
  ASSERT_TRUE(testing::pump_until(
      [&] {
        return bool(gdk_keymap_get_num_lock_state(keymap())) == num_lock &&
               bool(gdk_keymap_get_caps_lock_state(keymap())) == caps_lock;
      },
      10))
      << "lock keys did not change";
}

std::shared_ptr<GtkWebWindow> open_deck_window() {
  if (auto existing = framework->window("rera")) {
    auto w = std::static_pointer_cast<GtkWebWindow>(existing);
    w->navigate(server->url("/deck"));
    EXPECT_TRUE(
        testing::pump_until([&] { return testing::run_js(w->web_view(), "return window.calls;") == "[]"; }, 15));
    return w;
  }
  WindowSpec spec;
  spec.label = "rera";
  spec.url = server->url("/deck");
  spec.title = "deck";
  spec.focus = false;
  auto made = framework->create_window(spec);
  auto w = std::static_pointer_cast<GtkWebWindow>(std::get<std::shared_ptr<Window>>(made));
  EXPECT_TRUE(testing::wait_loaded(w->web_view(), server->url("/deck")));
  return w;
}

nlohmann::json page_calls(const std::shared_ptr<GtkWebWindow>& w) {
  return nlohmann::json::parse(testing::run_js(w->web_view(), "return window.calls;"), nullptr, false);
}

// Waits until the page has recorded `expected` and then a little longer, so
// that an extra call (a release acting like a press) would be seen.
void expect_calls(const std::shared_ptr<GtkWebWindow>& w, const nlohmann::json& expected) {
  testing::pump_until([&] { return page_calls(w) == expected; }, 10);
  testing::pump_for(0.3);
  EXPECT_EQ(page_calls(w), expected);
}

class X11Shortcut : public ::testing::Test {
 protected:
  void TearDown() override {
    facility->unregister_all();
    set_locks(false, false);
  }
};

// The facility alone: one grab, its press and release, on the main thread,
// with every combination of the lock keys.
TEST_F(X11Shortcut, GrabDeliversPressAndReleaseWhateverTheLocks) {
  struct Event {
    Shortcut shortcut;
    ShortcutState state;
    bool on_main;
  };
  std::vector<Event> events;
  const Shortcut wanted{kModCtrl | kModAlt, "ArrowRight"};
  ASSERT_EQ(facility->register_shortcut(wanted,
                                        [&](const Shortcut& s, ShortcutState st) {
                                          events.push_back({s, st, framework->main_thread().is_main_thread()});
                                        }),
            std::nullopt);
  struct Locks {
    bool num, caps;
  };
  for (Locks locks : {Locks{false, false}, Locks{true, false}, Locks{false, true}, Locks{true, true}}) {
    SCOPED_TRACE(std::string("NumLock ") + (locks.num ? "on" : "off") + ", CapsLock " + (locks.caps ? "on" : "off"));
    set_locks(locks.num, locks.caps);
    events.clear();
    xdotool_key("ctrl+alt+Right");
    ASSERT_TRUE(testing::pump_until([&] { return events.size() >= 2; }, 10)) << "got " << events.size() << " events";
    // A combination not grabbed does not arrive.
    xdotool_key("ctrl+alt+Up");
    xdotool_key("ctrl+shift+alt+Right");
    testing::pump_for(0.2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].shortcut, wanted);
    EXPECT_EQ(events[0].state, ShortcutState::Pressed);
    EXPECT_EQ(events[1].state, ShortcutState::Released);
    EXPECT_TRUE(events[0].on_main && events[1].on_main);
  }

  // Released: presses no longer arrive.
  facility->unregister_all();
  set_locks(false, false);
  events.clear();
  xdotool_key("ctrl+alt+Right");
  testing::pump_for(0.3);
  EXPECT_TRUE(events.empty());
}

// The whole path: settings, registration, a key press, the deck page.
TEST_F(X11Shortcut, DeckShortcutsDriveTheDeckPage) {
  auto deck = open_deck_window();
  store_settings(true, Shortcuts{"Ctrl+Alt+Right", "ctrl+alt+left", "CmdOrCtrl+Alt+B"});
  ASSERT_EQ(register_rera_shortcuts(*framework), std::nullopt);

  xdotool_key("ctrl+alt+Right");
  expect_calls(deck, {"next"});
  set_locks(true, false);
  xdotool_key("ctrl+alt+Left");
  expect_calls(deck, {"next", "prev"});
  set_locks(true, true);
  xdotool_key("ctrl+alt+b");
  expect_calls(deck, {"next", "prev", "togglePause"});

  // Turned off: the keys no longer reach the page.
  store_settings(false);
  ASSERT_EQ(register_rera_shortcuts(*framework), std::nullopt);
  xdotool_key("ctrl+alt+Right");
  expect_calls(deck, {"next", "prev", "togglePause"});
}

// Another X client (a second process) grabs Ctrl+Alt+Left with the given
// lock modifiers ("num", "caps" or none) before the application registers.
std::unique_ptr<testing::Child> hold(const std::string& keysym, const std::vector<std::string>& locks) {
  std::vector<std::string> argv = {"/proc/self/exe", "--grab", keysym};
  argv.insert(argv.end(), locks.begin(), locks.end());
  auto child = std::make_unique<testing::Child>(argv);
  EXPECT_TRUE(child->started());
  child->wait_out("\n", 10);
  return child;
}

TEST_F(X11Shortcut, ACombinationAnotherClientHoldsIsReported) {
  const std::string failure =
      "Another app may already use Ctrl+Alt+Left (another application has grabbed this key combination). "
      "Choose different keys.";
  struct Case {
    std::vector<std::string> held;  // the lock modifiers of the other client's grab
    std::vector<std::string> free;  // lock modifiers of a grab that must stay free for others
  };
  const std::vector<Case> cases = {
      {{}, {"num"}},
      {{"num"}, {}},
      {{"caps"}, {}},
      {{"num", "caps"}, {"caps"}},
  };
  auto deck = open_deck_window();
  store_settings(true);
  nlohmann::json expected = nlohmann::json::array();
  for (const auto& c : cases) {
    SCOPED_TRACE("held with " + nlohmann::json(c.held).dump());
    auto holder = hold("Left", c.held);
    ASSERT_EQ(holder->out(), "grabbed\n") << holder->err();

    EXPECT_EQ(register_rera_shortcuts(*framework), failure);

    // The grabs the application made for Ctrl+Alt+Left before the refusal
    // were let go: a third client can take them.
    auto checker = hold("Left", c.free);
    EXPECT_EQ(checker->out(), "grabbed\n") << checker->err();

    // The other two shortcuts work.
    xdotool_key("ctrl+alt+Right");
    xdotool_key("ctrl+alt+b");
    expected.push_back("next");
    expected.push_back("togglePause");
    expect_calls(deck, expected);
  }
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "--grab") == 0) return vr::testing::x11_grab_helper(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.shortcuts");
  if (!framework) return 1;
  facility = new X11Shortcuts(framework->main_thread());
  set_global_shortcuts(facility);
  server = new vr::testing::PageServer();
  server->page("/deck", kDeckPage);
  return RUN_ALL_TESTS();
}
