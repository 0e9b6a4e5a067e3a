#pragma once
// Characters and white space in UTF-8 text.
#include <string_view>
#include <vector>

namespace vr {

// The characters of UTF-8 text, each as its bytes; a stray byte counts as
// one character.
std::vector<std::string_view> utf8_characters(std::string_view text);

// The code point of one character as utf8_characters gives it; a stray byte
// stands for itself.
char32_t utf8_code_point(std::string_view ch);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace vr
