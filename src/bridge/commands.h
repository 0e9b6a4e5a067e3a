#pragma once
// The bridge's eleven commands: relay a broadcast-channel message between
// the deck and share windows, a page's log line, going home, the window
// title, links for the browser, and the share window's open, drag, fill,
// fit, close and state.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform.h"
#include "bridge/scheme.h"
#include "util/process_value.h"
#include "util/url.h"

namespace vr {

inline constexpr std::chrono::nanoseconds EXTERNAL_MIN_INTERVAL = std::chrono::milliseconds(800);
inline constexpr size_t BC_MAX_BODY = 262144;
inline constexpr size_t BC_MAX_NAME = 200;
inline constexpr size_t LOG_MAX_CHARS = 4000;
inline constexpr size_t TITLE_MAX_CHARS = 80;
inline constexpr int FIT_MIN_CHANGE = 3;

struct BridgeOutcome {
  int status = 200;
  BridgeReply reply;
};

// Runs a command whose name and rights have been checked.
BridgeOutcome run_bridge_command(App& app, std::string_view label, std::string_view command,
                                 const std::optional<std::string>& query, const SchemeBody& body);

// When the bridge last opened a link outside (monotonic), behind its lock.
using MonotonicTime = std::chrono::steady_clock::time_point;
Guarded<std::optional<MonotonicTime>>& last_external_open();
// Takes the next link's turn at `now`: false when the last one was no more
// than EXTERNAL_MIN_INTERVAL ago (the stored time then stays).
bool take_external_turn(MonotonicTime now);
// The clock `external` reads; tests put their own. Empty: the steady clock.
std::function<MonotonicTime()>& bridge_clock();

// Control characters dropped, at most TITLE_MAX_CHARS characters, trimmed;
// "Vessa Rera" when that is empty or names the share window.
std::string clean_title(std::string_view text);

// Whether two addresses show the same deck.
bool is_same_rera(const Url& a, const Url& b);
// "/@handle/slug/" of an address whose first segment starts with "@", else "/".
std::string rera_path_of(const Url& url);
Url add_stay_local(Url url);

// A ratio as the standard text-to-number rules read it (infinity and
// not-a-number included), or nothing.
std::optional<double> parse_ratio(std::string_view text);
bool plausible_ratio(double ratio);
// The shortest decimal that reads back as the ratio; "inf", "-inf", "NaN".
std::string ratio_text(double ratio);
// Where fitting to the slide's ratio takes the share window, in physical
// pixels: its new inner size, and its new place when it has to move.
struct ShareFit {
  Size size;
  std::optional<Point> place;
};
// The share window keeps its width and takes the height for the ratio. It
// stays within its monitor's work area (when known): a height beyond the
// area's becomes the area's, the width follows the ratio and the window is
// centred on the area; a window that would reach below the area moves up.
// Nothing when neither side would change by FIT_MIN_CHANGE pixels or more
// (or the fit cannot be worked out).
std::optional<ShareFit> fit_share_window(Size inner, double ratio, const std::optional<Rect>& work_area,
                                         const std::optional<Point>& place);

// The line a page's log message makes: its first LOG_MAX_CHARS characters
// after "[deck page] ", control characters written as escapes so a page can
// neither break the line nor begin a line of its own.
std::string page_log_line(std::string_view message);

// window.__reraShell&&window.__reraShell._bc(<name>,<data>)
std::string relay_script(std::string_view name, std::string_view data);

}  // namespace vr
