#pragma once
// Device-code sign-in against the deck host. The dashboard starts it: the
// host hands out a short user code and a poll token, the user approves the
// code in the browser, and a background task polls the host until it
// approves, denies or lets the code expire. On approval the main window goes
// to the host's completion page with the code and the poll token. A
// "vessa-rera://auth?code=…" link may complete the same sign-in. Every change
// reaches the main window's pages as the page event "signin".
//
// The poll token is a secret: it is sent to the deck host and put into the
// completion address in the main window, and nowhere else (no log line,
// event or error text).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/platform.h"
#include "util/process_value.h"

namespace vr {

// Bounds of a code's lifetime, and the longest pause between polls.
inline constexpr uint64_t SIGN_IN_EXPIRY_MIN_SECS = 60;
inline constexpr uint64_t SIGN_IN_EXPIRY_MAX_SECS = 1800;
inline constexpr uint64_t SIGN_IN_POLL_MAX_SECS = 10;

// The deck host's answer to the start request. All five members are
// required; others are ignored. `verify_url` is not used: the approval
// address is built from the deck host's own address.
struct Started {
  std::string code;
  std::string poll;
  uint64_t interval = 0;  // seconds
  std::string verify_url;
  uint64_t expires_in = 0;  // seconds
};

// The answer's JSON object; nullopt when it is none, or a member is missing
// or of the wrong type (a number that is negative, fractional or too large
// for 64 bits included).
std::optional<Started> read_started(std::string_view body);

// The sign-in in progress.
struct PendingSignIn {
  std::string code;
  std::string poll;
  std::string verify_url;
  std::chrono::steady_clock::time_point deadline;
  uint64_t id = 0;
};

// What the sign-in needs from around it: a place to run its poll task,
// sleeping and the monotonic clock (both injectable so tests need not
// wait), and the browser.
struct SignInEnvironment {
  std::function<void(std::function<void()> task)> spawn;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::string_view url)> open_in_browser;
};

// The shared task pool, real sleeping and clock, the desktop's opener.
SignInEnvironment system_sign_in_environment();

// One sign-in slot with its generation counter. The poll tasks it spawns
// refer to it and to the application: both must outlive them.
class DeviceSignIn {
 public:
  explicit DeviceSignIn(SignInEnvironment environment);
  DeviceSignIn(const DeviceSignIn&) = delete;
  DeviceSignIn& operator=(const DeviceSignIn&) = delete;

  // desktop_sign_in: asks the deck host for a code, stores it as the sign-in
  // in progress (replacing any other), opens the approval page, emits
  // "waiting" and spawns the poll task. Answers {"code", "verifyUrl",
  // "expiresIn"} or a rejection sentence.
  std::variant<nlohmann::ordered_json, std::string> start_sign_in(App& app);
  // desktop_sign_in_cancel: drops whatever is pending and emits "idle".
  void cancel_sign_in(App& app);
  // desktop_sign_in_reopen: opens the pending approval page again; the
  // rejection sentence when nothing is pending.
  std::optional<std::string> reopen_sign_in();
  // Finishes the pending sign-in when its code equals `code` byte for byte:
  // emits "approved", brings the main window forward and sends it to the
  // completion page. Does nothing otherwise.
  void complete_sign_in(App& app, std::string_view code);
  // Empties the slot only when it holds the sign-in with this id.
  void clear_pending_sign_in(uint64_t id);
  // The user code of the sign-in in progress, read under its lock.
  std::optional<std::string> pending_user_code();
  // The id of the latest start (0 before the first).
  uint64_t sign_in_generation() const { return generation_.load(); }

 private:
  void poll_sign_in(App& app, uint64_t id, std::chrono::milliseconds pause);

  SignInEnvironment env_;
  Guarded<std::optional<PendingSignIn>> pending_;
  std::atomic<uint64_t> generation_{0};
};

// The process-wide sign-in, made on first use with the system environment.
DeviceSignIn& device_sign_in();

}  // namespace vr
