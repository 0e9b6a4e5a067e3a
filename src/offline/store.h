#pragma once
// The offline store on disk: the folder "offline" in the application data
// folder, one folder per deck id holding "meta.json", the committed
// "v<version>/files" and, while a download runs, "v<version>.partial" with
// its "manifest.json" and "files".
//
// Below the store root nothing is written or deleted through a symbolic
// link: folders are opened one part at a time without following links, and
// deleting a link removes the link itself, never what it points to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "app/platform.h"
#include "offline/records.h"

namespace vr {

// "d" and twelve characters of "a"-"z" and "2"-"7".
bool is_rera_id(std::string_view text);

// The store root: app_data_dir + "/offline" (not created here).
std::string offline_store_root(App& app);

// The deck's folder in the store, or the rejection "Not a deck id.".
std::variant<std::string, std::string> offline_rera_dir(App& app, std::string_view id);
inline constexpr std::string_view kNotADeckId = "Not a deck id.";

// "v7" and "v7.partial".
std::string version_dir_name(uint32_t version);
std::string staging_dir_name(uint32_t version);

// A deck-relative path made safe to join to a folder: its "/"-separated
// parts, each a plain name that is the same on every system (no "." or "..",
// no control characters, none of "\"*:<>?|\\", no trailing space or dot, no
// device name such as CON or LPT1). nullopt when the path is not safe.
std::optional<std::string> split_safe_path(std::string_view path);

// An open folder; closes itself.
class DirHandle {
 public:
  DirHandle() = default;
  explicit DirHandle(int fd) : fd_(fd) {}
  DirHandle(DirHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

template <typename T>
using IoResult = std::variant<T, std::error_code>;

// Opens the store root (created with its parents when `create`). The root
// itself may be a link the user made.
IoResult<DirHandle> open_store_root(const std::string& root, bool create);
// Opens the folder `relative` ("a/b/c") below `dir`, one part at a time,
// never through a link; missing folders are made when `create`.
IoResult<DirHandle> open_dir_below(const DirHandle& dir, std::string_view relative, bool create);

// Writes a record to `name` in `dir` through the sibling "<name>.tmp"
// (meta.json -> meta.json.tmp), flushed to disk before it is renamed.
std::optional<std::error_code> save_meta(const DirHandle& dir, std::string_view name, const Meta& meta);

// Writes one deck file at the safe relative path `path` below `dir`: its
// missing folders are made, the bytes go to "." + name + ".part" beside it,
// are flushed to disk, and the part file is renamed over the target.
std::optional<std::error_code> write_store_file(const DirHandle& dir, std::string_view path, std::string_view bytes);

// Removes the entry `name` of `dir` with everything in it. A link is
// removed itself. Stops at the first failure; what was removed stays so.
std::optional<std::error_code> remove_tree(const DirHandle& dir, std::string_view name);

// Whether `path` below `dir` names a regular file of exactly `size` bytes
// with no link on the way: a link, to a file or a folder, is no file here.
bool has_file_of_size(const DirHandle& dir, std::string_view path, uint64_t size);

}  // namespace vr
