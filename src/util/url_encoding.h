// Characters, percent-encoding and UTF-8 repair, shared by the parts of the
// address parser (url.cpp, url_host.cpp, url_encoding.cpp). Not for use
// outside them: the public interface is util/url.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vr::url_internal {

inline constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline constexpr int hex_value(int c) {
  return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}
inline constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// Which bytes each percent-encoding context escapes, one bit per context.
// Every context escapes C0 controls and every byte above 0x7E (the bytes of
// UTF-8 sequences); the path set adds to the query set, and each of
// userinfo, component and form adds to the one before it.
enum EncodeSet : uint8_t {
  kC0Control = 1 << 0,
  kFragmentSet = 1 << 1,
  kQuerySet = 1 << 2,
  kSpecialQuerySet = 1 << 3,
  kPathSet = 1 << 4,
  kUserinfoSet = 1 << 5,
  kComponentSet = 1 << 6,
  kFormSet = 1 << 7,
};

inline constexpr std::array<uint8_t, 256> kEncodeTable = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool c0 = c < 0x20 || c > 0x7e;
    const bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    const bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    const bool special_query = query || c == '\'';
    const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    const bool userinfo =
        path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
    const bool component = userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
    const bool form = component || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    table[c] = uint8_t((c0 ? kC0Control : 0) | (fragment ? kFragmentSet : 0) | (query ? kQuerySet : 0) |
                       (special_query ? kSpecialQuerySet : 0) | (path ? kPathSet : 0) | (userinfo ? kUserinfoSet : 0) |
                       (component ? kComponentSet : 0) | (form ? kFormSet : 0));
  }
  return table;
}();

inline constexpr char kUpperHex[] = "0123456789ABCDEF";

inline bool needs_encoding(unsigned char c, EncodeSet set) { return kEncodeTable[c] & set; }

inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (needs_encoding(c, set)) {
    out += '%';
    out += kUpperHex[c >> 4];
    out += kUpperHex[c & 15];
  } else {
    out += char(c);
  }
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set);

// Whether `in` is well-formed UTF-8.
bool is_valid_utf8(std::string_view in);
// Copies UTF-8, replacing each ill-formed sequence with U+FFFD.
std::string utf8_lossy(std::string_view in);
// utf8_lossy of text that comes a piece at a time: appends to `out` the copy
// of `piece` up to where bytes still to come could change it (all of it when
// `last`). `taken`: the bytes of `piece` copied (the rest begins the next
// piece); `well_formed`: whether they were well-formed UTF-8.
struct Utf8Piece {
  size_t taken;
  bool well_formed;
};
Utf8Piece utf8_lossy_piece(std::string_view piece, bool last, std::string& out);

}  // namespace vr::url_internal
