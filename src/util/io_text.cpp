/*
 * Turns error codes and raw bytes into texts. Errors of the two errno categories go through
 * os_error_text for its numbered form, others keep their own message, and bytes are copied only
 * after the UTF-8 check.
 */
#include "util/io_text.h"

#include "util/file.h"
#include "util/url_encoding.h"

namespace vr {

std::string io_error_text(const std::error_code& error) {
  // Both categories carry errno values on this system.
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return os_error_text(error.value());
  return error.message();
}

std::string io_error_text(const std::filesystem::filesystem_error& error) { return io_error_text(error.code()); }

std::optional<std::string> utf8_text(std::string_view bytes) {
  if (!url_internal::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

}  // namespace vr
