#pragma once
// The three windows: "main" (the launcher, then the dashboard), "rera" (the
// deck) and "share" (the frameless window showing only the slides).
#include <memory>
#include <string>
#include <variant>

#include "app/platform.h"
#include "util/url.h"

namespace vr {

WindowSpec main_window_spec(App& app);
// Navigates and brings forward the deck window, or builds it. Main thread.
void open_rera_window(App& app, const Url& url);
// Builds the share window on the address; the caller checked it.
std::variant<std::shared_ptr<Window>, std::string> open_share_window(App& app, const Url& url);

void on_rera_window_event(App& app, WindowEvent event);
void on_share_window_event(App& app, WindowEvent event);

}  // namespace vr
