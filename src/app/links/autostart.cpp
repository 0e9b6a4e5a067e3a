/*
 * Turns launch at login on and off by writing or deleting one desktop entry, and answers whether
 * it is on by reading that file back, so the file itself is the only record. The free functions
 * work on a given configuration folder and identifier and report failures as text. The two
 * factories wrap them in a pair of callbacks: one with fixed values, the other looking up the
 * user's folder and program at each call. Start-up code is expected to assign one to the shared
 * facility.
 */
#include "app/links/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/links/desktop_entry.h"
#include "config/build_settings.h"
#include "util/file.h"
#include "util/url_encoding.h"

namespace vr {
namespace {


std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Whether the [Desktop Entry] group of a key file says Hidden=true.
bool says_hidden(std::string_view content) {
  // Lines before the first group header belong to no group and must not count.
  bool in_entry = false;
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    std::string_view line = trim(content.substr(0, nl));
    // The last line may lack a line end; the rest is then consumed whole, so the loop ends.
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (line.starts_with('[')) {
      // Another group's header switches matching off again, so a Hidden key in an action group is
      // ignored.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || line.starts_with('#')) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Spaces around the equals sign are allowed, so "Hidden = true" counts; the value is
    // case-sensitive, so "True" does not.
    if (trim(line.substr(0, eq)) == "Hidden" && trim(line.substr(eq + 1)) == "true") return true;
  }
  return false;
}

constexpr const char* kNoHome = "no home folder: HOME is not set to an absolute path";

// The AppImage path goes first because the running executable then lies in a temporary mount that
// is gone by the next login.
std::optional<std::string> user_program() {
  if (auto appimage = appimage_path()) return appimage;
  return current_executable_path();
}

}  // namespace

std::string autostart_entry(std::string_view program) {
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=Vessa Rera\nComment=Start Vessa Rera when you log in\nExec=";
  entry += desktop_exec_argument(program);
  entry += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return entry;
}

std::string autostart_path(std::string_view config_home, std::string_view identifier) {
  return std::string(config_home) + "/autostart/" + std::string(identifier) + ".desktop";
}

std::optional<std::string> enable_autostart(std::string_view config_home, std::string_view identifier,
                                            std::string_view program) {
  // All inputs are checked before the disk is touched, so a refused call leaves an existing entry
  // as it was.
  if (program.empty()) return std::string("the program's path is unknown");
  if (!url_internal::is_valid_utf8(program)) return "the program's path is not UTF-8: " + std::string(program);
  if (config_home.empty()) return std::string("no configuration folder");
  if (auto failure = make_private_dirs(std::string(config_home) + "/autostart")) return failure;
  const std::string path = autostart_path(config_home, identifier);
  if (auto failure = write_file_atomic(path, autostart_entry(program), ".tmp"))
    return "cannot write " + path + ": " + *failure;
  return std::nullopt;
}

std::optional<std::string> disable_autostart(std::string_view config_home, std::string_view identifier) {
  const std::string path = autostart_path(config_home, identifier);
  // ENOENT also covers a missing autostart folder, so switching off twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return "cannot remove " + path + ": " + os_error_text(errno);
  return std::nullopt;
}

std::variant<bool, std::string> autostart_enabled(std::string_view config_home, std::string_view identifier) {
  const std::string path = autostart_path(config_home, identifier);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // No file, or a path component that is not a folder, is a plain "off"; other errors, such as
    // denied permission, leave the answer unknown.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return "cannot read " + path + ": " + os_error_text(errno);
  }
  auto content = read_file(path);
  if (!content) return "cannot read " + path;
  return !says_hidden(*content);
}

LaunchAtLogin& launch_at_login() {
  static LaunchAtLogin facility;
  return facility;
}

LaunchAtLogin autostart_launch_at_login(std::string config_home, std::string identifier, std::string program) {
  LaunchAtLogin facility;
  // The lambdas capture copies of the strings, so the facility stays usable after this function
  // returns.
  facility.set = [=](bool enable) {
    return enable ? enable_autostart(config_home, identifier, program) : disable_autostart(config_home, identifier);
  };
  facility.is_enabled = [=]() -> std::optional<bool> {
    auto answer = autostart_enabled(config_home, identifier);
    if (auto* on = std::get_if<bool>(&answer)) return *on;
    // The callback has no room for a reason, so the error text is dropped here.
    return std::nullopt;
  };
  return facility;
}

LaunchAtLogin user_launch_at_login() {
  LaunchAtLogin facility;
  facility.set = [](bool enable) -> std::optional<std::string> {
    auto home = user_config_home();
    if (!home) return std::string(kNoHome);
    const std::string identifier(build_settings().identifier);
    // Switching off comes before the program lookup, so it works even when the program's path
    // cannot be found.
    if (!enable) return disable_autostart(*home, identifier);
    auto program = user_program();
    if (!program) return std::string("the program's path is unknown");
    return enable_autostart(*home, identifier, *program);
  };
  facility.is_enabled = []() -> std::optional<bool> {
    auto home = user_config_home();
    if (!home) return std::nullopt;
    auto answer = autostart_enabled(*home, build_settings().identifier);
    if (auto* on = std::get_if<bool>(&answer)) return *on;
    return std::nullopt;
  };
  return facility;
}

}  // namespace vr
