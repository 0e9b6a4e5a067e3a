#pragma once
// How a JSON reader describes a value that does not fit what it expected:
// "invalid type: integer `5`, expected a string".
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vr {

std::string json_unexpected(const nlohmann::json& value);
std::string json_invalid_type(const nlohmann::json& value, std::string_view expected);
std::string json_invalid_value(const nlohmann::json& value, std::string_view expected);
std::string json_invalid_length(size_t length, std::string_view expected);

}  // namespace vr
