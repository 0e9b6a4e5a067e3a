#pragma once
// ASCII case folding, the same in every locale.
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

}  // namespace vr
