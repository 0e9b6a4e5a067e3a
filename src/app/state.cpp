/*
 * Keeps process-wide values in function-local statics, so each is built on its first call,
 * whatever order the program's static objects start in. The version goes through an atomic pointer
 * without a lock; the others are returned as references to one shared guarded object.
 */
#include "app/state.h"

#include <atomic>

namespace vr {
namespace {

constexpr std::string_view kFallbackVersion = "0.3.1";

// Set once and never freed: readers on any thread may hold the text.
std::atomic<const std::string*>& version_slot() {
  static std::atomic<const std::string*> slot{nullptr};
  return slot;
}

}  // namespace

std::string version_string() {
  const std::string* text = version_slot().load(std::memory_order_acquire);
  return text && !text->empty() ? *text : std::string(kFallbackVersion);
}

void set_version_string(std::string_view version) {
  auto* text = new std::string(version);
  const std::string* expected = nullptr;
  // Only the first caller finds null and installs its text; a later one deletes its own copy,
  // which no reader has seen.
  if (!version_slot().compare_exchange_strong(expected, text, std::memory_order_acq_rel)) delete text;
}

Guarded<std::set<uint16_t>>& trusted_loopback_ports() {
  static Guarded<std::set<uint16_t>> ports;
  return ports;
}

Guarded<std::map<std::string, std::string>>& last_good_urls() {
  static Guarded<std::map<std::string, std::string>> urls;
  return urls;
}

Guarded<std::optional<MainLink>>& main_link_under_way() {
  static Guarded<std::optional<MainLink>> link;
  return link;
}

}  // namespace vr
