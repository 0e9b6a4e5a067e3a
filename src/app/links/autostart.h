#pragma once
// Launch at login: an XDG autostart entry,
// <configuration folder>/autostart/<identifier>.desktop, that starts the
// program when the user logs in. Enabled while the file exists and does not
// say Hidden=true.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vr {

// The entry that starts `program` (no further arguments).
std::string autostart_entry(std::string_view program);

// <config_home>/autostart/<identifier>.desktop
std::string autostart_path(std::string_view config_home, std::string_view identifier);

// Writes the entry (creating the folder), replacing whatever the file held.
// Returns the reason of a failure.
std::optional<std::string> enable_autostart(std::string_view config_home, std::string_view identifier,
                                            std::string_view program);
// Removes the entry; a missing one is no failure. Returns the reason of a
// failure.
std::optional<std::string> disable_autostart(std::string_view config_home, std::string_view identifier);
// Whether the entry exists and is not hidden, or the reason it cannot tell.
std::variant<bool, std::string> autostart_enabled(std::string_view config_home, std::string_view identifier);

// The launch-at-login facility as settings_get and settings_set use it.
struct LaunchAtLogin {
  // Switches launch at login on (true) or off (false); the failure's text.
  std::function<std::optional<std::string>(bool enable)> set;
  // Whether it is on; nullopt when that cannot be told.
  std::function<std::optional<bool>()> is_enabled;
};

// The process-wide facility. Empty until it is wired at start-up: then it
// reports "cannot tell" and refuses changes.
LaunchAtLogin& launch_at_login();

// The autostart entry in the given folder, for the given program.
LaunchAtLogin autostart_launch_at_login(std::string config_home, std::string identifier, std::string program);

// The autostart entry of this user: the folder from XDG_CONFIG_HOME (else
// ~/.config), the build's identifier, the program from APPIMAGE when that is
// set, else the running executable. Read on every call.
LaunchAtLogin user_launch_at_login();

}  // namespace vr
