#pragma once
// The deck folders the user opened or created, saved in "local.json" in the
// application data folder, and the commands that list, forget and reveal
// them. A folder's path is its identity everywhere (also its key in the
// runtime registry).
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/platform.h"

namespace vr {

struct Folder {
  std::string path;
  std::string name;
  bool trusted = false;
  uint64_t added_at = 0;      // milliseconds since the Unix epoch
  uint64_t last_used_at = 0;  // created, opened or presented

  bool operator==(const Folder&) const = default;
};

// A folder's name (its package's, as a rule: the folder's own data) as a
// text shows it, in the trust question and in log lines: on one line (each
// control character, line and paragraph separator and direction control
// becomes a space), and a name of more than 80 characters is cut after the
// 80th, ending in "…".
std::string shown_folder_name(std::string_view name);

// A folder's path as the trust question shows it: on one line, like a name,
// and whole up to 320 characters. A longer one is cut in its middle, "…"
// standing for what is left out, so that it keeps its start and the folder's
// own name (with the "/" before it): the name takes the end when it is
// longer than half the room, leaving at least 48 characters for the start.
std::string shown_folder_path(std::string_view path);

// A saved folder's name is kept to this many bytes, cut where a character
// ends, when it is saved and when it is read.
inline constexpr size_t kMaxFolderNameBytes = 1024;
std::string_view saved_folder_name(std::string_view name);

inline constexpr std::string_view kNotListed =
    "That folder isn't in your list. Open it with \u201cOpen folder\u2026\u201d first.";
inline constexpr std::string_view kFolderGone = "That folder no longer exists.";

// "local.json": an object with "folders" exactly once, or an array whose one
// element is the list; each folder an object with its five members exactly
// once, or an array of the five in order; times whole numbers from 0 up.
// Other members are ignored. nullopt for anything else. Names are read as
// saved_folder_name keeps them.
std::optional<std::vector<Folder>> parse_saved_folders(std::string_view text);
// The written form: {"folders": [...]} indented by two spaces, no final
// line feed; names as saved_folder_name keeps them.
std::string saved_folders_text(const std::vector<Folder>& folders);

// Every problem with the file reads as an empty list, silently.
std::vector<Folder> load_saved_folders(App& app);
// Writes the file (a flushed temporary sibling renamed over it); a failure
// is logged and otherwise ignored.
void save_saved_folders(App& app, const std::vector<Folder>& folders);

// Held across every load-change-save of "local.json"; never together with
// the runtime registry's lock.
std::mutex& folders_lock();
// Load, change and save under folders_lock.
void change_saved_folders(App& app, const std::function<void(std::vector<Folder>&)>& change);

// Replaces every entry with that path by one, trusted, added and last used
// `at`.
void remember_folder(App& app, const std::string& path, const std::string& name, uint64_t at);

// The first saved folder with exactly this path, or kNotListed.
std::variant<Folder, std::string> require_listed_folder(App& app, std::string_view path);

// A folder as pages see it: the saved record with its live state.
struct FolderView {
  Folder folder;
  std::string phase;               // "idle" without a registry entry
  std::optional<std::string> url;  // while running with a port
  std::optional<std::string> error;
  bool missing = false;  // the path names no folder
};
// {"path","name","trusted","addedAt","lastUsedAt","phase","url","error","missing"}
nlohmann::ordered_json folder_view_json(const FolderView& view);

// The saved folders most recently used first (equal times keep the file's
// order), joined with the registry.
std::vector<FolderView> list_folder_views(App& app);
// The most bytes of local_list's answer: room for about 1,500 folders of
// 1,024-byte names and 4,096-byte paths (the longest a folder's path can
// be), or 28,000 of 300 bytes.
inline constexpr size_t kMaxFolderListBytes = 8 * 1024 * 1024;
// local_list's answer: the compact JSON array of the views in their order,
// of at most `max_bytes` bytes; a view that would take it beyond them is
// left out (only a list of thousands of folders, or one of a path far
// longer than any folder can have, comes near them).
std::string folder_list_text(const std::vector<FolderView>& views, size_t max_bytes = kMaxFolderListBytes);
// The first five of that order, for the tray.
std::vector<Folder> recent_folders(App& app);

// Stops the folder as local_stop does, removes it from the list and its
// runtime entry with its log, and rebuilds the tray.
void local_forget(App& app, const std::string& path);
// Opens a listed folder with the desktop's opener; the refusal's sentence.
std::optional<std::string> local_reveal(App& app, std::string_view path);

}  // namespace vr
