/*
 * Decides whether a page's request to a model server may go out, judging the parsed URL rather
 * than the text the page wrote. check_model_request runs its tests in a fixed order and stops at
 * the first one that fails, leaving the host and the path to two helpers. On success the caller
 * gets the very Url that was tested, so it has no need to parse the text again.
 */
#include "local_ai/rules.h"

#include <algorithm>

namespace vr {
namespace {

bool is_decimal(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A serialised host: "localhost" (the parser has lowered it already), an
// IPv4 address in 127.0.0.0/8 (the parser writes every IPv4 form as four
// decimal numbers; a domain never looks like that), or [::1].
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  size_t parts = 0;
  std::string_view rest = host;
  std::string_view first;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (!is_decimal(part)) return false;
    if (parts++ == 0) first = part;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4 && first == "127";
}

}  // namespace

bool is_model_server_path(std::string_view path) {
  return path.starts_with("/v1/") || path.starts_with("/api/v0/") || path == "/api/version" || path == "/api/show" ||
         path == "/api/tags";
}

std::variant<Url, std::string> check_model_request(const Request& request, const std::vector<uint16_t>& allowed) {
  std::optional<Url> url = Url::parse(request.url);
  if (!url) return std::string("Not a URL.");
  if (url->scheme() != "http" && url->scheme() != "https") return std::string("Only http and https model servers.");
  if (url->has_credentials()) return std::string("No credentials in the URL.");
  if (!is_loopback_host(url->hostname()))
    return std::string("The app reaches model servers on this computer only (localhost, 127.0.0.1, ::1).");
  const uint16_t port = url->port_or_default().value_or(0);
  if (std::find(allowed.begin(), allowed.end(), port) == allowed.end())
    return "Port " + std::to_string(port) +
           " isn't allowed. Add it under AI keys \u2192 Models on this computer, then try again.";
  if (!is_model_server_path(url->pathname())) return url->pathname() + " isn't a model server's path.";
  if (request.method != "GET" && request.method != "POST") return std::string("Only GET and POST.");
  if (request.body && request.body->size() > kMaxAiBody) return std::string("The request is too large.");
  return std::move(*url);
}

}  // namespace vr
