/*
 * Maintains the recent pages in the stored settings, keyed by the href from deck_url. Each
 * operation does its comparison, edit and save within a single hold of settings_store's lock, so
 * no other change can slip in between. The result is false when the URL has no key, the cleaned
 * title is empty or the list already matches.
 */
#include "app/settings/recent.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/windows/rera_url.h"
#include "app/settings/settings.h"
#include "app/windows/window_services.h"
#include "util/unicode_text.h"
#include "util/url_encoding.h"

namespace vr {
namespace {

constexpr size_t kMaxTitleChars = 80;

// Trimmed of white space at both ends and cut to its first 80 characters.
std::string clean_title(std::string_view title) {
  // This string must stay alive to the end of the function: trimmed and the pieces in chars are
  // views into it.
  const std::string utf8 = url_internal::utf8_lossy(title);
  const std::string_view trimmed = trim_white_space(utf8);
  const std::vector<std::string_view> chars = utf8_characters(trimmed);
  if (chars.size() <= kMaxTitleChars) return std::string(trimmed);
  // The 81st character's offset from the start is the byte length of the first 80, so the cut
  // never splits a character.
  return std::string(trimmed.substr(0, static_cast<size_t>(chars[kMaxTitleChars].data() - trimmed.data())));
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
  return settings_store().with([&](auto& stored) {
    // Before the settings are loaded nothing is recorded, yet the answer is true.
    if (!stored) return true;
    auto& list = stored->settings.recent;
    // Already first: nothing to do, and the first visit's time stays.
    if (!list.empty() && list.front().url == *key) return false;
    auto same = [&](const Recent& r) { return r.url == *key; };
    // Taken before the erase, so that moving an entry to the front keeps its title.
    std::string title;
    if (auto it = std::find_if(list.begin(), list.end(), same); it != list.end()) title = it->title;
    std::erase_if(list, same);
    list.insert(list.begin(), Recent{*key, std::move(title), now_millis()});
    if (list.size() > MAX_RECENT) list.resize(MAX_RECENT);
    if (auto failure = save_settings(*stored)) log_settings_save_failure(*failure);
    return true;
  });
}

bool set_recent_title(App&, const Url& url, std::string_view title) {
  auto key = deck_url(url);
  if (!key) return false;
  const std::string clean = clean_title(title);
  if (clean.empty()) return false;
  return settings_store().with([&](auto& stored) {
    if (!stored) return true;
    auto& list = stored->settings.recent;
    // The same title again returns before the save, leaving the file untouched.
    if (std::any_of(list.begin(), list.end(), [&](const Recent& r) { return r.url == *key && r.title == clean; }))
      return false;
    auto it = std::find_if(list.begin(), list.end(), [&](const Recent& r) { return r.url == *key; });
    if (it != list.end()) it->title = clean;
    if (auto failure = save_settings(*stored)) log_settings_save_failure(*failure);
    return true;
  });
}

}  // namespace vr
