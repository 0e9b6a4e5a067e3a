#pragma once
// The spine of the process: assembles the application on the framework in a
// fixed order, runs its event loop and gives the exit status.
#include <functional>
#include <optional>
#include <string>

#include "app/platform.h"
#include "commands/channel.h"
#include "config/context.h"

namespace vr {

struct RunHandlers {
  std::function<void(App&, const SecondStart&)> on_second_instance;
  SchemeHandler bridge;                                  // the vdshell scheme
  std::function<CommandHandler(const AppContext&)> make_dispatcher;
  std::function<std::optional<std::string>(App&, const AppContext&, const std::vector<std::string>& start_args)> setup;
  std::function<void(App&, RunEvent)> on_run_event;
};

// Returns the process's exit status: 0 for an ordinary quit and for a second
// start, 101 when the start fails.
int run(Framework& framework, RunHandlers handlers);

// The application's own pages, from the "app" scheme.
SchemeResponse serve_launcher_asset(const LauncherAssets& assets, const SchemeRequest& request);

inline constexpr int kStartFailed = 101;

// The variables that decide which displays GTK tries to open, as set in the
// environment (nullopt: unset).
struct DisplayEnvironment {
  std::optional<std::string> gdk_backend;      // GDK_BACKEND
  std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
  std::optional<std::string> runtime_dir;      // XDG_RUNTIME_DIR
  std::optional<std::string> x11_display;      // DISPLAY
};

// Why no display could be opened: "cannot open display: " and the display of
// each backend that was tried, in the order GTK tries them.
std::string display_failure_reason(const DisplayEnvironment& env);

}  // namespace vr
