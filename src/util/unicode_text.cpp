/*
 * Builds text operations on each_utf8_character, which cuts the input into characters without
 * validating it. Decoding, cleaning for display, shortening and trimming work on those pieces, so
 * a cut falls between them. Apart from one_line_text, which builds a new string, the results that
 * are text are views into the input and are valid only as long as it is.
 */
#include "util/unicode_text.h"

#include <algorithm>

namespace vr {

std::vector<std::string_view> utf8_characters(std::string_view text) {
  std::vector<std::string_view> out;
  each_utf8_character(text, [&](std::string_view ch) {
    out.push_back(ch);
    return true;
  });
  return out;
}

// `ch` must not be empty. The shift strips the length bits of the lead byte: for C3 A9 the mask is
// 0xFF >> 3 = 0x1F, leaving 3, and (3 << 6) | 0x29 gives U+00E9.
char32_t utf8_code_point(std::string_view ch) {
  auto lead = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return lead;
  char32_t cp = lead & (0xFF >> (ch.size() + 1));
  for (size_t k = 1; k < ch.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(ch[k]) & 0x3F);
  return cp;
}

namespace {

bool breaks_shown_line(char32_t c) {
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  const bool separator = c == 0x2028 || c == 0x2029;
  const bool direction =
      (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
  return control || separator || direction;
}

}  // namespace

std::string one_line_text(std::string_view text, size_t max_characters, std::string_view cut_mark) {
  std::string out;
  size_t characters = 0;
  each_utf8_character(text, [&](std::string_view ch) {
    // The count is tested before it grows, so the mark appears only if a further character exists:
    // with a limit of 3, "abc" stays whole and "abcd" is cut.
    if (characters++ == max_characters) {
      out += cut_mark;
      return false;
    }
    out += breaks_shown_line(utf8_code_point(ch)) ? std::string_view(" ") : ch;
    return true;
  });
  return out;
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = 0;
  each_utf8_character(text, [&](std::string_view ch) {
    // With "aé" and a limit of 2, 'a' fits, but 1 + 2 exceeds 2, so the result is "a".
    if (end + ch.size() > max_bytes) return false;
    end += ch.size();
    return true;
  });
  return text.substr(0, end);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  const std::vector<std::string_view> chars = utf8_characters(text);
  auto blank = [](std::string_view ch) { return is_white_space(utf8_code_point(ch)); };
  auto first = std::find_if_not(chars.begin(), chars.end(), blank);
  // All-blank or empty text ends here; past this point the reverse search is sure to find a
  // character.
  if (first == chars.end()) return {};
  auto last = std::find_if_not(chars.rbegin(), chars.rend(), blank);
  const char* begin = first->data();
  const char* end = last->data() + last->size();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace vr
