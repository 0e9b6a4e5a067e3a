/*
 * Parses shortcut texts into a set of modifiers and one key code, refuses combinations that apps
 * or the system need, and ties the accepted ones to actions in the deck window. Registration and
 * key presses both start from a fresh copy of the settings and walk the same table, so its order
 * decides which action wins. Registration releases the old shortcuts before it grabs new ones and
 * collects failures instead of stopping at the first. The desktop facility is held as a bare
 * pointer that may be null, in which case registration reports it as not available.
 */
#include "app/settings/shortcuts.h"

#include <array>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "app/settings/settings.h"
#include "util/ascii.h"

namespace vr {

namespace {

// Not owned: whoever sets it must keep the object alive while it is set. Being atomic, it can be
// set on one thread and read on another.
std::atomic<GlobalShortcuts*> g_global_shortcuts{nullptr};

// The result is a view into `text` and lives no longer than it. For " F5 " first is 1 and last is
// 2, so two characters are taken; a blank text gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// The names are in lower case because parse_shortcut lowers a token before the lookup. "cmd" alone
// means Super, while "cmdorctrl" means Ctrl.
const std::map<std::string, uint8_t>& modifier_names() {
  static const std::map<std::string, uint8_t> names = {
      {"ctrl", kModCtrl},          {"control", kModCtrl},          {"cmdorctrl", kModCtrl}, {"cmdorcontrol", kModCtrl},
      {"commandorctrl", kModCtrl}, {"commandorcontrol", kModCtrl}, {"alt", kModAlt},        {"option", kModAlt},
      {"cmd", kModSuper},          {"command", kModSuper},         {"super", kModSuper},    {"shift", kModShift},
  };
  return names;
}

// Every accepted key name, in lower case, with the code it stands for.
const std::map<std::string, std::string>& key_names() {
  // The lambda fills the map once, on the first call; later calls return the same map.
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> m;
    auto add = [&m](std::string code, std::initializer_list<std::string_view> aliases) {
      // The code is itself an accepted name: "keya" and "a" both lead to "KeyA". The stored value
      // keeps its capitals, which check_shortcut relies on when it compares codes.
      m[ascii_lower(code)] = code;
      for (auto alias : aliases) m[ascii_lower(alias)] = code;
    };
    // The view points at the loop variable, which works because `add` copies the text into the map
    // before `c` changes.
    for (char c = 'A'; c <= 'Z'; ++c) add(std::string("Key") + c, {std::string_view(&c, 1)});
    for (char c = '0'; c <= '9'; ++c) {
      add(std::string("Digit") + c, {std::string_view(&c, 1)});
      // Digits on the number pad are keys of their own: "5" gives Digit5, while "Num5" gives
      // Numpad5.
      add(std::string("Numpad") + c, {std::string("Num") + c});
    }
    for (int n = 1; n <= 24; ++n) add("F" + std::to_string(n), {});
    add("Backquote", {"`"});
    add("Backslash", {"\\"});
    add("BracketLeft", {"["});
    add("BracketRight", {"]"});
    add("Comma", {","});
    add("Equal", {"="});
    add("Minus", {"-"});
    add("Period", {"."});
    add("Quote", {"'"});
    add("Semicolon", {";"});
    add("Slash", {"/"});
    for (auto code : {"Backspace", "CapsLock", "Enter", "Space", "Tab", "Delete", "End", "Home", "Insert", "PageDown",
                      "PageUp", "NumLock", "PrintScreen", "ScrollLock"})
      add(code, {});
    add("ArrowUp", {"Up"});
    add("ArrowDown", {"Down"});
    add("ArrowLeft", {"Left"});
    add("ArrowRight", {"Right"});
    add("Escape", {"Esc"});
    add("Pause", {"PauseBreak"});
    // There is no "+" alias, since parse_shortcut splits at that character and would never see it
    // as a token.
    add("NumpadAdd", {"NumAdd", "NumPlus", "NumpadPlus"});
    add("NumpadDecimal", {"NumDecimal"});
    add("NumpadDivide", {"NumDivide"});
    add("NumpadEnter", {"NumEnter"});
    add("NumpadEqual", {"NumEqual"});
    add("NumpadMultiply", {"NumMultiply"});
    add("NumpadSubtract", {"NumSubtract"});
    for (auto code : {"MediaPlayPause", "MediaPlay", "MediaPause", "MediaStop", "MediaTrackNext"}) add(code, {});
    add("MediaTrackPrevious", {"MediaTrackPrev"});
    add("AudioVolumeUp", {"VolumeUp"});
    add("AudioVolumeDown", {"VolumeDown"});
    add("AudioVolumeMute", {"VolumeMute"});
    return m;
  }();
  return names;
}

// An exact comparison that minds case, so it expects codes from key_names rather than typed text.
bool in(std::string_view key, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

// Pairs a member of Shortcuts with the name of the page action it triggers; the pointer to member
// lets one loop read all three texts.
struct DeckShortcut {
  std::string Shortcuts::*text;
  const char* action;
};

// In the order they are registered and matched.
constexpr std::array<DeckShortcut, 3> kDeckShortcuts = {{
    {&Shortcuts::next, "next"},
    {&Shortcuts::prev, "prev"},
    {&Shortcuts::blackout, "togglePause"},
}};

}  // namespace

void set_global_shortcuts(GlobalShortcuts* shortcuts) { g_global_shortcuts.store(shortcuts); }
GlobalShortcuts* global_shortcuts() { return g_global_shortcuts.load(); }

// "cmdorctrl + shift + F5" gives the tokens cmdorctrl, shift and f5, hence Ctrl and Shift with the
// key F5. Order doesn't matter, and a repeated modifier just sets the same bit again. An empty
// token, as in "Ctrl++" or an empty text, refuses the whole.
std::optional<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut out;
  bool have_key = false;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    // Without a further "+", npos is passed on as the length, which makes substr take the rest of
    // the text.
    std::string token = ascii_lower(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (token.empty()) return std::nullopt;
    if (auto m = modifier_names().find(token); m != modifier_names().end()) {
      out.modifiers |= m->second;
    } else if (auto k = key_names().find(token); k != key_names().end()) {
      if (have_key) return std::nullopt;
      out.key = k->second;
      have_key = true;
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::nullopt;
  return out;
}

// Shift alone is not enough as a modifier. Without Alt the common editing and app keys are
// refused, so Ctrl+C and Ctrl+Shift+C fail but Ctrl+Alt+C passes. With Alt a shorter list applies:
// Alt+F4 fails, while Ctrl+F4 passes.
std::variant<Shortcut, std::string> check_shortcut(std::string_view text) {
  auto parsed = parse_shortcut(text);
  if (!parsed) return std::string("not a key combination");
  const uint8_t mods = parsed->modifiers;
  const std::string& key = parsed->key;
  if (!(mods & (kModCtrl | kModAlt | kModSuper))) return std::string("needs Ctrl, Alt or Cmd");
  const bool alt = mods & kModAlt;
  if (!alt &&
      in(key, {"Backquote", "Comma", "KeyA", "KeyC", "KeyF", "KeyH", "KeyM", "KeyN", "KeyO",  "KeyP", "KeyQ",
               "KeyR",      "KeyS",  "KeyT", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ", "Space", "Tab",  "Escape"}))
    return std::string("that key belongs to every app (copy, paste, quit, switch…)");
  if (alt && in(key, {"Tab", "Escape", "Delete", "F4"})) return std::string("that key belongs to the system");
  return *std::move(parsed);
}

std::optional<std::string> validate_shortcut(std::string_view text) {
  auto checked = check_shortcut(text);
  if (auto* reason = std::get_if<std::string>(&checked)) return *reason;
  return std::nullopt;
}

// The release comes before the check of the setting, so switching the shortcuts off also frees the
// keys. It also keeps the new registrations from meeting this application's own old ones.
std::optional<std::string> register_rera_shortcuts(App& app) {
  GlobalShortcuts* facility = global_shortcuts();
  if (facility) facility->unregister_all();  // a failure here changes nothing below
  const Settings settings = settings_snapshot();
  if (!settings.shortcutsEnabled) return std::nullopt;

  std::vector<std::string> failed;
  for (const auto& deck : kDeckShortcuts) {
    const std::string& text = settings.shortcuts.*deck.text;
    auto checked = check_shortcut(text);
    std::optional<std::string> reason;
    if (auto* refused = std::get_if<std::string>(&checked)) {
      reason = *refused;
    } else if (!facility) {
      reason = "global shortcuts are not available";
    } else {
      // The callback holds `app` by reference, so the App must outlive the registration. It
      // doesn't carry the action, which handle_rera_shortcut looks up at the press.
      reason = facility->register_shortcut(std::get<Shortcut>(checked), [&app](const Shortcut& s, ShortcutState st) {
        handle_rera_shortcut(app, s, st);
      });
    }
    // An item reads like "Shift+A (needs Ctrl, Alt or Cmd)". The loop goes on, so one refused text
    // doesn't cost the others their registration.
    if (reason) failed.push_back(text + " (" + *reason + ")");
  }
  if (failed.empty()) return std::nullopt;
  std::string list;
  for (const auto& item : failed) list += (list.empty() ? "" : ", ") + item;
  return "Another app may already use " + list + ". Choose different keys.";
}

// Texts are compared in parsed form, so "ctrl+alt+right" and "Ctrl+Alt+Right" are the same. When
// two actions share a combination the first in the table runs. A press that matches no current
// text does nothing.
void handle_rera_shortcut(App& app, const Shortcut& shortcut, ShortcutState state) {
  if (state != ShortcutState::Pressed) return;
  const Settings settings = settings_snapshot();
  const char* action = nullptr;
  for (const auto& deck : kDeckShortcuts) {
    auto parsed = parse_shortcut(settings.shortcuts.*deck.text);
    if (parsed && *parsed == shortcut) {
      action = deck.action;
      break;
    }
  }
  if (!action) return;
  // The script's ?. operators make the press do nothing when the page has no such action yet. The
  // action name comes from the fixed table, so no text from the settings enters the script.
  auto window = app.window("rera");
  if (!window) return;
  // Window::eval runs on the main thread and does not wait for the result.
  window->eval(std::string("window.__rera?.actions?.") + action + "?.()");
}

}  // namespace vr
