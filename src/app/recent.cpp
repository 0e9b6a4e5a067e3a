/*
 * Keeps the list of recently visited pages in the stored settings, newest first, keyed by the href
 * that deck_url derives from a page's URL. A visit moves its entry to the front; a title is
 * cleaned, then put on the entry with the same key. Both return false for a URL without a key and
 * when a settings snapshot shows nothing to change. Otherwise they edit and save inside
 * settings_store's lock, and a failed save is logged without changing the result.
 */
#include "app/recent.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/rera_url.h"
#include "app/settings.h"
#include "app/window_services.h"
#include "util/url_encoding.h"

namespace vr {
namespace {

constexpr size_t kMaxTitleChars = 80;

// Decodes well-formed UTF-8 (ill-formed bytes are repaired to U+FFFD first).
std::vector<char32_t> code_points(std::string_view text) {
  const std::string utf8 = url_internal::utf8_lossy(text);
  std::vector<char32_t> out;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte alone gives the sequence length, and the loop below reads that many bytes
    // unchecked. This relies on the repair above: a stray or cut-off sequence would be misread or
    // run past the end. For example E2 82 AC has length 3 and gives 0x20AC.
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// Inverse of the decoding above: the value's size picks one to four bytes, six bits in each
// continuation byte. 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trimmed of white space at both ends and cut to its first 80 characters.
std::string clean_title(std::string_view title) {
  std::vector<char32_t> chars = code_points(title);
  auto first = std::find_if_not(chars.begin(), chars.end(), is_white_space);
  // The backward search stops at first, so a title of white space alone gives last == first and an
  // empty result.
  auto last = std::find_if_not(chars.rbegin(), std::make_reverse_iterator(first), is_white_space).base();
  // The limit counts code points, not bytes, so the stored title can take up to 320 bytes.
  if (static_cast<size_t>(last - first) > kMaxTitleChars) last = first + kMaxTitleChars;
  std::string out;
  for (auto it = first; it != last; ++it) append_utf8(out, *it);
  return out;
}

std::optional<std::string> deck_url(const Url& url) {
  auto key = rera_key_from_url(url);
  if (!key) return std::nullopt;
  return key->href();
}

}  // namespace

bool record_recent_visit(App&, const Url& url) {
  auto key = deck_url(url);
  if (!key) return false;
  // Already first: nothing to do, and the first visit's time stays.
  {
    const Settings snapshot = settings_snapshot();
    if (!snapshot.recent.empty() && snapshot.recent.front().url == *key) return false;
  }
  settings_store().with([&](auto& stored) {
    if (!stored) return;
    auto& list = stored->settings.recent;
    auto same = [&](const Recent& r) { return r.url == *key; };
    // The known title is copied before the old entry is erased, so a repeat visit keeps it; a new
    // page starts with an empty one.
    std::string title;
    if (auto it = std::find_if(list.begin(), list.end(), same); it != list.end()) title = it->title;
    std::erase_if(list, same);
    list.insert(list.begin(), Recent{*key, std::move(title), now_millis()});
    // The new entry is at the front, so the cut drops the oldest from the tail.
    if (list.size() > MAX_RECENT) list.resize(MAX_RECENT);
    if (auto failure = save_settings(*stored)) log_settings_save_failure(*failure);
  });
  return true;
}

bool set_recent_title(App&, const Url& url, std::string_view title) {
  auto key = deck_url(url);
  if (!key) return false;
  const std::string clean = clean_title(title);
  if (clean.empty()) return false;
  {
    const Settings snapshot = settings_snapshot();
    // An unchanged title ends here, which spares a write of the settings file.
    if (std::any_of(snapshot.recent.begin(), snapshot.recent.end(),
                    [&](const Recent& r) { return r.url == *key && r.title == clean; }))
      return false;
  }
  settings_store().with([&](auto& stored) {
    if (!stored) return;
    auto& list = stored->settings.recent;
    auto it = std::find_if(list.begin(), list.end(), [&](const Recent& r) { return r.url == *key; });
    if (it != list.end()) it->title = clean;
    if (auto failure = save_settings(*stored)) log_settings_save_failure(*failure);
  });
  return true;
}

}  // namespace vr
