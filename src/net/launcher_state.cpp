#include "net/launcher_state.h"

#include "app/state.h"
#include "net/hosts.h"
#include "net/http.h"

namespace vr {

nlohmann::ordered_json launcher_state() {
  std::string host = rera_host_text();
  HttpRequest request;
  request.url = host + "/api/health";
  request.timeout = std::chrono::seconds(5);
  // The body is not needed: the status decides, and reading stops at the
  // body's first piece.
  std::optional<int> status;
  auto outcome = api_client().send(
      request, [](std::string_view) { return false; }, [&](const HttpResponse& head) { status = head.status; });
  if (auto* response = std::get_if<HttpResponse>(&outcome)) status = response->status;
  bool online = status && *status < 500;
  nlohmann::ordered_json state;
  state["reraHost"] = host;
  state["online"] = online;
  state["version"] = version_string();
  return state;
}

}  // namespace vr
