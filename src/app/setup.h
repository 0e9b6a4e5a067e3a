#pragma once
// The start-up hook: runs once on the main thread when the event loop is
// ready, and turns the assembled application into the running one.
#include <optional>
#include <string>
#include <vector>

#include "app/platform.h"
#include "config/context.h"
#include "tray/tray.h"

namespace vr {

struct SetupOptions {
  std::vector<std::string> tray_libraries{kTrayLibraries.begin(), kTrayLibraries.end()};
  bool register_scheme = true;
};

// Returns the failure that ends the start, or nothing. `start_args` is the
// process's command line without the program.
std::optional<std::string> setup_app(App& app, const AppContext& context, const std::vector<std::string>& start_args,
                                     const SetupOptions& options = {});

// The address the main window opens first.
inline constexpr std::string_view kLauncherIndex = "app://localhost/index.html";

// "[deck] Vessa Rera 0.3.1 — host https://host/"
std::string startup_line(std::string_view version, std::string_view rera_host);

}  // namespace vr
