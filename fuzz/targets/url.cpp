// Web addresses: the first line of the input parsed against the rest as its
// base (none when there is no second line), every part read as the
// application reads them. Putting its own query and fragment back changes
// nothing. (A written address need not even parse again: the web view's
// quirks, which the parser keeps, make "//\t:2" against "h:/" the address
// "h://:2", which it refuses.)
#include <string>

#include "input.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = vr::fuzz::split_lines(vr::fuzz::text_of(data, size), 2);
  std::optional<vr::Url> base;
  if (parts.size() > 1) {
    base = vr::Url::parse(parts[1]);
    if (!base) return 0;
  }
  auto url = vr::Url::parse(parts[0], base ? &*base : nullptr);
  if (!url) return 0;

  const std::string href = url->href();
  url->origin();
  url->host();
  url->port();
  url->port_or_default();
  url->search();
  url->hash();

  vr::Url copy = *url;
  copy.set_query(url->query());
  copy.set_fragment(url->fragment());
  if (copy.href() != href) vr::fuzz::fail("query and fragment put back changed " + href + " to " + copy.href());
  return 0;
}
