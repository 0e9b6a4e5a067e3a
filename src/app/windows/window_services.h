#pragma once
// Services that reach the three windows ("main", "rera", "share") by label,
// each a no-op when its window is not open, plus the data folder and the
// wall clock. Callable from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform.h"
#include "util/process_value.h"
#include "util/url.h"

namespace vr {

// Opens a deck address in the deck window, on a thread of its own; anything
// that is no deck address is dropped.
void open_in_rera_window(App& app, const Url& url);
void focus_main_window(App& app);
std::shared_ptr<Window> focused_or_main_window(App& app);
// Reloads the window's page. A page that loaded reloads itself, as its own
// script would; the engine's page for a load that failed would reload only
// itself (a blank page), so the address that failed is loaded again instead.
void reload_page(const std::shared_ptr<Window>& window);
// "app://localhost/index.html", with "?next=" and the form-encoded `next`.
Url launcher_url(std::optional<std::string_view> next = std::nullopt);
void show_launcher(App& app);
void show_launcher_with_next(App& app, std::string_view next);
std::shared_ptr<Window> main_window_webviews(App& app);
bool is_presenting(App& app);
// Fills the usable area of the share window's monitor, or restores the
// built-in size, centred; where windows cannot be placed, maximises or
// un-maximises it instead.
void share_fill_screen(App& app);
void resize_share_window(App& app, double width, double height);
// The per-user data folder of the application, created when missing.
std::string app_data_dir(App& app);
uint64_t now_millis();

// The share window fills its screen when both inner dimensions are within
// this many physical pixels of the monitor's work area.
inline constexpr int FILL_MATCH_SLACK = 7;
// The share window's built-in size, to which fill restores it.
inline constexpr double kShareWidth = 1280;
inline constexpr double kShareHeight = 720;

// Where the desktop places the windows, fill maximises or un-maximises the
// share window; a desktop that ignores that (sway, which tiles) is told once
// per process, when the window has neither changed its maximised state nor
// its size this long after the request.
inline constexpr std::chrono::milliseconds kFillCheckDelay{1000};
inline constexpr std::string_view kFillIgnored = "[deck] this desktop did not maximise the share window";
struct ShareFillWatch {
  uint64_t fills = 0;   // fills asked; a check counts only for the latest
  bool warned = false;  // kFillIgnored has been written
};
Guarded<ShareFillWatch>& share_fill_watch();

}  // namespace vr
