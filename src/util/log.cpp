/*
 * Completes a line with its newline, then writes it under one lock shared by both outputs. A
 * failed write is ignored, so logging never reports an error to its caller.
 */
#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "util/file.h"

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
  write_all(fd, text);
}

}  // namespace

void log_out(std::string_view line) { write_line(STDOUT_FILENO, line); }
void log_err(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace vr
