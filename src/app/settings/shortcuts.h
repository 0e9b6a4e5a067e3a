#pragma once
// The three deck shortcuts (next slide, previous slide, blackout): the text
// form of key combinations, their checks, their registration with the
// desktop and what a press does.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/settings/global_shortcuts.h"
#include "app/platform.h"

namespace vr {

// Reads a key combination such as "Ctrl+Alt+Right" or "cmdorctrl + shift + F5":
// tokens split at "+", blanks around a token and letter case ignored, any
// number of modifiers and exactly one key. nullopt when the text is not one.
std::optional<Shortcut> parse_shortcut(std::string_view text);

// The parsed shortcut when it may be used as a deck shortcut, else the reason.
std::variant<Shortcut, std::string> check_shortcut(std::string_view text);
// The reason a text may not be used as a deck shortcut; nullopt when it may.
std::optional<std::string> validate_shortcut(std::string_view text);

// Releases every global shortcut of the application and, when the settings
// have the deck shortcuts on, registers next, prev and blackout again. The
// failure text names each combination that could not be checked or grabbed;
// the others stay registered.
std::optional<std::string> register_rera_shortcuts(App& app);

// A press of a registered deck shortcut runs the matching action of the deck
// engine in the deck window's page; releases are ignored.
void handle_rera_shortcut(App& app, const Shortcut& shortcut, ShortcutState state);

}  // namespace vr
