/*
 * Builds the label from the system's host name, falling back to a label without a name when that
 * cannot be read or is empty after trimming.
 */
#include "signin/device_label.h"

#include <unistd.h>

#include <cstring>

#include "util/url_encoding.h"

namespace vr {

std::string device_label(std::optional<std::string_view> host_name) {
  constexpr std::string_view kSystem = "Linux";
  constexpr std::string_view kLocal = ".local";
  std::string name = host_name ? url_internal::utf8_lossy(*host_name) : std::string();
  while (name.ends_with(kLocal)) name.resize(name.size() - kLocal.size());
  if (name.empty()) return "Vessa Rera (" + std::string(kSystem) + ")";
  return "Vessa Rera on " + name + " (" + std::string(kSystem) + ")";
}

std::string device_label() {
  char buffer[256];
  if (gethostname(buffer, sizeof buffer) != 0) return device_label(std::nullopt);
  // A truncated name may lack its final NUL, so strnlen bounds the search.
  return device_label(std::string_view(buffer, strnlen(buffer, sizeof buffer)));
}

}  // namespace vr
