#include "offline/copy_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "offline/downloads.h"
#include "util/url_encoding.h"

namespace vr {
namespace {

// Whether the kernel opens files with openat2 (Linux 5.6 and later, where a
// sandbox lets it).
std::atomic<bool> has_openat2{true};

int open_without_links(int at, const char* path, uint64_t resolve) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | resolve;
  return static_cast<int>(::syscall(SYS_openat2, at, path, &how, sizeof how));
}

// An open that failed: for want of the file (or because a link, or a file
// where a folder should be, is on the way), or for another reason.
CopyFileFailure failure_of(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EXDEV:  // leaving the store's folder, which only a link could
    case ENAMETOOLONG:
      return CopyFileFailure::Missing;
    default:
      return CopyFileFailure::Unavailable;
  }
}

std::variant<CopyFile, CopyFileFailure> checked(int fd) {
  OwnedFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return CopyFileFailure::Unavailable;
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > MAX_OFFLINE_FILE_BYTES)
    return CopyFileFailure::Missing;
  return CopyFile{std::move(owned), static_cast<uint64_t>(st.st_size)};
}

// Reads up to `size` bytes at `offset`, again after an interruption: how
// many (fewer only at the end of the file), or -1.
ssize_t read_at(int fd, char* out, size_t size, uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::atomic<size_t> reply_bytes_held{0};

// The first place of an ASCII text among bytes fed one at a time, letters
// compared without case. The text has its "<" only at its start, so a byte
// that breaks a match can begin only a new one.
class Needle {
 public:
  explicit Needle(std::string_view text) : text_(text) {}
  // `n` bytes that begin at `offset`.
  void feed(const char* bytes, size_t n, uint64_t offset) {
    for (size_t i = 0; i < n && !found(); ++i) {
      if (matched_ == 0) {
        // Nothing matches before the next "<".
        const void* next = std::memchr(bytes + i, text_[0], n - i);
        if (!next) return;
        i = static_cast<size_t>(static_cast<const char*>(next) - bytes);
      }
      feed(bytes[i], offset + i);
    }
  }
  void feed(char c, uint64_t offset) {
    if (found()) return;
    c = url_internal::to_lower(c);
    if (c != text_[matched_]) {
      matched_ = c == text_[0] ? 1 : 0;
    } else if (++matched_ == text_.size()) {
      at_ = offset + 1 - text_.size();
    }
  }
  bool found() const { return at_ != kNowhere; }
  uint64_t at() const { return at_; }

 private:
  static constexpr uint64_t kNowhere = UINT64_MAX;
  std::string_view text_;
  size_t matched_ = 0;
  uint64_t at_ = kNowhere;
};

}  // namespace

std::variant<CopyFile, CopyFileFailure> open_copy_file(const std::string& root, const std::string& below,
                                                       const std::string& path) {
  std::string relative;
  relative.reserve(below.size() + 1 + path.size());
  relative.append(below).append("/").append(path);
  if (has_openat2.load(std::memory_order_relaxed)) {
    // Most often there is no link on the whole way, and one open that
    // refuses every link does. Otherwise the link may be one above the
    // store, which is no part of a copy: the store's folder is opened as it
    // is named, and the rest below it refusing every link.
    std::string full;
    full.reserve(root.size() + 1 + relative.size());
    full.append(root).append("/").append(relative);
    int fd = open_without_links(AT_FDCWD, full.c_str(), 0);
    int error = errno;
    if (fd < 0 && error == ELOOP) {
      const int store = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (store < 0) return failure_of(errno);
      fd = open_without_links(store, relative.c_str(), RESOLVE_BENEATH);
      error = errno;
      ::close(store);
    }
    if (fd >= 0) return checked(fd);
    if (error != ENOSYS && error != EPERM) return failure_of(error);
    has_openat2.store(false, std::memory_order_relaxed);
  }
  // Without openat2: each part below the store's folder opened in turn.
  int at = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return failure_of(errno);
  size_t start = 0;
  for (size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string folder = relative.substr(start, slash - start);
    const int next = ::openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(at);
    if (next < 0) return failure_of(error);
    at = next;
  }
  const int fd = ::openat(at, relative.c_str() + start, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  const int error = errno;
  ::close(at);
  if (fd < 0) return failure_of(error);
  return checked(fd);
}

void use_openat2_for_tests(bool use) { has_openat2 = use; }

std::optional<ReplyBytes> ReplyBytes::reserve(size_t size) {
  size_t held = reply_bytes_held.load(std::memory_order_relaxed);
  do {
    if (size > kReplyBytesBudget - std::min(held, kReplyBytesBudget)) return std::nullopt;
  } while (!reply_bytes_held.compare_exchange_weak(held, held + size, std::memory_order_relaxed));
  return ReplyBytes(size);
}

ReplyBytes::ReplyBytes(ReplyBytes&& other) noexcept
    : bytes(std::move(other.bytes)), reserved_(std::exchange(other.reserved_, 0)) {}

void ReplyBytes::fit() {
  if (bytes.size() >= reserved_) return;
  reply_bytes_held.fetch_sub(reserved_ - bytes.size(), std::memory_order_relaxed);
  reserved_ = bytes.size();
}

ReplyBytes::~ReplyBytes() {
  if (reserved_) reply_bytes_held.fetch_sub(reserved_, std::memory_order_relaxed);
}

std::optional<std::string> read_copy_file(const CopyFile& file) {
  std::string bytes(static_cast<size_t>(file.size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read_at(file.fd.get(), bytes.data() + got, bytes.size() - got, got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // it has become shorter
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::optional<PageStream> PageStream::open(CopyFile file, std::string script, size_t piece) {
  PageStream page(std::move(file), std::move(script), std::max<size_t>(piece, 1));
  const uint64_t size = page.file_.size;
  Needle script_tag("<script"), head_end("</head>");
  std::unique_ptr<char[]> buffer(new char[page.piece_]);
  std::string carry, repaired;
  uint64_t repaired_length = 0;
  for (uint64_t offset = 0; offset < size;) {
    const ssize_t n =
        read_at(page.file_.fd.get(), buffer.get(), std::min<uint64_t>(page.piece_, size - offset), offset);
    if (n <= 0) return std::nullopt;
    script_tag.feed(buffer.get(), static_cast<size_t>(n), offset);
    if (!script_tag.found()) head_end.feed(buffer.get(), static_cast<size_t>(n), offset);
    offset += static_cast<uint64_t>(n);
    carry.append(buffer.get(), static_cast<size_t>(n));
    repaired.clear();
    const url_internal::Utf8Piece done = url_internal::utf8_lossy_piece(carry, offset == size, repaired);
    carry.erase(0, done.taken);
    repaired_length += repaired.size();
    page.well_formed_ = page.well_formed_ && done.well_formed;
  }
  // An ASCII "<" is never part of a repaired sequence: the page's text
  // before the script is the repair of the file's bytes before it.
  page.at_ = script_tag.found() ? script_tag.at() : head_end.found() ? head_end.at() : 0;
  page.length_ = repaired_length + page.script_.size();
  return page;
}

ssize_t PageStream::read(uint64_t pos, char* out, size_t max) {
  if (pos >= length_) return 0;
  max = static_cast<size_t>(std::min<uint64_t>(max, length_ - pos));
  if (!well_formed_) return read_in_order(pos, out, max);
  // The page is the file's bytes with the script among them: any part of it
  // can be made on its own.
  const uint64_t script_end = at_ + script_.size();
  size_t done = 0;
  while (done < max) {
    const uint64_t p = pos + done;
    if (p >= at_ && p < script_end) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(max - done, script_end - p));
      std::memcpy(out + done, script_.data() + (p - at_), n);
      done += n;
      continue;
    }
    const uint64_t in_file = p < at_ ? p : p - script_.size();
    const uint64_t until = p < at_ ? at_ : file_.size;
    const ssize_t n = read_at(file_.fd.get(), out + done,
                              static_cast<size_t>(std::min<uint64_t>(max - done, until - in_file)), in_file);
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t PageStream::read_in_order(uint64_t pos, char* out, size_t max) {
  if (pos != made_) return -1;
  size_t done = 0;
  while (done < max) {
    if (pending_start_ == pending_.size()) {
      if (!make_more()) return -1;
      continue;
    }
    const size_t n = std::min(max - done, pending_.size() - pending_start_);
    std::memcpy(out + done, pending_.data() + pending_start_, n);
    pending_start_ += n;
    done += n;
  }
  made_ += done;
  return static_cast<ssize_t>(done);
}

// Makes the next bytes of a page that needed repair: the script once the
// file's bytes before it are made, else the repair of the next piece of the
// file. False when the file has nothing more to give.
bool PageStream::make_more() {
  pending_.clear();
  pending_start_ = 0;
  if (!script_made_ && read_ == at_ && carry_.empty()) {
    script_made_ = true;
    pending_ = script_;
    return true;
  }
  const uint64_t end = script_made_ ? file_.size : at_;
  if (read_ < end) {
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(piece_, end - read_));
    const size_t kept = carry_.size();
    carry_.resize(kept + wanted);
    const ssize_t n = read_at(file_.fd.get(), carry_.data() + kept, wanted, read_);
    if (n <= 0) return false;
    carry_.resize(kept + static_cast<size_t>(n));
    read_ += static_cast<uint64_t>(n);
  } else if (carry_.empty()) {
    return false;
  }
  const url_internal::Utf8Piece done = url_internal::utf8_lossy_piece(carry_, read_ == end, pending_);
  carry_.erase(0, done.taken);
  return true;
}

}  // namespace vr
