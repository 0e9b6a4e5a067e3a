#pragma once
// A file of a saved copy as the offline server sends it. It is opened below
// the store's own folder without following a symbolic link anywhere on the
// way (a link in place of the deck's folder, its version folder, its files
// folder or anything below them counts as a missing file) and sent from its
// descriptor, so that what a reply holds does not grow with the file. Only
// a small file is read into memory, within a budget of bytes shared by every
// reply under way. A copy's "index.html" gets the page script as it is sent.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "util/process_group.h"

namespace vr {

// A file of a copy, open: a regular file of at most the largest size a deck
// may list (MAX_OFFLINE_FILE_BYTES), `size` bytes long when it was opened.
struct CopyFile {
  OwnedFd fd;
  uint64_t size = 0;
};

// Why a file of a copy was not opened: it is not there, a link is on the
// way, or it is no regular file of a size a deck may list (Missing); or the
// system did not let it be opened or read, as when the process is out of
// descriptors (Unavailable).
enum class CopyFileFailure { Missing, Unavailable };

// Opens `root`/`below`/`path`: the store's folder as the application names
// it (the data folder may be reached through a link the user made), then the
// copy's files folder below it ("<deck folder>/v<version>/files") and a safe
// path (split_safe_path), each of their parts opened without following a
// link.
std::variant<CopyFile, CopyFileFailure> open_copy_file(const std::string& root, const std::string& below,
                                                       const std::string& path);

// For tests: whether files are opened with openat2 where the kernel has it
// (the default), or a part at a time as without it.
void use_openat2_for_tests(bool use);

// The largest file a reply reads into memory, and the most bytes all
// replies under way hold in memory together.
inline constexpr size_t kSmallReplyBytes = 64 * 1024;
inline constexpr size_t kReplyBytesBudget = 16 * 1024 * 1024;

// Bytes of a reply held in memory: `reserved` of them count against
// kReplyBytesBudget until the bytes are dropped.
class ReplyBytes {
 public:
  // Room for `size` bytes, or nullopt when the budget has none left.
  static std::optional<ReplyBytes> reserve(size_t size);
  ReplyBytes(ReplyBytes&& other) noexcept;
  ReplyBytes& operator=(ReplyBytes&&) = delete;
  ReplyBytes(const ReplyBytes&) = delete;
  ~ReplyBytes();
  // Gives back what was reserved beyond the bytes' size.
  void fit();

  std::string bytes;  // at most the size reserved

 private:
  explicit ReplyBytes(size_t reserved) : reserved_(reserved) {}
  size_t reserved_;
};

// The bytes of a small file (at most `file.size` of them: a file that has
// grown since it was opened is sent as it was measured), or nullopt when
// reading fails.
std::optional<std::string> read_copy_file(const CopyFile& file);

// A copy's "index.html" as served (with_page_script of the whole file: its
// text, ill-formed UTF-8 as U+FFFD, with the page script before the first
// "<script" in any letter case, else before the first "</head>", else at
// the start), made a piece at a time as it is sent.
class PageStream {
 public:
  // Reads the file through once to find where the script goes and how long
  // the page is; nullopt when reading fails. `piece`: the most bytes read
  // from the file at once.
  static std::optional<PageStream> open(CopyFile file, std::string script, size_t piece = 16384);

  uint64_t length() const { return length_; }
  // Up to `max` bytes of the page from `pos` on, into `out`: how many (0 only
  // at the page's end), or -1 when the file no longer reads as it was
  // measured (a failure, or the file was changed in place).
  ssize_t read(uint64_t pos, char* out, size_t max);

 private:
  PageStream(CopyFile file, std::string script, size_t piece)
      : file_(std::move(file)), script_(std::move(script)), piece_(piece) {}
  ssize_t read_in_order(uint64_t pos, char* out, size_t max);
  bool make_more();

  CopyFile file_;
  std::string script_;
  size_t piece_;
  uint64_t at_ = 0;  // where the script goes, among the file's bytes
  uint64_t length_ = 0;
  bool well_formed_ = true;
  // A page that needed repair is made in order: the bytes handed out, the
  // file's bytes read, those read and not yet repaired (fewer than four),
  // and the page's bytes made and not yet handed out.
  uint64_t made_ = 0;
  uint64_t read_ = 0;
  bool script_made_ = false;
  std::string carry_;
  std::string pending_;
  size_t pending_start_ = 0;
};

}  // namespace vr
