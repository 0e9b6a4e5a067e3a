#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace vr {
namespace {

std::mutex& log_lock() {
  static std::mutex m;
  return m;
}

void write_line(int fd, std::string_view line) {
  std::string text(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard lock(log_lock());
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void log_out(std::string_view line) { write_line(STDOUT_FILENO, line); }
void log_err(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace vr
