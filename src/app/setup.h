#pragma once
// The start-up hook: runs once on the main thread when the event loop is
// ready, and turns the assembled application into the running one.
#include <optional>
#include <string>

#include "app/platform.h"
#include "config/context.h"

namespace vr {

// Returns the failure that ends the start, or nothing.
std::optional<std::string> setup_app(App& app, const AppContext& context);

// The address the main window opens first.
inline constexpr std::string_view kLauncherIndex = "app://localhost/index.html";

// "[deck] Vessa Rera 0.3.1 — host https://host/"
std::string startup_line(std::string_view version, std::string_view rera_host);

}  // namespace vr
