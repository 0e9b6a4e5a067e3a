#pragma once
#include <nlohmann/json.hpp>

namespace vr {

// Whether the deck host answers: {"reraHost","online","version"}. Asks the
// host's health address with a 5-second limit; never fails.
nlohmann::ordered_json launcher_state();

}  // namespace vr
