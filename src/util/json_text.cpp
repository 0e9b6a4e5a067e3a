/*
 * Builds the texts for JSON values that do not fit. json_unexpected names the value found, and the
 * invalid type and invalid value texts put it before what was expected. json_unsigned returns
 * either the number or one of those two texts. json_string_bytes stands apart and measures escaped
 * length without building the string.
 */
#include "util/json_text.h"

namespace vr {

using json = nlohmann::json;

std::string json_unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      // dump adds the quotes and escapes. With its default handler it would throw on malformed
      // UTF-8; replace keeps an error text possible.
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string json_invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + json_unexpected(value) + ", expected " + std::string(expected);
}

std::string json_invalid_value(const json& value, std::string_view expected) {
  return "invalid value: " + json_unexpected(value) + ", expected " + std::string(expected);
}

std::string json_invalid_length(size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// With a max of 4294967295, 4294967296 is an invalid value, while 5.0 is an invalid type because
// it is held as a float.
std::variant<uint64_t, std::string> json_unsigned(const json& value, uint64_t max, std::string_view type) {
  if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (n <= max) return n;
    return json_invalid_value(value, type);
  }
  if (value.is_number_integer()) {
    // Only negative numbers are held as signed.
    int64_t n = value.get<int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest 64-bit number.
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
    return json_invalid_value(value, type);
  }
  return json_invalid_type(value, type);
}

size_t json_string_bytes(std::string_view text) {
  size_t bytes = 0;
  // Unsigned matters: as a negative char, a byte of a multibyte character would fall below 0x20
  // and count 6.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      bytes += 2;
    } else if (c < 0x20) {
      bytes += 6;
    } else {
      bytes += 1;
    }
  }
  return bytes;
}

}  // namespace vr
