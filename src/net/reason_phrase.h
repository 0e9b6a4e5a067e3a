#pragma once
// The reason phrases registered for HTTP status codes. HTTP/2 answers carry
// none, so a text that names a status takes its phrase from here.
#include <optional>
#include <string>
#include <string_view>

namespace vr {

// The registered phrase of the code ("Service Unavailable" for 503), or
// nullopt for a code that has none.
std::optional<std::string_view> reason_phrase(int status);

// The code in decimal, a blank and its phrase, or "<unknown status code>"
// in place of the phrase: "503 Service Unavailable".
std::string status_with_reason(int status);

}  // namespace vr
