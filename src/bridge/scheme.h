#pragma once
// The bridge: every page's way back to the application, whatever its origin.
// A page fetches "vdshell://localhost/<command>?<query>"; the request is
// judged by the label of the window whose web view made it, never by the
// page's origin, and answered with a small JSON object.
#include <array>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform.h"

namespace vr {

// One request, copied for the thread that handles it.
struct BridgeRequest {
  App* app = nullptr;
  std::string webview_label;
  std::string path;                  // "/" when the address has none; not decoded
  std::optional<std::string> query;  // absent without "?"
  SchemeBody body;                   // read for bc alone; empty otherwise
  std::shared_ptr<SchemeResponder> responder;
};

// Written with its keys in the order error, ok, shareOpen.
struct BridgeReply {
  std::optional<std::string> error;
  bool ok = true;
  std::optional<bool> share_open;
};
nlohmann::ordered_json bridge_reply_json(const BridgeReply& reply);

// The most of a request's body the bridge reads (for bc alone): one byte
// more than bc takes, so that bc answers a larger body with its own refusal.
inline constexpr size_t kBridgeMaxBody = 262'145;

// The scheme handler: OPTIONS is answered here and now; every other request
// is answered later, exactly once, from a thread of its own ("bc" relays and
// "title" reports each from one queue, in the order they came, so channel
// messages keep their order and the last title reported is the one shown).
// Only bc reads a body, and only from a window that may ask for it; every
// other command runs without reading one.
std::optional<BodyRead> handle_scheme_request(App& app, SchemeRequest request,
                                              std::shared_ptr<SchemeResponder> responder);
SchemeHandler bridge_scheme_handler(App& app);

BridgeRequest bridge_request_from(App& app, SchemeRequest request, SchemeBody body,
                                  std::shared_ptr<SchemeResponder> responder);
void bridge_thread_main(BridgeRequest request);
void handle_bridge_request(BridgeRequest request);

// The decoded value of the first form pair named `name`.
std::optional<std::string> query_value(const std::optional<std::string>& query, std::string_view name);
void reply_json(SchemeResponder& responder, int status, const nlohmann::ordered_json& value);

// The eleven commands and which window labels may ask for each.
inline constexpr std::array<std::string_view, 11> kBridgeCommands = {
    "bc",         "log",        "home",      "title",       "external",   "share-open",
    "share-drag", "share-fill", "share-fit", "share-close", "share-state"};
bool is_bridge_command(std::string_view command);
bool bridge_allows(std::string_view command, std::string_view label);

}  // namespace vr
