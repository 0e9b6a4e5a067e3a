/*
 * Packs up to three bytes at a time into a 24-bit number and writes it as four characters of six
 * bits each, so empty input gives an empty string.
 */
#pragma once
// Standard Base64 with padding, for tests that build signatures and keys.
#include <cstdint>
#include <string>
#include <string_view>

namespace vr::testing {

inline std::string base64(std::string_view bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    // "M" (77) alone gives n = 0x4D0000, indexes 19 and 16, then two pads: "TQ==".
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? table[n & 63] : '=';
  }
  return out;
}

}  // namespace vr::testing
