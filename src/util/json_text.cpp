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

}  // namespace vr
