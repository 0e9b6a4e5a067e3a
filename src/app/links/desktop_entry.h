#pragma once
// Registration of the deep-link scheme with the desktop: a desktop entry that
// handles "x-scheme-handler/<scheme>", made the user's default handler in
// mimeapps.list. Written only when the content changes, each file through a
// temporary sibling that is flushed and renamed over it.
#include <optional>
#include <string>
#include <string_view>

namespace vr {

// One argument of a desktop entry's Exec key: quoted when it holds a reserved
// character (inside the quotes '"', '`', '$' and '\' take a backslash), then
// escaped as a string value of the file ('\', newline, tab, carriage return),
// and every '%' doubled so it is no field code. Also for the autostart entry.
std::string desktop_exec_argument(std::string_view argument);

// The desktop entry that hands links of `scheme` to `program`.
std::string scheme_handler_entry(std::string_view program, std::string_view scheme);

// `mimeapps` with "<mime_type>=<desktop_id>" in its [Default Applications]
// group: only that key's value is replaced (the group and key are added when
// missing); every other byte stays as it was.
std::string merge_default_application(std::string_view mimeapps, std::string_view mime_type,
                                      std::string_view desktop_id);

struct SchemeHandlerRegistration {
  std::string data_home;    // the user's data folder: the entry goes to <data_home>/applications
  std::string config_home;  // the user's configuration folder: <config_home>/mimeapps.list
  std::string identifier;   // the entry is "<identifier>.desktop"
  std::string program;      // the program the desktop starts with the link
  std::string scheme;       // "vessa-rera"
};

// Writes the entry and makes it the default handler. Returns the reason of a
// failure, or nothing on success.
std::optional<std::string> register_scheme_handler(const SchemeHandlerRegistration& registration);

// register_scheme_handler for this user: the folders from XDG_DATA_HOME and
// XDG_CONFIG_HOME (else ~/.local/share and ~/.config), the program from
// APPIMAGE when that is set, else `executable`. Returns the reason of a
// failure, or nothing on success.
std::optional<std::string> register_scheme_handler_for_user(std::string_view identifier, std::string_view scheme,
                                                            std::string_view executable);

// The user's folders by the XDG base-directory rules: XDG_CONFIG_HOME else
// ~/.config, XDG_DATA_HOME else ~/.local/share; nothing when neither the
// variable nor HOME names an absolute folder.
std::optional<std::string> user_config_home();
std::optional<std::string> user_data_home();

// APPIMAGE when it is set and not empty: the program to start again.
std::optional<std::string> appimage_path();

// The path of the running executable, when the system tells it.
std::optional<std::string> current_executable_path();

}  // namespace vr
