#pragma once
// What a request to a model server must be before it leaves the application:
// http or https without credentials, to a loopback host on an allowed port,
// under a model server's API path, GET or POST, with a body of at most 8 MiB.
// Pure functions: no state, no lock, nothing logged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local_ai/request.h"
#include "util/url.h"

namespace vr {

// The largest request body that passes, in bytes.
inline constexpr size_t kMaxAiBody = 8 * 1024 * 1024;

// Whether a URL path (without query or fragment) is a model server's API
// path: "/v1/…", "/api/v0/…", or exactly "/api/version", "/api/show" or
// "/api/tags". Bytes compared exactly.
bool is_model_server_path(std::string_view path);

// The parsed address, or the sentence of the first rule it breaks.
std::variant<Url, std::string> check_model_request(const Request& request, const std::vector<uint16_t>& allowed);

}  // namespace vr
