// The deck shortcuts: the text form, the checks, registration and presses.
#include "app/settings/shortcuts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/settings/settings.h"
#include "fake_platform.h"

namespace vr {
namespace {

using testing::FakeApp;

// The key is the code name the parser produces, such as "KeyB" or "ArrowRight", not the text a
// user types.
Shortcut sc(uint8_t modifiers, std::string key) { return Shortcut{modifiers, std::move(key)}; }

// ---------------------------------------------------------------------------
// Texts and their checks.

constexpr const char* kNotCombination = "not a key combination";
// This reason goes before the other two: plain "Tab" gets it, although Tab with Ctrl belongs to
// every app and Tab with Alt to the system.
constexpr const char* kNeedsModifier = "needs Ctrl, Alt or Cmd";
constexpr const char* kEveryApp = "that key belongs to every app (copy, paste, quit, switch…)";
constexpr const char* kSystem = "that key belongs to the system";

// The two results are independent: "Ctrl+C" parses and is still refused, so a row may have both. A
// row without a reason has to have a parsed value, because the test reads it in that case.
struct TextCase {
  const char* text;
  std::optional<Shortcut> parsed;     // what the parser makes of it
  std::optional<std::string> reason;  // what the validator says
};

TEST(ShortcutText, ParsesAndChecksEachText) {
  // With Alt among the modifiers the list of every app's keys no longer applies, and the system's
  // list does. So Ctrl+Alt+C is accepted while Ctrl+Alt+Delete is refused, and without Alt it is
  // the other way round for both.
  const uint8_t CA = kModCtrl | kModAlt;
  // The rows show the grammar: names in any letter case, spaces around each part ignored,
  // modifiers in any order and repeated freely, and exactly one key, which comes last. An empty
  // part, as in "Ctrl++A" or "Ctrl+Alt+", refuses the text. "CmdOrCtrl" means Ctrl here, while
  // "Cmd" means Super.
  const std::vector<TextCase> cases = {
      // The defaults, also in other cases and spellings.
      {"Ctrl+Alt+Right", sc(CA, "ArrowRight"), {}},
      {"Ctrl+Alt+Left", sc(CA, "ArrowLeft"), {}},
      {"Ctrl+Alt+B", sc(CA, "KeyB"), {}},
      {"ctrl+alt+b", sc(CA, "KeyB"), {}},
      {"  CONTROL +\tOption+ keyb ", sc(CA, "KeyB"), {}},
      {"Alt+Ctrl+ArrowRight", sc(CA, "ArrowRight"), {}},
      {"Ctrl+Ctrl+Alt+Right", sc(CA, "ArrowRight"), {}},
      // Modifier names.
      {"CmdOrCtrl+Alt+Up", sc(CA, "ArrowUp"), {}},
      {"cmdorcontrol+Shift+F5", sc(kModCtrl | kModShift, "F5"), {}},
      {"CommandOrCtrl+1", sc(kModCtrl, "Digit1"), {}},
      {"CommandOrControl+Digit1", sc(kModCtrl, "Digit1"), {}},
      {"Cmd+Shift+K", sc(kModSuper | kModShift, "KeyK"), {}},
      {"Command+.", sc(kModSuper, "Period"), {}},
      {"Super+Period", sc(kModSuper, "Period"), {}},
      {"Option+F", sc(kModAlt, "KeyF"), {}},
      // Key names and their aliases.
      {"Ctrl+Alt+`", sc(CA, "Backquote"), {}},
      {"Ctrl+Alt+'", sc(CA, "Quote"), {}},
      {"Ctrl+Alt+\\", sc(CA, "Backslash"), {}},
      {"Ctrl+Alt+[", sc(CA, "BracketLeft"), {}},
      {"Ctrl+Alt+]", sc(CA, "BracketRight"), {}},
      {"Ctrl+Alt+=", sc(CA, "Equal"), {}},
      {"Ctrl+Alt+-", sc(CA, "Minus"), {}},
      {"Ctrl+Alt+;", sc(CA, "Semicolon"), {}},
      {"Ctrl+Alt+/", sc(CA, "Slash"), {}},
      {"Ctrl+Alt+Esc", sc(CA, "Escape"), kSystem},
      {"Ctrl+Alt+PauseBreak", sc(CA, "Pause"), {}},
      {"Ctrl+Alt+Down", sc(CA, "ArrowDown"), {}},
      {"Ctrl+Alt+Num5", sc(CA, "Numpad5"), {}},
      {"Ctrl+Alt+numpad5", sc(CA, "Numpad5"), {}},
      {"Ctrl+Alt+NumPlus", sc(CA, "NumpadAdd"), {}},
      {"Ctrl+Alt+NumpadPlus", sc(CA, "NumpadAdd"), {}},
      {"Ctrl+Alt+NumSubtract", sc(CA, "NumpadSubtract"), {}},
      {"Ctrl+Alt+NumEnter", sc(CA, "NumpadEnter"), {}},
      {"Ctrl+Alt+VolumeUp", sc(CA, "AudioVolumeUp"), {}},
      {"Ctrl+Alt+AudioVolumeMute", sc(CA, "AudioVolumeMute"), {}},
      {"Ctrl+Alt+MediaTrackPrev", sc(CA, "MediaTrackPrevious"), {}},
      {"Ctrl+Alt+PageDown", sc(CA, "PageDown"), {}},
      {"Ctrl+Alt+F24", sc(CA, "F24"), {}},
      // Texts that are not key combinations.
      {"", {}, kNotCombination},
      {"   ", {}, kNotCombination},
      {"Ctrl", {}, kNotCombination},
      {"Ctrl+Alt", {}, kNotCombination},
      {"Ctrl+A+B", {}, kNotCombination},
      {"Ctrl++A", {}, kNotCombination},
      {"Ctrl+Alt+", {}, kNotCombination},
      {"+Ctrl+A", {}, kNotCombination},
      {"Ctrl+Alt+F25", {}, kNotCombination},
      {"Ctrl+Alt+F0", {}, kNotCombination},
      {"Ctrl+Alt+Digit10", {}, kNotCombination},
      {"Ctrl+Alt+KeyAB", {}, kNotCombination},
      {"Ctrl+Alt+Right Arrow", {}, kNotCombination},
      {"Ctrl Alt B", {}, kNotCombination},
      {"Hyper+A", {}, kNotCombination},
      {"Ctrl+Alt+É", {}, kNotCombination},
      // Shift alone is not enough.
      {"F5", sc(0, "F5"), kNeedsModifier},
      {"Shift+F5", sc(kModShift, "F5"), kNeedsModifier},
      {"Tab", sc(0, "Tab"), kNeedsModifier},
      {"Shift+Space", sc(kModShift, "Space"), kNeedsModifier},
      // Keys of every application, refused without Alt.
      {"Ctrl+C", sc(kModCtrl, "KeyC"), kEveryApp},
      {"Cmd+Q", sc(kModSuper, "KeyQ"), kEveryApp},
      {"Ctrl+Shift+T", sc(kModCtrl | kModShift, "KeyT"), kEveryApp},
      {"Ctrl+`", sc(kModCtrl, "Backquote"), kEveryApp},
      {"Ctrl+Comma", sc(kModCtrl, "Comma"), kEveryApp},
      {"Ctrl+Space", sc(kModCtrl, "Space"), kEveryApp},
      {"Ctrl+Tab", sc(kModCtrl, "Tab"), kEveryApp},
      {"Ctrl+Shift+Super+Escape", sc(kModCtrl | kModShift | kModSuper, "Escape"), kEveryApp},
      {"Ctrl+Alt+C", sc(CA, "KeyC"), {}},
      {"Alt+F", sc(kModAlt, "KeyF"), {}},
      {"Alt+Shift+Space", sc(kModAlt | kModShift, "Space"), {}},
      {"Ctrl+Period", sc(kModCtrl, "Period"), {}},
      // Keys of the system, refused with Alt.
      {"Alt+Tab", sc(kModAlt, "Tab"), kSystem},
      {"Ctrl+Alt+Delete", sc(CA, "Delete"), kSystem},
      {"Alt+F4", sc(kModAlt, "F4"), kSystem},
      {"Shift+Alt+Escape", sc(kModShift | kModAlt, "Escape"), kSystem},
      {"Ctrl+F4", sc(kModCtrl, "F4"), {}},
      {"Ctrl+Delete", sc(kModCtrl, "Delete"), {}},
      {"Alt+F5", sc(kModAlt, "F5"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text: \"") + c.text + "\"");
    EXPECT_EQ(parse_shortcut(c.text), c.parsed);
    EXPECT_EQ(validate_shortcut(c.text), c.reason);
    // check_shortcut joins the other two functions: it gives the reason if there is one and the
    // parsed shortcut if not, so all three have to agree on every text.
    auto checked = check_shortcut(c.text);
    if (c.reason) {
      ASSERT_TRUE(std::holds_alternative<std::string>(checked));
      EXPECT_EQ(std::get<std::string>(checked), *c.reason);
    } else {
      ASSERT_TRUE(std::holds_alternative<Shortcut>(checked));
      EXPECT_EQ(std::get<Shortcut>(checked), *c.parsed);
    }
  }
}

// Every letter and digit with Ctrl alone: exactly the letters of the common
// commands are refused; with Ctrl and Alt none is.
TEST(ShortcutText, TheKeysOfEveryAppAmongLettersAndDigits) {
  // Seventeen letters; the other nine, B, D, E, G, I, J, K, L and U, and all ten digits stay free
  // for use with Ctrl alone. A key added to or removed from the refused set has to be changed here
  // too.
  const std::string common = "ACFHMNOPQRSTVWXYZ";
  for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) {
    SCOPED_TRACE(std::string("key ") + c);
    const bool refused = common.find(c) != std::string::npos;
    EXPECT_EQ(validate_shortcut(std::string("Ctrl+") + c),
              refused ? std::optional<std::string>(kEveryApp) : std::nullopt);
    EXPECT_EQ(validate_shortcut(std::string("Ctrl+Alt+") + c), std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Registration and presses, with a fake facility and the settings store.

class FakeShortcuts : public GlobalShortcuts {
 public:
  // The attempt is logged before the refusal is looked up, so the log shows what was tried and
  // "held" what was accepted. An empty result means success. A refusal goes by the key code alone,
  // whatever the modifiers are.
  std::optional<std::string> register_shortcut(const Shortcut& shortcut, Callback on_event) override {
    log.push_back("register " + std::to_string(shortcut.modifiers) + " " + shortcut.key);
    if (auto it = refuse.find(shortcut.key); it != refuse.end()) return it->second;
    held.push_back({shortcut, std::move(on_event)});
    return std::nullopt;
  }
  // Lets go of everything even when it reports a failure, so a test of that failure still starts
  // registering from an empty list.
  std::optional<std::string> unregister_all() override {
    log.push_back("unregister all");
    held.clear();
    return unregister_failure;
  }
  // Delivers an event the way the desktop would: to the holder of the combination.
  bool fire(const Shortcut& shortcut, ShortcutState state) {
    // The callback runs inside this loop over "held", so it must not register or release
    // shortcuts: that would change the vector while it is being walked.
    for (auto& [s, cb] : held) {
      if (s == shortcut) {
        cb(s, state);
        return true;
      }
    }
    // False tells that nobody holds the combination, so a test can tell a missing registration
    // from a callback that did nothing.
    return false;
  }

  std::vector<std::string> log;
  std::map<std::string, std::string> refuse;  // key code -> reason
  std::optional<std::string> unregister_failure;
  std::vector<std::pair<Shortcut, Callback>> held;
};

// Installs the fake for one test at a time. Both the facility pointer and the settings store
// outlive a test, so TearDown resets them; a pointer left behind would refer to a destroyed
// member.
class DeckShortcuts : public ::testing::Test {
 protected:
  void SetUp() override { set_global_shortcuts(&facility); }
  void TearDown() override {
    set_global_shortcuts(nullptr);
    settings_store().with([](std::optional<StoredSettings>& s) { s.reset(); });
  }
  // Fills the store in memory without loading or saving. The path lies in a folder that isn't
  // meant to exist, so a stray save wouldn't reach a real settings file. Without the second
  // argument the default shortcuts are used.
  static void store(bool enabled, Shortcuts shortcuts = {}) {
    Settings settings;
    settings.shortcutsEnabled = enabled;
    settings.shortcuts = std::move(shortcuts);
    settings_store().with([&](std::optional<StoredSettings>& s) {
      s = StoredSettings{"/nonexistent/settings.json", settings};
    });
  }
  // Creates the window through the app, as the program would, and returns the fake behind it so
  // that a test can read its log.
  std::shared_ptr<testing::FakeWindow> open(const std::string& label) {
    WindowSpec spec;
    spec.label = label;
    app.create_window(spec);
    return app.open[label];
  }

  FakeApp app;
  FakeShortcuts facility;
};

// The modifiers as the fake writes them into its log: the decimal number of the combined bits.
const std::string kCA = std::to_string(kModCtrl | kModAlt);

// Releasing comes first so that a second registration doesn't collide with the app's own earlier
// one. The order next, prev, blackout is part of the expectation.
TEST_F(DeckShortcuts, RegistersTheThreeInOrderAfterReleasingAll) {
  store(true);
  EXPECT_EQ(register_rera_shortcuts(app), std::nullopt);
  EXPECT_EQ(facility.log, (std::vector<std::string>{"unregister all", "register " + kCA + " ArrowRight",
                                                    "register " + kCA + " ArrowLeft", "register " + kCA + " KeyB"}));

  // Texts in any case register the same combinations.
  facility.log.clear();
  // The facility gets parsed combinations, not texts, which is why these spellings leave the same
  // log as the defaults.
  store(true, Shortcuts{"ctrl+alt+right", "CONTROL+OPTION+ARROWLEFT", "ctrl + alt + keyb"});
  EXPECT_EQ(register_rera_shortcuts(app), std::nullopt);
  EXPECT_EQ(facility.log, (std::vector<std::string>{"unregister all", "register " + kCA + " ArrowRight",
                                                    "register " + kCA + " ArrowLeft", "register " + kCA + " KeyB"}));
}

TEST_F(DeckShortcuts, TurnedOffReleasesEverythingAndRegistersNothing) {
  store(true);
  ASSERT_EQ(register_rera_shortcuts(app), std::nullopt);
  ASSERT_EQ(facility.held.size(), 3u);
  // Cleared so that the log below holds just the second call: one release and no registration.
  facility.log.clear();
  store(false);
  EXPECT_EQ(register_rera_shortcuts(app), std::nullopt);
  EXPECT_EQ(facility.log, (std::vector<std::string>{"unregister all"}));
  EXPECT_TRUE(facility.held.empty());

  // Nothing stored reads as the defaults: off.
  settings_store().with([](std::optional<StoredSettings>& s) { s.reset(); });
  facility.log.clear();
  EXPECT_EQ(register_rera_shortcuts(app), std::nullopt);
  EXPECT_EQ(facility.log, (std::vector<std::string>{"unregister all"}));
}

TEST_F(DeckShortcuts, FailureTextListsEachRefusedOrUngrabbableText) {
  // "held" counts the shortcuts that stay registered despite a failure. One refused text doesn't
  // undo the others or stop the ones after it.
  struct Case {
    Shortcuts texts;
    std::map<std::string, std::string> refuse;
    std::optional<std::string> failure;
    size_t held;  // combinations that stay registered
  };
  // The failure text takes two kinds of refusal together, from the checks and from the facility,
  // each with its reason in brackets. In the second row "ctrl+c" fails the check and ArrowLeft is
  // refused by the fake, so just KeyB stays and "held" is 1.
  const std::vector<Case> cases = {
      // One combination held elsewhere: the other two register.
      {{},
       {{"ArrowLeft", "grabbed by another client"}},
       "Another app may already use Ctrl+Alt+Left (grabbed by another client). Choose different keys.",
       2},
      // A text the checks refuse and one the desktop refuses, in settings order,
      // each written as stored.
      {Shortcuts{"ctrl+c", "Ctrl+Alt+Left", "Ctrl+Alt+B"},
       {{"ArrowLeft", "taken"}},
       "Another app may already use ctrl+c (that key belongs to every app (copy, paste, quit, switch…)), "
       "Ctrl+Alt+Left (taken). Choose different keys.",
       1},
      {Shortcuts{"Ctrl+Alt+Right", "Alt+Tab", "Ctrl+B+"},
       {},
       "Another app may already use Alt+Tab (that key belongs to the system), Ctrl+B+ (not a key combination). "
       "Choose different keys.",
       1},
      {Shortcuts{"F5", "Ctrl+Alt+Left", "Ctrl+Alt+B"},
       {{"ArrowLeft", "x"}, {"KeyB", "y"}},
       "Another app may already use F5 (needs Ctrl, Alt or Cmd), Ctrl+Alt+Left (x), Ctrl+Alt+B (y). "
       "Choose different keys.",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.value_or("success"));
    // The fake isn't renewed between rows. What the last row left in "held" goes away because
    // registration starts by releasing everything.
    facility.refuse = c.refuse;
    store(true, c.texts);
    EXPECT_EQ(register_rera_shortcuts(app), c.failure);
    EXPECT_EQ(facility.held.size(), c.held);
  }
}

// The failure to release is left out of the answer too: the result is empty, as for a full
// success.
TEST_F(DeckShortcuts, AFailedReleaseDoesNotStopRegistration) {
  facility.unregister_failure = "no display";
  store(true);
  EXPECT_EQ(register_rera_shortcuts(app), std::nullopt);
  EXPECT_EQ(facility.held.size(), 3u);
}

TEST_F(DeckShortcuts, WithoutAFacilityEachShortcutFails) {
  set_global_shortcuts(nullptr);
  // With the shortcuts off there is nothing to register, so a missing facility is no failure.
  store(false);
  EXPECT_EQ(register_rera_shortcuts(app), std::nullopt);
  store(true, Shortcuts{"Ctrl+Alt+Right", "Ctrl+C", "Ctrl+Alt+B"});
  // The text check comes before the facility is needed: Ctrl+C gets its own reason, while the two
  // valid texts are told that global shortcuts aren't available.
  EXPECT_EQ(register_rera_shortcuts(app),
            "Another app may already use Ctrl+Alt+Right (global shortcuts are not available), Ctrl+C (that key "
            "belongs to every app (copy, paste, quit, switch…)), Ctrl+Alt+B (global shortcuts are not available). "
            "Choose different keys.");
}

TEST_F(DeckShortcuts, PressesRunTheDeckActionInTheDeckWindow) {
  const uint8_t CA = kModCtrl | kModAlt;
  // "pressed" is handed to the handler directly, without registering anything, so a row may press
  // a combination that its texts don't contain.
  struct Case {
    const char* name;
    Shortcuts texts;
    Shortcut pressed;
    ShortcutState state;
    std::vector<std::string> rera_log;
  };
  // The handler parses the stored texts in the order next, prev, blackout and runs the action of
  // the first that equals the pressed combination. In the row with "Alt+Ctrl+KeyB" and
  // "ctrl+alt+b" both parse to the same shortcut, so prev wins over blackout. The blackout key
  // runs togglePause.
  const std::vector<Case> cases = {
      {"next", {}, sc(CA, "ArrowRight"), ShortcutState::Pressed, {"eval window.__rera?.actions?.next?.()"}},
      {"prev", {}, sc(CA, "ArrowLeft"), ShortcutState::Pressed, {"eval window.__rera?.actions?.prev?.()"}},
      {"blackout", {}, sc(CA, "KeyB"), ShortcutState::Pressed, {"eval window.__rera?.actions?.togglePause?.()"}},
      {"a release does nothing", {}, sc(CA, "ArrowRight"), ShortcutState::Released, {}},
      {"another combination does nothing", {}, sc(CA | kModShift, "ArrowRight"), ShortcutState::Pressed, {}},
      {"lower-case text",
       Shortcuts{"Ctrl+Alt+Right", "Ctrl+Alt+Left", "ctrl+alt+b"},
       sc(CA, "KeyB"),
       ShortcutState::Pressed,
       {"eval window.__rera?.actions?.togglePause?.()"}},
      {"the first of equal texts wins",
       Shortcuts{"Ctrl+Alt+Up", "Alt+Ctrl+KeyB", "ctrl+alt+b"},
       sc(CA, "KeyB"),
       ShortcutState::Pressed,
       {"eval window.__rera?.actions?.prev?.()"}},
      {"the first of equal texts wins (next)",
       Shortcuts{"Ctrl+Alt+B", "Ctrl+Alt+B", "Ctrl+Alt+B"},
       sc(CA, "KeyB"),
       ShortcutState::Pressed,
       {"eval window.__rera?.actions?.next?.()"}},
      {"a text that does not parse is skipped",
       Shortcuts{"Ctrl+Alt+Nope", "Ctrl+Alt+Right", "Ctrl+Alt+B"},
       sc(CA, "ArrowRight"),
       ShortcutState::Pressed,
       {"eval window.__rera?.actions?.prev?.()"}},
      // Matching follows the texts of the moment, not what was registered.
      {"changed texts",
       Shortcuts{"Ctrl+Alt+N", "Ctrl+Alt+P", "Ctrl+Alt+K"},
       sc(CA, "ArrowRight"),
       ShortcutState::Pressed,
       {}},
  };
  // Stays open through all the rows, so that a script sent to the wrong window would be seen at
  // the end.
  auto main = open("main");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rera = open("rera");
    // Cleared after opening, so that the comparison covers just what the press causes.
    rera->log.clear();
    store(true, c.texts);
    handle_rera_shortcut(app, c.pressed, c.state);
    EXPECT_EQ(rera->log, c.rera_log);
  }
  EXPECT_TRUE(main->log.empty());
}

TEST_F(DeckShortcuts, APressWithoutADeckWindowDoesNothing) {
  auto main = open("main");
  auto share = open("share");
  store(true);
  // The combination does match "next", so the missing window is the reason that nothing happens.
  // The press isn't passed on to another open window.
  handle_rera_shortcut(app, sc(kModCtrl | kModAlt, "ArrowRight"), ShortcutState::Pressed);
  EXPECT_TRUE(main->log.empty());
  EXPECT_TRUE(share->log.empty());
}

// What the facility calls back with reaches the deck window.
TEST_F(DeckShortcuts, RegisteredCallbackDrivesTheDeck) {
  auto rera = open("rera");
  store(true);
  ASSERT_EQ(register_rera_shortcuts(app), std::nullopt);
  const uint8_t CA = kModCtrl | kModAlt;
  // A true result shows that the combination is held. The release of the same key is delivered as
  // well but adds nothing, so three events leave two log entries.
  ASSERT_TRUE(facility.fire(sc(CA, "ArrowLeft"), ShortcutState::Pressed));
  ASSERT_TRUE(facility.fire(sc(CA, "ArrowLeft"), ShortcutState::Released));
  ASSERT_TRUE(facility.fire(sc(CA, "KeyB"), ShortcutState::Pressed));
  EXPECT_EQ(rera->log, (std::vector<std::string>{"eval window.__rera?.actions?.prev?.()",
                                                 "eval window.__rera?.actions?.togglePause?.()"}));
}

}  // namespace
}  // namespace vr
