#pragma once
// The update state as pages, menus and the tray see it, and the one record
// behind it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "updates/release.h"

namespace vr {

struct UpdateIdle {};
struct UpdateChecking {};
struct UpdateUpToDate {
  uint64_t checked_at = 0;  // ms since the Unix epoch
};
struct UpdateDownloading {
  std::string version;
  uint64_t received = 0;
  std::optional<uint64_t> total;
};
struct UpdateReady {
  std::string version;
  std::optional<std::string> notes;
  bool mandatory = false;
  bool deferred = false;  // an install was held back while presenting
};
struct UpdateError {
  std::string message;
};

using UpdateState =
    std::variant<UpdateIdle, UpdateChecking, UpdateUpToDate, UpdateDownloading, UpdateReady, UpdateError>;

// "idle", "checking", "upToDate", "downloading", "ready" or "error".
std::string_view update_state_name(const UpdateState& state);

// The view handed out: a copy owned by the caller.
struct UpdateStatus {
  std::string current;  // the running version
  UpdateState state;
  uint64_t last_check = 0;
};

// {"current", "state", the state's own members, "lastCheck"}, in that order.
nlohmann::ordered_json update_status_json(const UpdateStatus& status);
// The same as compact text.
std::string update_status_to_json(const UpdateStatus& status);

// A verified package that waits to be installed, with its release.
struct DownloadedUpdate {
  Release release;
  std::string package;
};

struct UpdateStore {
  UpdateState state = UpdateIdle{};
  uint64_t last_check_ms = 0;  // when the last check finished; 0: none yet
  bool check_running = false;
  bool prompt_open = false;  // the required-update dialog is on screen
  std::optional<DownloadedUpdate> downloaded;
};

}  // namespace vr
