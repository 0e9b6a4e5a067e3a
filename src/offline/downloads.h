#pragma once
// Saving a published deck for offline use, file by file: offline_begin
// announces the deck and learns which files are already staged, offline_put
// stores one verified file, offline_commit puts the staged version in place,
// offline_remove deletes a saved copy.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "app/platform.h"
#include "offline/records.h"

namespace vr {

inline constexpr uint64_t MAX_RERA_FILES = 5000;
inline constexpr uint64_t MAX_OFFLINE_FILE_BYTES = 26'214'400;
inline constexpr uint64_t MAX_OFFLINE_RERA_BYTES = 2'147'483'648;
inline constexpr uint64_t MAX_OFFLINE_TOTAL_BYTES = 5'368'709'120;
inline constexpr uint64_t MAX_OFFLINE_DECKS = 100;
// The most bytes of the answer of offline_list for the copies saved here:
// each copy's entry (its id, a handle of at most 39 and a slug of at most 64
// characters, its title cut at 200 characters, at most 1,200 bytes as JSON,
// and its numbers) takes less than 2 KiB.
inline constexpr uint64_t MAX_OFFLINE_LIST_BYTES = MAX_OFFLINE_DECKS * 2048;

// A command's JSON answer, or the sentence the page's call is rejected with.
using OfflineAnswer = std::variant<nlohmann::ordered_json, std::string>;

// The paths of the deck already staged with their full size.
OfflineAnswer offline_begin(App& app, const Manifest& manifest);
// `headers`: the call's request headers, names in lower case.
OfflineAnswer offline_put(App& app, const std::map<std::string, std::string>& headers, std::string_view body);
// The MetaView of the saved copy.
OfflineAnswer offline_commit(App& app, std::string_view id, uint32_t version);
OfflineAnswer offline_remove(App& app, std::string_view id);

}  // namespace vr
