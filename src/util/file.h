#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vr {

// Writes `content` to a temporary sibling, flushes it to disk and renames it
// over `path`: a reader sees the old file or the new one, never a torn one.
// Returns the failure's text.
std::optional<std::string> write_file_atomic(const std::string& path, const std::string& content,
                                             const std::string& temp_suffix = ".tmp");

// Removes the temporary sibling that a save of `path` cut short (killed
// between its write and its rename) left behind.
void remove_stale_temp(const std::string& path, const std::string& temp_suffix = ".tmp");

// Creates `dir` and its missing parents, private to the user (0700).
// Returns the failure's text.
std::optional<std::string> make_private_dirs(const std::string& dir);

// The same, and a folder that was there already, ours but open to others
// (made by an older version, or by another program), is made private too.
// A folder of another user is a failure. Returns the failure's text.
std::optional<std::string> keep_dir_private(const std::string& dir);

// Writes all of `data` to `fd`, again after an interruption. Returns 0, or
// the errno of the failed write.
int write_all(int fd, std::string_view data);

// The system's message for an error number, then " (os error N)".
std::string os_error_text(int err);

// The largest file read_file reads.
inline constexpr size_t kMaxReadFileBytes = 16 * 1024 * 1024;

// Why a file was not read: it is not there, it is no regular file (a folder,
// a FIFO, a device), it is larger than the limit, or reading failed.
enum class FileUnreadable { Missing, NotRegular, TooLarge, Failed };

// Bytes in a block of their own, made without being cleared first.
struct FileBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// The whole of a regular file of at most `max_bytes`, in a block of its own,
// read with one call when the file does not change meanwhile. The file is
// opened without blocking, so a FIFO or a device never holds the caller up.
// After Failed, errno tells why.
std::variant<FileBytes, FileUnreadable> read_regular_file_bytes(const std::string& path, size_t max_bytes);

// The same for a file already open (without blocking) as `fd`, which the
// caller keeps and closes.
std::variant<FileBytes, FileUnreadable> read_regular_fd_bytes(int fd, size_t max_bytes);

// The same for the entry `name` of the open folder `dir`, never through a
// link: an entry that is a link counts as no regular file.
std::variant<FileBytes, FileUnreadable> read_regular_file_bytes_at(int dir, const std::string& name,
                                                                   size_t max_bytes);

// The whole of a regular file of at most kMaxReadFileBytes. The file is
// opened without blocking, so a FIFO or a device never holds the caller up.
// After Failed, errno tells why.
std::variant<std::string, FileUnreadable> read_regular_file(const std::string& path);

// The same, with every reason not to read as nullopt: such a file counts as
// unreadable, like a malformed one.
std::optional<std::string> read_file(const std::string& path);

// The file status, symbolic links followed: a folder, a regular file. A
// status that cannot be had counts as neither.
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);

// The absolute path with every symbolic link, "." and ".." resolved; on
// failure nullopt, with the errno in `error` when given.
std::optional<std::string> canonical_path(const std::string& path, int* error = nullptr);

}  // namespace vr
