// Host parsing for the address parser: domain names through IDNA, IPv4 in
// all its number forms, IPv6, and the opaque hosts of schemes that are not
// special. Internal to src/util/url*.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vr::url_internal {

// Parses the host text of an address (still percent-encoded as written);
// returns it serialised ("example.com", "192.0.2.1", "[2001:db8::1]", or an
// opaque host for a scheme that is not special), or nullopt if invalid.
std::optional<std::string> parse_host(std::string_view input, bool special);

}  // namespace vr::url_internal
