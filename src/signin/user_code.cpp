/*
 * Checks the shape of a user code byte by byte: "AB2C-9XYZ" passes, while "AB1C-9XYZ" and
 * lower-case letters fail.
 */
#include "signin/user_code.h"

namespace vr {
namespace {

bool is_code_char(char c) {
  return (c >= '2' && c <= '9') || (c >= 'A' && c <= 'H') || (c >= 'J' && c <= 'N') || (c >= 'P' && c <= 'Z');
}

}  // namespace

bool is_user_code(std::string_view text) {
  if (text.size() != 9 || text[4] != '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && !is_code_char(text[i])) return false;
  }
  return true;
}

}  // namespace vr
