/*
 * Reads the saved folder list from JSON and returns its newest entries. The parse is all or
 * nothing: one entry of another shape, or a field of the wrong type, empties the whole answer, so
 * a caller gets no partly read list.
 */
#include "local/recent_folders.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "util/file.h"

namespace vr {

std::vector<FolderEntry> recent_folders(const std::string& file) {
  std::vector<FolderEntry> folders;
  auto text = read_file(file);
  if (!text) return folders;
  // With exceptions off, broken text gives a discarded value, which is neither object nor array,
  // so the list pointer stays null and the answer is empty.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  // The list is an object with "folders", or the same record as an array.
  const nlohmann::json* list = nullptr;
  if (json.is_object() && json.contains("folders")) list = &json["folders"];
  if (json.is_array() && !json.empty()) list = &json[0];
  if (!list || !list->is_array()) return {};
  try {
    for (const auto& f : *list) {
      FolderEntry e;
      if (f.is_object()) {
        e.path = f.at("path").get<std::string>();
        e.name = f.at("name").get<std::string>();
        e.last_used_at = f.at("lastUsedAt").get<uint64_t>();
      } else if (f.is_array() && f.size() >= 5) {
        // path, name, trusted, addedAt, lastUsedAt
        e.path = f[0].get<std::string>();
        e.name = f[1].get<std::string>();
        e.last_used_at = f[4].get<uint64_t>();
      } else {
        return {};
      }
      folders.push_back(std::move(e));
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const FolderEntry& a, const FolderEntry& b) { return a.last_used_at > b.last_used_at; });
  // Cut only after the sort, so that the entries dropped are the least recently used.
  if (folders.size() > 5) folders.resize(5);
  return folders;
}

}  // namespace vr
