#pragma once
// The application core's process-wide values. Each is created on first use
// and, when it changes while the application runs, guarded by its own lock;
// no code holds two of these locks at once.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "util/process_value.h"

namespace vr {

// The running version, set once by the setup hook; readers that come before
// it see the built-in "0.3.1". A second set keeps the first text.
std::string version_string();
void set_version_string(std::string_view version);

// Ports on 127.0.0.1 that belong to the application's own servers.
Guarded<std::set<uint16_t>>& trusted_loopback_ports();

// Per window label, the last address that window was allowed to keep.
Guarded<std::map<std::string, std::string>>& last_good_urls();

// The latest page the main window was sent to (a link's), until main has
// committed a page, kept the one it had or gone.
struct MainLink {
  std::string url;
  bool unstored = false;  // loaded out of the web view's disk cache's reach
  std::string secret;     // unstored: what the address holds, never stored
};
Guarded<std::optional<MainLink>>& main_link_under_way();

}  // namespace vr
