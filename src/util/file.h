#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vr {

// Writes `content` to a temporary sibling, flushes it to disk and renames it
// over `path`: a reader sees the old file or the new one, never a torn one.
// Returns the failure's text.
std::optional<std::string> write_file_atomic(const std::string& path, const std::string& content,
                                             const std::string& temp_suffix = ".tmp");

// Creates `dir` and its missing parents, private to the user (0700).
// Returns the failure's text.
std::optional<std::string> make_private_dirs(const std::string& dir);

// Writes all of `data` to `fd`, again after an interruption. Returns 0, or
// the errno of the failed write.
int write_all(int fd, std::string_view data);

// The system's message for an error number, then " (os error N)".
std::string os_error_text(int err);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

}  // namespace vr
