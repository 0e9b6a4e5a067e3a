/*
 * Wraps the system's file calls so that failures come back as texts, errno values or
 * FileUnreadable reasons. Saving goes through a temporary sibling and a rename. The reading
 * functions end in read_regular_fd_bytes, which checks the type and size on the open descriptor,
 * so the file checked is the file read. They differ in how the file is opened and in how much of
 * the reason for a failure they pass on.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vr {
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// The suffix must be the one given to write_file_atomic. The result is ignored, so having nothing
// to remove is no failure.
void remove_stale_temp(const std::string& path, const std::string& temp_suffix) {
  ::unlink((path + temp_suffix).c_str());  // a folder of that name is left alone
}

// Works from the inside out: for a missing "a/b/c" it calls itself for "a/b" before making "c".
// Folders that exist already keep their mode.
std::optional<std::string> make_private_dirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return dir + " is not a folder";
  }
  const size_t slash = dir.find_last_of('/');
  // A slash at position 0 ends the recursion, as the parent is then the root; a name without a
  // slash has no parent to make.
  if (slash != std::string::npos && slash > 0) {
    if (auto failure = make_private_dirs(dir.substr(0, slash))) return failure;
  }
  // EEXIST is accepted because another process may create the folder after the stat above. It also
  // covers "a/b/", where the recursion for "a/b" has already made it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create " + dir + ": " + os_error_text(errno);
  return std::nullopt;
}

std::optional<std::string> keep_dir_private(const std::string& dir) {
  if (auto failure = make_private_dirs(dir)) return failure;
  // Owner and mode are read and changed through one descriptor, so they concern the same folder
  // even if the path is renamed meanwhile.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + dir + ": " + os_error_text(errno);
  std::optional<std::string> failure;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    failure = "cannot read the status of " + dir + ": " + os_error_text(errno);
  } else if (st.st_uid != ::geteuid()) {
    // Ownership comes before the mode, so a folder of another user is refused even when it is
    // already 0700.
    failure = dir + " belongs to another user";
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    failure = "cannot make " + dir + " private: " + os_error_text(errno);
  }
  ::close(fd);
  return failure;
}

// One write may take only part of the data; what was taken is dropped from the front and the rest
// tried again. Empty data returns 0 without a call.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::optional<std::string> write_file_atomic(const std::string& path, const std::string& content,
                                             const std::string& temp_suffix) {
  // The sibling lies in the same folder as `path`, because rename cannot move a file across file
  // systems.
  std::string temp = path + temp_suffix;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_error_text(errno);
  if (int err = write_all(fd, content)) {
    close(fd);
    unlink(temp.c_str());
    return os_error_text(err);
  }
  // The descriptor is closed whether or not the flush worked.
  int err = fsync(fd) != 0 ? errno : 0;
  // A flush error is kept over a later close error. Both must succeed before the rename, or
  // unsaved content could replace the old file.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return os_error_text(err);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    // errno is saved first, since unlink may overwrite it.
    int err = errno;
    unlink(temp.c_str());
    return os_error_text(err);
  }
  return std::nullopt;
}

std::variant<FileBytes, FileUnreadable> read_regular_file_bytes(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // ENOTDIR means that a parent in the path is no folder, so the file cannot be there either.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? FileUnreadable::Missing : FileUnreadable::Failed;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return read_regular_fd_bytes(fd, max_bytes);
}

std::variant<FileBytes, FileUnreadable> read_regular_fd_bytes(int fd, size_t max_bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return FileUnreadable::Failed;
  if (!S_ISREG(st.st_mode)) return FileUnreadable::NotRegular;
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes) return FileUnreadable::TooLarge;
  // One byte more than measured: a read that comes back short has met the
  // end, so a file that did not change is read with one call.
  size_t capacity = static_cast<size_t>(st.st_size) + 1;
  FileBytes out{std::unique_ptr<char[]>(new char[capacity]), 0};
  for (;;) {
    // For a file of 100 bytes this asks for 101 and gets 100, which ends the loop at the first
    // read.
    const size_t wanted = capacity - out.size;
    const ssize_t n = ::read(fd, out.data.get() + out.size, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileUnreadable::Failed;
    }
    out.size += static_cast<size_t>(n);
    // A regular file reads short only at its end.
    if (static_cast<size_t>(n) < wanted) return out;
    // It has grown since it was measured, and is held to the same limit.
    if (out.size > max_bytes) return FileUnreadable::TooLarge;
    // The buffer is full here, and its size is at most max_bytes, so the new one is at least a
    // byte larger. Capped at max_bytes + 1, it can still show that the limit is passed: with a
    // limit of 1000, a 1001st byte gives TooLarge.
    const size_t larger = std::min(max_bytes + 1, capacity + 65536);
    std::unique_ptr<char[]> grown(new char[larger]);
    std::memcpy(grown.get(), out.data.get(), out.size);
    out.data = std::move(grown);
    capacity = larger;
  }
}

std::variant<FileBytes, FileUnreadable> read_regular_file_bytes_at(int dir, const std::string& name,
                                                                   size_t max_bytes) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileUnreadable::Missing;
    // O_NOFOLLOW makes openat fail with ELOOP when the entry itself is a link.
    return errno == ELOOP ? FileUnreadable::NotRegular : FileUnreadable::Failed;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return read_regular_fd_bytes(fd, max_bytes);
}

std::variant<std::string, FileUnreadable> read_regular_file(const std::string& path) {
  auto read = read_regular_file_bytes(path, kMaxReadFileBytes);
  if (auto* why = std::get_if<FileUnreadable>(&read)) return *why;
  return std::string(std::get<FileBytes>(read).view());
}

std::optional<std::string> read_file(const std::string& path) {
  auto read = read_regular_file(path);
  if (auto* text = std::get_if<std::string>(&read)) return std::move(*text);
  return std::nullopt;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> canonical_path(const std::string& path, int* error) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free. `error` is written only on failure.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return std::string(resolved.get());
}

}  // namespace vr
