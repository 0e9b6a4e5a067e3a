#pragma once
// SHA-256 digests written as lowercase hexadecimal.
#include <string>
#include <string_view>

namespace vr {

// The SHA-256 digest of `bytes`: 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Whether `text` is such a digest: 64 of "0"-"9" and "a"-"f".
bool is_sha256_hex(std::string_view text);

}  // namespace vr
