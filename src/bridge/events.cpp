/*
 * Turns application events into small scripts and runs them in the main window's page. A payload
 * is serialised to compact JSON, wrapped by emit_script into a call of the shim's _emit, and
 * evaluated there. A missing window or a payload that will not serialise ends the path silently.
 * json_quote also serves the bridge's relay script.
 */
#include "bridge/events.h"

#include "app/windows/window_services.h"

namespace vr {

std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where char is signed, bytes of non-ASCII UTF-8 are negative and would pass the test for
    // control characters below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  std::string script = "window.__reraShell&&window.__reraShell._emit(";
  script += json_quote(event);
  script += ',';
  // Unlike the name, the payload goes in unquoted, so it must already be valid JSON.
  script += payload_json;
  script += ')';
  return script;
}

namespace {

template <typename Json>
std::optional<std::string> dump_compact(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

}  // namespace

std::optional<std::string> compact_json(const nlohmann::json& value) { return dump_compact(value); }
std::optional<std::string> compact_json(const nlohmann::ordered_json& value) { return dump_compact(value); }

void emit_json_to_shell(App& app, std::string_view event, std::string_view payload_json) {
  // Looked up again even after emit_to_shell's own check, since the window may go in between.
  auto main = main_window_webviews(app);
  if (!main) return;
  main->eval(emit_script(event, payload_json));
}

void emit_to_shell(App& app, std::string_view event, const nlohmann::json& payload) {
  // Without a main window the payload is not even serialised.
  if (!main_window_webviews(app)) return;
  if (auto text = compact_json(payload)) emit_json_to_shell(app, event, *text);
}

// An ordered_json argument selects the header's template, not the overload above, so the records
// keep their key order.
void emit_offline_list(App& app, const nlohmann::ordered_json& views) { emit_to_shell(app, "offline", views); }

}  // namespace vr
