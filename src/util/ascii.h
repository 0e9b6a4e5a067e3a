#pragma once
// ASCII case folding, the same in every locale, and ASCII name checks.
#include <string>
#include <string_view>

namespace vr {

// `text` with A-Z made a-z; every other byte as it is.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// 1 to `max` bytes of "a"-"z", "0"-"9" and "-", the first not "-": a deck's
// or a handle's name.
inline bool is_name_run(std::string_view text, size_t max) {
  if (text.empty() || text.size() > max || text[0] == '-') return false;
  for (char c : text)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace vr
