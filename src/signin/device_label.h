#pragma once
// How this computer names itself to the deck host when it signs in.
#include <optional>
#include <string>
#include <string_view>

namespace vr {

// "Vessa Rera on <host> (Linux)", the host name read as UTF-8 (ill-formed
// bytes become U+FFFD) without its ".local" endings; "Vessa Rera (Linux)"
// when there is no host name or nothing is left of it.
std::string device_label(std::optional<std::string_view> host_name);

// The label of this computer, from the operating system's host name.
std::string device_label();

}  // namespace vr
