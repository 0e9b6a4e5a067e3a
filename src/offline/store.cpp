/*
 * Keeps each deck's offline copies on disk in version folders beside a "meta.json" record, and
 * changes them so that an interrupted write can be recognised later. Work starts from a DirHandle
 * on the store root, and open_dir_below goes down from it one folder at a time without following
 * links. Files and records are written to a temporary name, flushed, then renamed over the real
 * one. A record's write and rename can also be called separately, and tidy_deck_folder settles
 * what a stop between the two leaves behind. Failures come back as error codes, though the listing
 * and checking functions only give an empty or false answer.
 */
#include "offline/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/windows/window_services.h"
#include "util/file.h"
#include "util/io_text.h"
#include "util/unicode_text.h"

namespace vr {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// The lower-case base32 alphabet: 0, 1, 8 and 9 are not in it.
bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Names that Windows reserves whatever their extension or letter case: "nul.tar.gz" is cut at its
// first dot to "nul" and matches, while "com10" has a stem of five characters and passes.
bool is_device_name(std::string_view part) {
  std::string stem(part.substr(0, part.find('.')));
  for (char& c : stem) c = upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

bool is_safe_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  const bool plain = each_utf8_character(part, [](std::string_view ch) {
    const char32_t c = utf8_code_point(ch);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    return !(c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|');
  });
  if (!plain) return false;
  // Windows drops a trailing space or dot, so "a." and "a" would name the same file there.
  if (part.back() == ' ' || part.back() == '.') return false;
  return !is_device_name(part);
}

// Calls `fn` with each part of a "/"-separated relative path, an empty one
// included; stops at the first for which it returns false.
template <typename Fn>
bool each_part(std::string_view path, Fn&& fn) {
  // "a//b" gives "a", "" and "b", and an empty path gives one empty part, so a callback that
  // refuses empty parts also refuses doubled and trailing slashes.
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (!fn(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

StoreFault& store_fault() {
  static StoreFault fault;
  return fault;
}

// Gives the error a test wants at this step, or nothing when no fault function is set.
std::optional<std::error_code> fault_at(std::string_view step, std::string_view name) {
  const StoreFault& fault = store_fault();
  return fault ? fault(step, name) : std::nullopt;
}

// The flush comes before any rename, so that a new name doesn't reach the disk ahead of the bytes
// it stands for.
std::optional<std::error_code> write_and_flush(int fd, std::string_view bytes) {
  if (int err = write_all(fd, bytes)) return std::error_code(err, std::system_category());
  if (::fsync(fd) != 0) return last_error();
  return std::nullopt;
}

// Writes `bytes` to `temp` in `dir` (created or truncated, never through a
// link), flushes and closes it.
std::optional<std::error_code> write_temp_file(int dir, const std::string& temp, std::string_view bytes) {
  int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  auto failure = fault_at("write", temp);
  if (!failure) failure = write_and_flush(fd, bytes);
  // The descriptor is closed on failure too, but a close error is reported only when nothing
  // failed earlier, so the first cause is kept. The temporary file stays where it is; the next
  // write truncates it.
  if (::close(fd) != 0 && !failure) failure = last_error();
  return failure;
}

std::optional<std::error_code> rename_in(int dir, const std::string& from, const std::string& to) {
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return last_error();
  return std::nullopt;
}

// write_temp_file, then the rename over `name`.
std::optional<std::error_code> replace_file(int dir, const std::string& temp, const std::string& name,
                                            std::string_view bytes) {
  // Until the rename, a reader of `name` still finds the old file whole.
  if (auto failure = write_temp_file(dir, temp, bytes)) return failure;
  return rename_in(dir, temp, name);
}

// A link to a folder doesn't count as one.
bool is_folder_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A record file in `dir` (never through a link): `present` unless there is
// no such entry, and `meta` when it reads as a record.
struct RecordFile {
  bool present = false;
  std::optional<Meta> meta;
};

// An entry that exists but can't be read or parsed comes back as `present` without `meta`.
// tidy_deck_folder relies on telling this apart from a missing record.
RecordFile read_record_at(const DirHandle& dir, const std::string& name) {
  auto bytes = read_regular_file_bytes_at(dir.fd(), name, kMaxReadFileBytes);
  if (auto* why = std::get_if<FileUnreadable>(&bytes)) return {*why != FileUnreadable::Missing, std::nullopt};
  return {true, meta_from_bytes(std::get<FileBytes>(bytes).view())};
}

// Whether the version folder `version` of `deck` holds, in its "files"
// folder, the files `meta` lists: the staged record carried along with them
// lists the same.
bool holds_files_of(const DirHandle& deck, const std::string& version, const Meta& meta) {
  auto folder = open_dir_below(deck, version, false);
  if (folder.index() != 0) return false;
  const DirHandle& opened = std::get<DirHandle>(folder);
  const RecordFile carried = read_record_at(opened, "manifest.json");
  return carried.meta && same_file_entries(carried.meta->files, meta.files) && is_folder_at(opened.fd(), "files");
}

// Declared early because it and empty_folder call each other, once per level of the tree.
std::optional<std::error_code> remove_entry(int dir, const char* name);

// Empties the open folder `fd` (which it closes).
std::optional<std::error_code> empty_folder(int fd) {
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    // The error is taken before the close, which may overwrite errno. On success the listing owns
    // `fd`, and closedir closes it.
    auto error = last_error();
    ::close(fd);
    return error;
  }
  std::optional<std::error_code> failure;
  while (!failure) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) failure = last_error();
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    failure = remove_entry(::dirfd(listing), entry->d_name);
  }
  ::closedir(listing);
  return failure;
}

std::optional<std::error_code> remove_entry(int dir, const char* name) {
  // A folder is opened without following a link; anything else, a link to
  // a folder included, is unlinked itself.
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // These two codes mean that the name is there but is not a real folder. Others are returned as
    // failures, including ENOENT for a missing name.
    if (errno != ENOTDIR && errno != ELOOP) return last_error();
    if (::unlinkat(dir, name, 0) != 0) return last_error();
    return std::nullopt;
  }
  // empty_folder has closed `fd` by the time it returns, so there is nothing to close here on
  // either path.
  if (auto failure = empty_folder(fd)) return failure;
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) return last_error();
  return std::nullopt;
}

}  // namespace

// "d" followed by twelve base32 characters.
bool is_rera_id(std::string_view text) {
  if (text.size() != 13 || text[0] != 'd') return false;
  for (char c : text.substr(1))
    if (!is_id_char(c)) return false;
  return true;
}

std::string offline_store_root(App& app) { return app_data_dir(app) + "/offline"; }

// Both alternatives are strings, so only the index tells them apart: 0 holds the folder's path, 1
// the rejection text. The id is checked before it becomes part of a path.
std::variant<std::string, std::string> offline_rera_dir(App& app, std::string_view id) {
  if (!is_rera_id(id)) return std::variant<std::string, std::string>(std::in_place_index<1>, kNotADeckId);
  return std::variant<std::string, std::string>(std::in_place_index<0>, offline_store_root(app) + "/" + std::string(id));
}

// Version 3 lives in "v3" and is staged in "v3.partial"; tidy_deck_folder depends on that suffix.
std::string version_dir_name(uint32_t version) { return "v" + std::to_string(version); }
std::string staging_dir_name(uint32_t version) { return version_dir_name(version) + ".partial"; }

// Returns the path unchanged when every part passes is_safe_part, else nothing. The limit of 512
// counts bytes, and "a/b/" fails on its empty last part.
std::optional<std::string> split_safe_path(std::string_view path) {
  if (path.empty() || path.size() > 512 || path.front() == '/') return std::nullopt;
  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  if (!each_part(path, is_safe_part)) return std::nullopt;
  return std::string(path);
}

// Closes the folder held so far and leaves `other` at -1, so that each descriptor is closed once.
DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<DirHandle> open_store_root(const std::string& root, bool create) {
  if (create) {
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) return error;
  }
  // The root itself may be a link, as O_NOFOLLOW is absent here; folders below it are opened with
  // it.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return DirHandle(fd);
}

// Parts are used as they come: refusing ".." is the work of split_safe_path, not of this walk.
// With `create`, missing folders are made on the way, and those already made stay if a later one
// fails.
IoResult<DirHandle> open_dir_below(const DirHandle& dir, std::string_view relative, bool create) {
  DirHandle current;
  int at = dir.fd();
  std::error_code failure;
  each_part(relative, [&](std::string_view part) {
    const std::string name(part);
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is no failure: something else may have made the folder since the first open, and
      // the second open decides whether it is usable.
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
        failure = last_error();
        return false;
      }
      fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      failure = last_error();
      return false;
    }
    // The assignment closes the previous level, so `at` has to be taken anew from the handle. The
    // caller's own `dir` is only borrowed and never closed.
    current = DirHandle(fd);
    at = current.fd();
    return true;
  });
  if (failure) return failure;
  return current;
}

std::optional<std::error_code> save_meta(const DirHandle& dir, std::string_view name, const Meta& meta) {
  if (auto failure = write_meta_beside(dir, name, meta)) return failure;
  return put_meta_in_place(dir, name);
}

std::optional<std::error_code> write_meta_beside(const DirHandle& dir, std::string_view name, const Meta& meta) {
  return write_temp_file(dir.fd(), std::string(name) + ".tmp", meta_file_text(meta));
}

// Expects write_meta_beside to have left "<name>.tmp" in the same folder. The rename is the moment
// the new record takes effect.
std::optional<std::error_code> put_meta_in_place(const DirHandle& dir, std::string_view name) {
  const std::string target(name);
  if (auto failure = fault_at("rename", target)) return failure;
  return rename_in(dir.fd(), target + ".tmp", target);
}

// For "js/app.js" the folder "js" is opened or made, the bytes go to ".app.js.part" inside it, and
// that file is renamed to "app.js". `parent` has to outlive the write because `at` is its
// descriptor.
std::optional<std::error_code> write_store_file(const DirHandle& dir, std::string_view path, std::string_view bytes) {
  const size_t slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  DirHandle parent;
  int at = dir.fd();
  if (slash != std::string_view::npos) {
    auto opened = open_dir_below(dir, path.substr(0, slash), true);
    if (auto* error = std::get_if<std::error_code>(&opened)) return *error;
    parent = std::move(std::get<DirHandle>(opened));
    at = parent.fd();
  }
  const std::string temp = "." + utf8_text(name).value_or("file") + ".part";
  return replace_file(at, temp, name, bytes);
}

std::optional<std::error_code> remove_tree(const DirHandle& dir, std::string_view name) {
  return remove_entry(dir.fd(), std::string(name).c_str());
}

// Gives names, not paths, in the order the system lists them. A listing that can't be opened gives
// an empty result, the same as a folder without subfolders.
std::vector<std::string> folders_in(const DirHandle& dir, bool links_followed) {
  std::vector<std::string> names;
  // A copy that is close-on-exec from the start: a child started by another
  // thread meanwhile never inherits it.
  int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return names;
  }
  ::rewinddir(listing);
  // The duplicate shares its read position with `dir`, hence the rewind: without it, a second
  // listing through the same handle would start where the first ended.
  while (struct dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dir.fd(), entry->d_name, &st, links_followed ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Brings a deck's folder back to one state after an interrupted commit. The order matters: the
// pending record is settled first, as it may replace "meta.json", which then decides the version
// to keep.
void tidy_deck_folder(const DirHandle& root, std::string_view name) {
  auto opened = open_dir_below(root, name, false);
  if (opened.index() != 0) return;
  const DirHandle& deck = std::get<DirHandle>(opened);
  const int fd = deck.fd();

  // A commit's new record: the files moved in, or not.
  const RecordFile next = read_record_at(deck, "meta.json.tmp");
  if (next.present) {
    // The pending record wins only if its version folder already holds the same file list;
    // otherwise it is dropped and the old record stands.
    if (next.meta && holds_files_of(deck, version_dir_name(next.meta->version), *next.meta))
      rename_in(fd, "meta.json.tmp", "meta.json");
    else
      ::unlinkat(fd, "meta.json.tmp", 0);
  }

  const RecordFile record = read_record_at(deck, "meta.json");
  // With an unreadable record the version in use is unknown, so nothing is removed.
  if (record.present && !record.meta) return;
  std::string kept;
  if (record.meta) {
    kept = version_dir_name(record.meta->version);
    // If the record says version 3 and "v3" is missing, "v3.replaced" is moved back. If "v3" is
    // there, the loop below removes "v3.replaced".
    if (!is_folder_at(fd, kept) && is_folder_at(fd, kept + ".replaced")) rename_in(fd, kept + ".replaced", kept);
  }
  // With "v3" kept, "v2" goes and "v4.partial" stays as staged work. Without a record `kept` is
  // empty, so every folder but the partial ones goes.
  for (const std::string& folder : folders_in(deck, false))
    if (folder != kept && !folder.ends_with(".partial")) remove_tree(deck, folder);
}

void set_store_fault_for_tests(StoreFault fault) { store_fault() = std::move(fault); }

// Compares type and exact size only, not contents; any failure on the way counts as no.
bool has_file_of_size(const DirHandle& dir, std::string_view path, uint64_t size) {
  // Every folder on the way is opened without following a link, and the file
  // itself is looked at, not what a link would lead to.
  const size_t slash = path.rfind('/');
  DirHandle parent;
  int at = dir.fd();
  if (slash != std::string_view::npos) {
    auto opened = open_dir_below(dir, path.substr(0, slash), false);
    if (opened.index() != 0) return false;
    parent = std::move(std::get<DirHandle>(opened));
    at = parent.fd();
  }
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  struct stat st;
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size;
}

}  // namespace vr
