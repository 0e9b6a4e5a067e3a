#pragma once
// How a JSON reader describes a value that does not fit what it expected:
// "invalid type: integer `5`, expected a string".
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace vr {

std::string json_unexpected(const nlohmann::json& value);
std::string json_invalid_type(const nlohmann::json& value, std::string_view expected);
std::string json_invalid_value(const nlohmann::json& value, std::string_view expected);
std::string json_invalid_length(size_t length, std::string_view expected);

// A JSON integer from 0 to `max`, else the reader's description for `type`
// ("u32", "u64"): "invalid value: integer `-1`, expected u64".
std::variant<uint64_t, std::string> json_unsigned(const nlohmann::json& value, uint64_t max, std::string_view type);

// The bytes `text` (well-formed UTF-8) takes between the quotes of a JSON
// string as the command answers write it: a control character as "\u0001"
// (6 bytes) or "\n" (2), a quote and a backslash with a backslash before
// them, everything else as it is.
size_t json_string_bytes(std::string_view text);

}  // namespace vr
