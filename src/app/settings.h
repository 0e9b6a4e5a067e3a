#pragma once
// The user's settings: in memory in settings_store, on disk in
// "settings.json" in the application data folder.
#include <cstdint>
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
};

// Empty until load_settings has run.
Guarded<std::optional<StoredSettings>>& settings_store();

// Reads "settings.json" once at start-up; never fails.
void load_settings(App& app);
// Writes the held settings; called with settings_store's lock held.
// Returns the failure's text.
std::optional<std::string> save_settings(const StoredSettings& stored);
// A copy of the settings, or the defaults.
Settings settings_snapshot();
// What settings_get and settings_set answer.
nlohmann::ordered_json settings_view(App& app);
// The body of settings_set: the view, or a sentence for the user.
std::variant<nlohmann::ordered_json, std::string> settings_set(App& app, const Patch& patch);

}  // namespace vr
