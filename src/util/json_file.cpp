/*
 * Joins read_file, with its size limit, to a parse that marks bad JSON as discarded instead of
 * throwing.
 */
#include "util/json_file.h"

#include "util/file.h"

namespace vr {

std::optional<nlohmann::json> read_json_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace vr
