#pragma once
// Versions as the update checks compare them: whole semantic versions for
// "is this a different release", and loose lists of numbers for "is the
// running version below the oldest one still supported".
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.h"

namespace vr {

// A semantic version, with one leading "v" allowed; nullopt when the text is
// none (pre-release and build identifiers are checked too).
std::optional<SemVer> parse_semantic_version(std::string_view text);

// True when the two differ as whole semantic versions, pre-release and build
// parts included: a lower offered version is an update as well. A text that
// is no semantic version is compared as it stands.
bool version_differs(std::string_view running, std::string_view offered);

// "1.2.3" → {1, 2, 3}: leading lowercase "v"s removed, cut at the first "-"
// or "+", split at every "."; a piece that is empty, not all digits or too
// large for 64 bits reads as 0.
std::vector<uint64_t> parse_loose_version(std::string_view text);
std::vector<std::string_view> split_version_parts(std::string_view text);

// True when `version` is below `minimum`, position by position, a missing
// position counting as 0.
bool loose_version_below(std::string_view version, std::string_view minimum);

// The release record makes the update required: "mandatory" is the boolean
// true, or "minimum_version" is a text above the running version. A record
// that is no object requires nothing.
bool is_update_required(const nlohmann::json& record, std::string_view running_version);

}  // namespace vr
