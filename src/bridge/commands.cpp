/*
 * Carries out the commands that pages send over the bridge and answers each with a status and a
 * reply. run_bridge_command picks the handler by name; the handlers look windows up by label at
 * the time of the call, because a window may have closed since. Input that cannot be used is
 * mostly refused with 403, while a missing window usually still counts as done. The parsing,
 * comparing and measuring is kept in free functions below that touch no window, so they can be
 * exercised alone. The only state kept between calls is the time of the last external link and the
 * replaceable clock.
 */
#include "bridge/commands.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/hooks.h"
#include "app/windows/navigation.h"
#include "app/settings/recent.h"
#include "app/windows/rera_url.h"
#include "app/windows/window_services.h"
#include "app/windows/windows.h"
#include "bridge/events.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/unicode_text.h"

namespace vr {
namespace {

// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Status 200 means the command was understood; `ok` may still be false, as when a share window
// could not be opened.
BridgeOutcome done(bool ok = true) { return BridgeOutcome{200, BridgeReply{std::nullopt, ok, std::nullopt}}; }

BridgeOutcome refused(std::string_view text) {
  return BridgeOutcome{403, BridgeReply{std::string(text), false, std::nullopt}};
}

// Nothing both when the window has no address to give and when its address does not parse, so
// callers handle the two alike.
std::optional<Url> current_url(Window& window) {
  auto text = window.url();
  if (!text) return std::nullopt;
  return Url::parse(*text);
}

MonotonicTime bridge_now() {
  auto& clock = bridge_clock();
  return clock ? clock() : std::chrono::steady_clock::now();
}

// --- the commands -----------------------------------------------------------

BridgeOutcome relay(App& app, std::string_view label, const SchemeBody& body) {
  // Size is tested before parsing, so an oversized body is never handed to the JSON parser.
  if (body.status == SchemeBody::Status::TooLarge || body.bytes.size() > BC_MAX_BODY) return refused("too large");
  if (body.status == SchemeBody::Status::Failed) return refused("bad body");
  auto doc = nlohmann::json::parse(body.bytes, nullptr, false);
  if (doc.is_discarded()) return refused("bad body");
  // The lookup is made only on an object; an array or a bare number therefore ends as "no name"
  // rather than "bad body".
  auto name = doc.is_object() ? doc.find("name") : doc.end();
  if (!doc.is_object() || name == doc.end() || !name->is_string()) return refused("no name");
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_string()) return refused("no data");
  const auto& name_text = name->get_ref<const std::string&>();
  // The limit counts bytes, not characters: 200 ASCII letters pass, but 101 two-byte letters do
  // not.
  if (name_text.size() > BC_MAX_NAME) return refused("bad name");

  auto asking = app.window(label);
  // Messages cross between the pair: "rera" sends to "share", and any other label sends to "rera".
  auto target = app.window(label == "rera" ? "share" : "rera");
  if (!asking || !target) return done();
  auto from = current_url(*asking);
  auto to = current_url(*target);
  // Either window may have moved to another deck since it opened, so both current addresses are
  // compared for every message. A mismatch drops the message but still answers as done.
  if (!from || !to || !is_same_rera(*from, *to)) return done();
  target->eval(relay_script(name_text, data->get_ref<const std::string&>()));
  return done();
}

BridgeOutcome log_message(const std::optional<std::string>& query) {
  // The variable only has to exist; its value is not looked at, so an empty one also turns logging
  // on.
  if (std::getenv("RERA_DEBUG")) log_out(page_log_line(query_value(query, "m").value_or("")));
  return done();
}

BridgeOutcome home(App& app, std::string_view label, const std::optional<std::string>& query) {
  // Three cases: the main window asking for the local view reloads the launcher with stay=local,
  // the main window otherwise shows the launcher, and any other window just brings the main one
  // forward.
  if (label == "main" && query_value(query, "view") == "local") {
    if (auto main = main_window_webviews(app)) main->navigate(add_stay_local(launcher_url()).href());
  } else if (label == "main") {
    show_launcher(app);
  } else {
    focus_main_window(app);
  }
  return done();
}

BridgeOutcome title(App& app, std::string_view label, const std::optional<std::string>& query) {
  const std::string text = clean_title(query_value(query, "t").value_or(""));
  auto window = app.window(label);
  if (!window) return done();
  window->set_title(text);
  if (label == "rera") {
    auto url = current_url(*window);
    // Only a hosted deck's title reaches the recent list, and the tray is rebuilt only when
    // set_recent_title returns true.
    if (url && is_hosted_rera_url(*url) && set_recent_title(app, *url, text)) {
      if (const auto& rebuild = app_hooks().request_tray_rebuild) rebuild(app);
    }
  }
  return done();
}

BridgeOutcome external(const std::optional<std::string>& query) {
  auto url = query_value(query, "url");
  if (!url) return refused("no url");
  // The turn is taken after the address is known to be present, so a request without one does not
  // use it up. Being too early is answered with 200 and a text, not with a refusal.
  if (!take_external_turn(bridge_now())) return BridgeOutcome{200, BridgeReply{"slow down", false, std::nullopt}};
  open_in_browser(*url);
  return done();
}

BridgeOutcome share_open(App& app, std::string_view label, const std::optional<std::string>& query) {
  // An open share window is brought forward as it is; the address in the query is not read.
  if (auto share = app.window("share")) {
    share->show();
    share->focus();
    return done();
  }
  auto wanted = query_value(query, "url");
  auto asking = app.window(label);
  if (!wanted || !asking) return done(false);
  auto from = current_url(*asking);
  auto url = Url::parse(*wanted);
  if (!from || !url) return done(false);
  // Both tests are needed: is_same_rera alone accepts two ordinary pages of one origin, since
  // rera_path_of gives "/" for both.
  if (!is_same_rera(*from, *url) || !is_rera_url(*url)) {
    log_err("[deck] refused a share window for a different deck");
    return done(false);
  }
  auto made = open_share_window(app, *url);
  if (auto* failure = std::get_if<std::string>(&made)) {
    log_err("[deck] share window: " + *failure);
    return done(false);
  }
  return done();
}

BridgeOutcome share_fit(App& app, const std::optional<std::string>& query) {
  auto text = query_value(query, "ratio");
  auto ratio = text ? parse_ratio(*text) : std::nullopt;
  if (!ratio) return refused("bad ratio");
  auto share = app.window("share");
  if (!share) return done();
  if (!plausible_ratio(*ratio)) {
    log_err("[deck] ignoring an implausible slide ratio: " + ratio_text(*ratio));
    return done();
  }
  // An unknown full-screen state counts as not full screen, so fitting goes on.
  if (share->is_fullscreen().value_or(false)) return done();
  auto inner = share->inner_size_physical();
  if (!inner) return done();
  std::optional<Rect> area;
  if (auto monitor = share->current_monitor()) area = monitor->work_area;
  const bool placeable = app.can_place_windows();
  // The position is asked for only when it can be used: windows can be placed and the work area is
  // known. Without it the window may be resized but is not moved up.
  std::optional<Point> place = placeable && area ? share->position_physical() : std::nullopt;
  if (auto fit = fit_share_window(*inner, *ratio, area, place)) {
    if (placeable && fit->place) share->set_position_physical(fit->place->x, fit->place->y);
    share->set_size_physical(fit->size.width, fit->size.height);
  }
  return done();
}

}  // namespace

BridgeOutcome run_bridge_command(App& app, std::string_view label, std::string_view command,
                                 const std::optional<std::string>& query, const SchemeBody& body) {
  // Names are matched exactly, case included. The share commands that act on a missing share
  // window still answer done, so a page may send them without checking share-state first.
  if (command == "bc") return relay(app, label, body);
  if (command == "log") return log_message(query);
  if (command == "home") return home(app, label, query);
  if (command == "title") return title(app, label, query);
  if (command == "external") return external(query);
  if (command == "share-open") return share_open(app, label, query);
  if (command == "share-drag") {
    if (auto share = app.window("share")) share->start_drag();
    return done();
  }
  if (command == "share-fill") {
    share_fill_screen(app);
    return done();
  }
  if (command == "share-fit") return share_fit(app, query);
  if (command == "share-close") {
    if (auto share = app.window("share")) share->close();
    return done();
  }
  if (command == "share-state") {
    BridgeOutcome outcome = done();
    outcome.reply.share_open = app.window("share") != nullptr;
    return outcome;
  }
  return refused("unknown command");
}

// --- last_external_open -----------------------------------------------------

Guarded<std::optional<MonotonicTime>>& last_external_open() {
  static Guarded<std::optional<MonotonicTime>> value;
  return value;
}

bool take_external_turn(MonotonicTime now) {
  // The test and the store happen under one lock, so two requests at the same moment cannot both
  // get a turn. With the last link at 0 ms, one at 800 ms is refused and one at 801 ms is let
  // through.
  return last_external_open().with([now](std::optional<MonotonicTime>& last) {
    if (last && now - *last <= EXTERNAL_MIN_INTERVAL) return false;
    last = now;
    return true;
  });
}

// Returns a reference to the one stored function, so assigning to the result replaces the clock
// for later calls.
std::function<MonotonicTime()>& bridge_clock() {
  static std::function<MonotonicTime()> clock;
  return clock;
}

// --- helpers ----------------------------------------------------------------

std::string clean_title(std::string_view text) {
  // The pieces are views into `text`, which must stay alive until the title is built. Dropped
  // control characters do not count towards the limit, but leading spaces do, as trimming comes
  // after the cut: 5 spaces and 100 letters give 75 letters.
  std::vector<std::string_view> kept;
  for (std::string_view ch : utf8_characters(text)) {
    if (kept.size() == TITLE_MAX_CHARS) break;
    if (!is_control(utf8_code_point(ch))) kept.push_back(ch);
  }
  size_t first = 0, last = kept.size();
  while (first < last && is_white_space(utf8_code_point(kept[first]))) ++first;
  while (last > first && is_white_space(utf8_code_point(kept[last - 1]))) --last;
  std::string title;
  for (size_t i = first; i < last; ++i) title += kept[i];

  // The lower-case copy serves only the search, so "Share Window" is caught while an accepted
  // title keeps its own capitals.
  const std::string lower = ascii_lower(title);
  if (title.empty() || lower.find("share window") != std::string::npos ||
      lower.find("share-window") != std::string::npos)
    return "Vessa Rera";
  return title;
}

// "/@ana/talk/3" gives "/@ana/talk/", so all slides of a deck compare equal. With no second
// segment, "/@ana" gives "/@ana//".
std::string rera_path_of(const Url& url) {
  std::string_view path = url.pathname();
  if (url.has_opaque_path() || path.empty() || path.front() != '/') return "/";
  path.remove_prefix(1);
  size_t slash = path.find('/');
  std::string_view first = path.substr(0, slash);
  if (first.empty() || first.front() != '@') return "/";
  std::string_view second;
  if (slash != std::string_view::npos) {
    second = path.substr(slash + 1);
    second = second.substr(0, second.find('/'));
  }
  return "/" + std::string(first) + "/" + std::string(second) + "/";
}

bool is_same_rera(const Url& a, const Url& b) {
  const std::string origin = a.origin();
  // An opaque origin is written "null"; two of those would compare equal as text without being the
  // same place, so they are turned away first.
  if (origin == "null" || origin != b.origin()) return false;
  // Loopback decks and pages that are not decks are compared by path; other decks by their key,
  // and an address without a key matches nothing.
  if (!is_rera_url(a) || is_trusted_loopback(a)) return rera_path_of(a) == rera_path_of(b);
  auto key_a = rera_key_from_url(a);
  auto key_b = rera_key_from_url(b);
  return key_a && key_b && key_a->href() == key_b->href();
}

// The pair is added after what is there: "a=1" becomes "a=1&stay=local", and no query becomes
// "stay=local".
Url add_stay_local(Url url) {
  std::string query = url.query().value_or("");
  if (!query.empty()) query += '&';
  query += form_urlencoded_serialize({{"stay", "local"}});
  url.set_query(query);
  return url;
}

std::optional<double> parse_ratio(std::string_view text) {
  bool negative = false;
  // std::from_chars does not take a leading plus, so the sign is removed here and put back at the
  // end. A second sign, as in "+-2", is then refused, and so is a bracket, which rules out forms
  // like "nan(1)".
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-' || text.find('(') != std::string_view::npos)
    return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole text must be used up: "1.5x" stops at the x and is refused.
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Beyond a double: infinity or zero, as the C library rounds it.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // from_chars leaves `value` untouched when out of range, so the text is read again: "1e999"
    // gives infinity, "1e-999" zero. The fixed C locale keeps the dot as decimal point whatever
    // the user's settings.
    value = strtod_l(std::string(text).c_str(), nullptr, c_locale);
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The lower bound is excluded and the upper included: 0.1 fails, 10 passes.
bool plausible_ratio(double ratio) { return std::isfinite(ratio) && ratio > 0.1 && ratio <= 10; }

std::string ratio_text(double ratio) {
  if (std::isnan(ratio)) return "NaN";
  if (std::isinf(ratio)) return ratio > 0 ? "inf" : "-inf";
  // Fixed notation has no exponent, so extreme values are long: 1e-308 takes 310 characters.
  char buffer[512];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, ratio, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::optional<ShareFit> fit_share_window(Size inner, double ratio, const std::optional<Rect>& work_area,
                                         const std::optional<Point>& place) {
  // Written as !(ratio > 0) so that NaN, for which every comparison is false, is turned away too.
  if (inner.width <= 0 || !(ratio > 0) || !std::isfinite(ratio)) return std::nullopt;
  static constexpr double kMaxSide = std::numeric_limits<int>::max();
  // Clamped before the cast, because converting a double beyond int is undefined; no side gets
  // below one pixel.
  auto side = [](double value) { return static_cast<int>(std::clamp(std::round(value), 1.0, kMaxSide)); };
  ShareFit fit{Size{inner.width, side(inner.width / ratio)}, std::nullopt};
  const bool has_area = work_area && work_area->width > 0 && work_area->height > 0;
  const bool too_tall = has_area && fit.size.height > work_area->height;
  // With an area of 1000 by 600, an inner width of 1300 and ratio 2, the height 650 is too tall.
  // 1200 by 600 is then too wide, so the result is 1000 by 500, placed 50 pixels below the area's
  // top.
  if (too_tall) {
    fit.size = Size{side(work_area->height * ratio), work_area->height};
    if (fit.size.width > work_area->width) fit.size = Size{work_area->width, side(work_area->width / ratio)};
  }
  // A change of at most 2 pixels on both sides is ignored, even for a window that would otherwise
  // be moved. The subtraction is done in long long so it cannot overflow.
  if (std::llabs(static_cast<long long>(fit.size.width) - inner.width) < FIT_MIN_CHANGE &&
      std::llabs(static_cast<long long>(fit.size.height) - inner.height) < FIT_MIN_CHANGE)
    return std::nullopt;
  if (too_tall) {
    fit.place = Point{work_area->x + (work_area->width - fit.size.width) / 2,
                      work_area->y + (work_area->height - fit.size.height) / 2};
  } else if (has_area && place) {
    const int64_t bottom = int64_t{work_area->y} + work_area->height;
    // With the area's bottom at 900, a window at y 400 that becomes 600 high moves to y 300. The
    // height is known to fit the area here, so the new top is never above the area's.
    if (int64_t{place->y} + fit.size.height > bottom)
      fit.place = Point{place->x, static_cast<int>(bottom - fit.size.height)};
  }
  return fit;
}

std::string page_log_line(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line = "[deck page] ";
  size_t count = 0;
  for (std::string_view ch : utf8_characters(message)) {
    // Counts characters of the message, not of the output, so a line full of escapes can be longer
    // than the limit.
    if (count++ == LOG_MAX_CHARS) break;
    char32_t cp = utf8_code_point(ch);
    if (!is_control(cp)) {
      line += ch;
    } else if (cp == '\n') {
      line += "\\n";
    } else if (cp == '\r') {
      line += "\\r";
    } else if (cp == '\t') {
      line += "\\t";
    } else {
      line += "\\u00";
      line += kHex[(cp >> 4) & 15];
      line += kHex[cp & 15];
    }
  }
  return line;
}

std::string relay_script(std::string_view name, std::string_view data) {
  // Name and data are both written as string literals, so quotation marks in them cannot end the
  // argument. The leading test makes the script do nothing on a page without the shim.
  return "window.__reraShell&&window.__reraShell._bc(" + json_quote(name) + "," + json_quote(data) + ")";
}

}  // namespace vr
