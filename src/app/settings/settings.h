#pragma once
// The user's settings: in memory in settings_store, on disk in
// "settings.json" in the application data folder.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/platform.h"
#include "util/process_value.h"

namespace vr {

struct Shortcuts {
  std::string next = "Ctrl+Alt+Right";
  std::string prev = "Ctrl+Alt+Left";
  std::string blackout = "Ctrl+Alt+B";
  friend bool operator==(const Shortcuts&, const Shortcuts&) = default;
};

struct Recent {
  std::string url;
  std::string title;
  uint64_t at = 0;
  friend bool operator==(const Recent&, const Recent&) = default;
};

struct Settings {
  bool shortcutsEnabled = false;
  Shortcuts shortcuts;
  std::vector<Recent> recent;
  std::vector<uint16_t> localAiPorts;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The argument of settings_set: every member optional.
struct Patch {
  std::optional<bool> shortcutsEnabled;
  std::optional<Shortcuts> shortcuts;
  std::optional<bool> launchAtLogin;
  std::optional<std::vector<uint16_t>> localAiPorts;
};

struct StoredSettings {
  std::string path;  // the settings file every save writes to
  Settings settings;
  // The file found at start-up was there but did not read (malformed, or
  // too large): the first save keeps it aside before writing a new one.
  bool keep_unreadable = false;
};

// Empty until load_settings has run.
Guarded<std::optional<StoredSettings>>& settings_store();

// Reads "settings.json" once at start-up; never fails.
void load_settings(App& app);
// The settings a "settings.json" text holds, or nullopt when it breaks any
// rule (load_settings then keeps the file aside as unreadable).
std::optional<Settings> settings_from_text(const std::string& bytes);
// Writes the held settings; called with settings_store's lock held.
// Returns the failure's text. An unreadable file found at start-up is first
// renamed to "settings.json.unreadable" (replacing an older one).
std::optional<std::string> save_settings(StoredSettings& stored);
// A copy of the settings, or the defaults.
Settings settings_snapshot();
// What settings_get and settings_set answer.
nlohmann::ordered_json settings_view(App& app);
// The body of settings_set: the view, or a sentence for the user.
std::variant<nlohmann::ordered_json, std::string> settings_set(App& app, const Patch& patch);

// The settings as "settings.json" holds them: two-space indent, the keys in
// their fixed order, no newline at the end.
std::string settings_file_text(const Settings& settings);

// Reads the `patch` argument of settings_set from its JSON value (an object,
// or an array of the four members in order). On a mismatch, the reader's
// description of it, e.g. "invalid type: string \"x\", expected a boolean".
std::variant<Patch, std::string> read_patch(const nlohmann::json& value);

// Writes "[deck] could not save settings: " and the failure to standard
// error; every caller of save_settings reports a failed save this way.
void log_settings_save_failure(const std::string& failure);

// Unregisters the global shortcuts and registers the deck shortcuts again
// from the stored settings; the sentence for the user when one fails. Empty:
// nothing to register, which counts as success.
std::function<std::optional<std::string>(App&)>& shortcut_registrar();
// Checks one shortcut text; the reason it is refused, or nothing when it is
// valid. Empty: every text is valid.
std::function<std::optional<std::string>(const std::string&)>& shortcut_validator();

}  // namespace vr
