#pragma once
// Calls the window and routing code makes into parts of the application that
// are wired in when they start: the recent decks, the tray, the shell shim
// and the update check. Empty hooks do nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

  // The update state, as the menus show it.
  std::function<std::optional<std::string>()> ready_update_version;
  std::function<bool()> update_busy;
  // Installs a ready update, else checks for one; returns at once.
  std::function<void(App&)> update_menu_action;

  // The saved offline copies, newest first, as the tray lists them.
  struct OfflineCopy {
    std::string id;
    std::string slug;
    std::string title;
    uint64_t saved_at = 0;
  };
  std::function<std::vector<OfflineCopy>()> offline_index_snapshot;
  std::function<void(App&, const std::string& id, const std::string& view)> open_offline_rera;
  // Starts reading the offline store into the in-memory index on a thread
  // of its own; the tray is rebuilt when it is done.
  std::function<void(App&)> start_offline_scan;
  // Starts the background update checks.
  std::function<void(App&)> start_update_loop;
  // Starts a deck folder's dev server and opens it; the failure's sentence.
  std::function<std::optional<std::string>(App&, const std::string& path, const std::string& view)> start_dev_server;
};

AppHooks& app_hooks();

}  // namespace vr
