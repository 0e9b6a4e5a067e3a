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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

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
// The two steps of save_meta, for a commit that moves its files in between:
// the record written to "<name>.tmp" and flushed; then renamed over `name`.
std::optional<std::error_code> write_meta_beside(const DirHandle& dir, std::string_view name, const Meta& meta);
std::optional<std::error_code> put_meta_in_place(const DirHandle& dir, std::string_view name);

// Writes one deck file at the safe relative path `path` below `dir`: its
// missing folders are made, the bytes go to "." + name + ".part" beside it,
// are flushed to disk, and the part file is renamed over the target.
std::optional<std::error_code> write_store_file(const DirHandle& dir, std::string_view path, std::string_view bytes);

// Removes the entry `name` of `dir` with everything in it. A link is
// removed itself. Stops at the first failure; what was removed stays so.
std::optional<std::error_code> remove_tree(const DirHandle& dir, std::string_view name);

// The names of the entries of `dir` that are folders; a link to a folder
// counts only when `links_followed`.
std::vector<std::string> folders_in(const DirHandle& dir, bool links_followed);

// Puts a deck folder of the store right, before the start-up reads it, after
// a commit or a removal that was cut short (the process killed):
//  - "meta.json.tmp", a commit's new record, written before its files moved:
//    when the version folder it names holds the files it lists (that folder's
//    "manifest.json", carried along with them, lists the same), the files
//    did move and the record takes its place; otherwise it goes.
//  - A version folder set aside where the file system cannot swap two
//    folders ("v<n>.replaced") comes back when the record names it and its
//    own place is empty.
//  - Every folder that no record names goes: each but the version of
//    "meta.json" and the downloads ("v<n>.partial", named by their own
//    "manifest.json"); with no "meta.json", each but the downloads.
// A "meta.json" that cannot be read leaves the folder as it is. Nothing is
// read, moved or removed through a link: a deck folder that is a link is
// left alone, and so are links inside one.
void tidy_deck_folder(const DirHandle& root, std::string_view name);

// For tests: a step of the store's file work that fails, as on a full disk
// or a failing device. Asked with ("write", the temporary file's name) once
// a temporary file is made and before anything is written to it, and with
// ("rename", the record's name) before a record is renamed into place; an
// error makes that step fail with it. Empty, the default: nothing fails.
using StoreFault = std::function<std::optional<std::error_code>(std::string_view step, std::string_view name)>;
void set_store_fault_for_tests(StoreFault fault);

// Whether `path` below `dir` names a regular file of exactly `size` bytes
// with no link on the way: a link, to a file or a folder, is no file here.
bool has_file_of_size(const DirHandle& dir, std::string_view path, uint64_t size);

}  // namespace vr
