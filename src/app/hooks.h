#pragma once
// Calls the window and routing code makes into parts of the application that
// are wired in when they start: the recent decks, the tray, the shell shim
// and the update check. Empty hooks do nothing.
#include <functional>
#include <string>

#include "app/platform.h"
#include "util/url.h"

namespace vr {

struct AppHooks {
  // Puts a deck first in the recent list; true when the list changed.
  std::function<bool(App&, const Url&)> record_recent_visit;
  std::function<void(App&)> request_tray_rebuild;
  // The script every window runs before its pages' own scripts.
  std::function<std::string()> shell_shim_script;
  // Every event of the main window.
  std::function<void(App&, WindowEvent)> on_main_window_event;
};

AppHooks& app_hooks();

}  // namespace vr
