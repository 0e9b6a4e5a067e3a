#pragma once
// Characters and white space in UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// Calls `fn` with each character of UTF-8 text, as its bytes; a stray byte
// counts as one character. Stops early when `fn` returns false; returns
// whether it went through to the end.
template <typename Fn>
bool each_utf8_character(std::string_view text, Fn&& fn) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    len = len < text.size() - i ? len : text.size() - i;
    if (!fn(text.substr(i, len))) return false;
    i += len;
  }
  return true;
}

// The characters of UTF-8 text, each as its bytes; a stray byte counts as
// one character.
std::vector<std::string_view> utf8_characters(std::string_view text);

// The code point of one character as utf8_characters gives it; a stray byte
// stands for itself.
char32_t utf8_code_point(std::string_view ch);

// Text from outside (a folder's name, a page's title) as one line of what the
// application shows in a dialog, a menu or a log line: each control
// character, line and paragraph separator and bidirectional formatting
// character (embeddings, overrides, isolates, marks) becomes a space, so the
// text can neither break the line nor turn the direction of what follows it.
// A text of more than `max_characters` characters is cut after that many,
// `cut_mark` ending it.
std::string one_line_text(std::string_view text, size_t max_characters = std::string_view::npos,
                          std::string_view cut_mark = {});

// The longest start of UTF-8 text of at most `max_bytes` bytes that ends
// where a character ends (a stray byte counts as one character).
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace vr
