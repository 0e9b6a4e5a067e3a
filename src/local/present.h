#pragma once
// Presenting a deck folder: make sure it is listed and still there, ask
// once whether its code may run, choose its runtime, install its packages
// the first time, start its dev server on a free loopback port, wait until
// the server answers and open the deck in the deck window. The body of
// local_present and of the tray's local-deck items.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "app/platform.h"

namespace vr {

inline constexpr std::string_view kAlreadyStarting = "It's already starting \u2014 give it a moment.";
inline constexpr std::string_view kStoppedEarly = "Stopped before it was ready.";

struct DeckAddress {
  std::string url;  // "http://127.0.0.1:<port>/" and the view's suffix
};

// The readiness wait: one connection attempt, the pause after a failed one,
// and the limit counted from the dev server's start.
struct ReadinessTimings {
  std::chrono::milliseconds attempt{300};
  std::chrono::milliseconds pause{400};
  std::chrono::milliseconds limit{std::chrono::minutes(2)};
};

// "presenter" for the view "presenter" (exactly), else "".
std::string_view view_suffix(std::string_view view);

// Opens the address of the deck on this port in the deck window (which
// shows it only once the port is trusted) and answers it.
std::variant<DeckAddress, std::string> local_rera_url(App& app, uint16_t port, std::string_view suffix);

// The deck's address, or the sentence for the user. Waits for the trust
// question, the package install and the dev server: never on the main
// thread.
std::variant<DeckAddress, std::string> start_dev_server(App& app, const std::string& key, const std::string& view,
                                                         const ReadinessTimings& timings = {});

}  // namespace vr
