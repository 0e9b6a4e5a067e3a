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

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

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
  if (part.back() == ' ' || part.back() == '.') return false;
  return !is_device_name(part);
}

// Calls `fn` with each part of a "/"-separated relative path, an empty one
// included; stops at the first for which it returns false.
template <typename Fn>
bool each_part(std::string_view path, Fn&& fn) {
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (!fn(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::error_code> write_and_flush(int fd, std::string_view bytes) {
  if (int err = write_all(fd, bytes)) return std::error_code(err, std::system_category());
  if (::fsync(fd) != 0) return last_error();
  return std::nullopt;
}

// Writes `bytes` to `temp` in `dir` (created or truncated, never through a
// link), flushes and closes it, and renames it over `name`.
std::optional<std::error_code> replace_file(int dir, const std::string& temp, const std::string& name,
                                            std::string_view bytes) {
  int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  auto failure = write_and_flush(fd, bytes);
  if (::close(fd) != 0 && !failure) failure = last_error();
  if (failure) return failure;
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return last_error();
  return std::nullopt;
}

std::optional<std::error_code> remove_entry(int dir, const char* name);

// Empties the open folder `fd` (which it closes).
std::optional<std::error_code> empty_folder(int fd) {
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    auto error = last_error();
    ::close(fd);
    return error;
  }
  std::optional<std::error_code> failure;
  while (!failure) {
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
    if (errno != ENOTDIR && errno != ELOOP) return last_error();
    if (::unlinkat(dir, name, 0) != 0) return last_error();
    return std::nullopt;
  }
  if (auto failure = empty_folder(fd)) return failure;
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) return last_error();
  return std::nullopt;
}

}  // namespace

bool is_rera_id(std::string_view text) {
  if (text.size() != 13 || text[0] != 'd') return false;
  for (char c : text.substr(1))
    if (!is_id_char(c)) return false;
  return true;
}

std::string offline_store_root(App& app) { return app_data_dir(app) + "/offline"; }

std::variant<std::string, std::string> offline_rera_dir(App& app, std::string_view id) {
  if (!is_rera_id(id)) return std::variant<std::string, std::string>(std::in_place_index<1>, kNotADeckId);
  return std::variant<std::string, std::string>(std::in_place_index<0>, offline_store_root(app) + "/" + std::string(id));
}

std::string version_dir_name(uint32_t version) { return "v" + std::to_string(version); }
std::string staging_dir_name(uint32_t version) { return version_dir_name(version) + ".partial"; }

std::optional<std::string> split_safe_path(std::string_view path) {
  if (path.empty() || path.size() > 512 || path.front() == '/') return std::nullopt;
  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  if (!each_part(path, is_safe_part)) return std::nullopt;
  return std::string(path);
}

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
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  return DirHandle(fd);
}

IoResult<DirHandle> open_dir_below(const DirHandle& dir, std::string_view relative, bool create) {
  DirHandle current;
  int at = dir.fd();
  std::error_code failure;
  each_part(relative, [&](std::string_view part) {
    const std::string name(part);
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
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
    current = DirHandle(fd);
    at = current.fd();
    return true;
  });
  if (failure) return failure;
  return current;
}

std::optional<std::error_code> save_meta(const DirHandle& dir, std::string_view name, const Meta& meta) {
  const std::string target(name);
  return replace_file(dir.fd(), target + ".tmp", target, meta_file_text(meta));
}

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
