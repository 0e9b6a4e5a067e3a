#pragma once
// A reader of the saved deck-folder list "local.json" for the tray.
#include <cstdint>
#include <string>
#include <vector>

namespace vr {

struct FolderEntry {
  std::string path;
  std::string name;
  uint64_t last_used_at = 0;
};

// At most five folders of the list in `file`, most recently used first
// (equal times keep the file's order). A missing or unreadable file, or one
// that is not a folder list, gives none.
std::vector<FolderEntry> recent_folders(const std::string& file);

}  // namespace vr
