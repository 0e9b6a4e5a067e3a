/*
 * Hands out the build's two host settings as shared, constant Url objects; a setting that doesn't
 * parse ends the process at the first call, so callers have no failure to handle.
 */
#include "net/hosts.h"

#include <cstdlib>

#include "config/build_settings.h"
#include "util/log.h"

namespace vr {
namespace {

Url parse_or_die(std::string_view text, const char* message) {
  auto url = Url::parse(text);
  if (!url) {
    // A defect of the build, not of anything the user did.
    log_err(message);
    std::abort();
  }
  return *url;
}

}  // namespace

const Url& rera_host_url() {
  static const Url url = parse_or_die(build_settings().rera_host, "the built-in deck URL parses");
  return url;
}

const Url& decks_host_url() {
  static const Url url = parse_or_die(build_settings().decks_host, "the built-in decks URL parses");
  return url;
}

// Callers can append a path that begins with "/" without doubling it.
std::string rera_host_text() {
  std::string text = rera_host_url().href();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace vr
