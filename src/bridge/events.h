#pragma once
// Page events: the application tells the pages of the main window about
// changes made away from them, through the shell shim's `_emit`. Fire and
// forget: no window, no shim or no listener means the event is lost.
#include <concepts>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform.h"
#include "app/windows/window_services.h"

namespace vr {

// The text as a JSON string literal, ready to be written into a script.
// Quotation marks, backslashes and every character below U+0020 are escaped;
// everything else (U+2028 and U+2029 included) is copied as it is.
std::string json_quote(std::string_view text);

// "window.__reraShell&&window.__reraShell._emit(<name>,<payload>)".
std::string emit_script(std::string_view event, std::string_view payload_json);

// Delivers the event to the main window only; returns at once from any
// thread. `payload_json` is compact JSON text.
void emit_json_to_shell(App& app, std::string_view event, std::string_view payload_json);

// Free values (keys in ascending order) and records (keys in their declared
// order) alike. A payload that cannot be serialised is dropped.
void emit_to_shell(App& app, std::string_view event, const nlohmann::json& payload);
template <typename Json>
requires std::same_as<Json, nlohmann::ordered_json>
void emit_to_shell(App& app, std::string_view event, const Json& payload);

// The "offline" event: the saved copies as MetaView records, in the order
// given (an empty list is sent as "[]").
void emit_offline_list(App& app, const nlohmann::ordered_json& views);

std::optional<std::string> compact_json(const nlohmann::json& value);
std::optional<std::string> compact_json(const nlohmann::ordered_json& value);

template <typename Json>
requires std::same_as<Json, nlohmann::ordered_json>
void emit_to_shell(App& app, std::string_view event, const Json& payload) {
  if (!main_window_webviews(app)) return;
  if (auto text = compact_json(payload)) emit_json_to_shell(app, event, *text);
}

}  // namespace vr
