#pragma once
// A JSON file read whole.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vr {

// The file's content parsed as JSON; nullopt when it cannot be read or is
// not JSON.
std::optional<nlohmann::json> read_json_file(const std::string& path);

}  // namespace vr
