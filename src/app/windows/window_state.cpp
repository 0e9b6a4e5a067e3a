#include "app/windows/window_state.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace vr {
namespace {

// A member that is a number within the range of int (a fraction is cut off,
// as the JSON reader does); nullopt for one that is out of range, not a
// number or absent.
std::optional<int> int_member(const nlohmann::json& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end()) return std::nullopt;
  const nlohmann::json& value = *found;
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(n);
  } else if (value.is_number_integer()) {
    auto n = value.get<int64_t>();
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
  } else if (value.is_number_float()) {
    // Compared before the cut, so that neither NaN nor a value beyond int
    // is ever converted.
    double n = value.get<double>();
    if (n > static_cast<double>(std::numeric_limits<int>::min()) - 1 &&
        n < static_cast<double>(std::numeric_limits<int>::max()) + 1)
      return static_cast<int>(n);
  }
  return std::nullopt;
}

}  // namespace

WindowStates parse_window_states(const std::string& text) {
  WindowStates states;
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return states;
  for (const auto& [label, entry] : json.items()) {
    if (!entry.is_object()) continue;
    try {
      auto x = int_member(entry, "x");
      auto y = int_member(entry, "y");
      auto width = int_member(entry, "width");
      auto height = int_member(entry, "height");
      if (!x || !y || !width || !height) continue;
      SavedWindow w;
      w.x = *x;
      w.y = *y;
      w.width = *width;
      w.height = *height;
      w.maximized = entry.value("maximized", false);
      w.fullscreen = entry.value("fullscreen", false);
      w.decorated = entry.value("decorated", true);
      if (w.width <= 0 || w.height <= 0) continue;
      states[label] = w;
    } catch (const nlohmann::json::exception&) {
      continue;
    }
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [label, w] : states) {
    json[label] = {{"x", w.x},
                   {"y", w.y},
                   {"width", w.width},
                   {"height", w.height},
                   {"maximized", w.maximized},
                   {"fullscreen", w.fullscreen},
                   {"decorated", w.decorated}};
  }
  return json.dump(2);
}

std::optional<std::pair<int, int>> restored_position(const SavedWindow& saved, const std::vector<Rect>& monitors) {
  // The window's title bar area must be on a monitor, so it can be reached.
  // Edges are summed in 64 bits: a saved place near the end of int's range
  // plus its size would overflow int.
  for (const Rect& m : monitors) {
    int64_t left = std::max<int64_t>(saved.x, m.x);
    int64_t right = std::min(int64_t{saved.x} + saved.width, int64_t{m.x} + m.width);
    bool top_on_monitor = saved.y >= m.y && int64_t{saved.y} < int64_t{m.y} + m.height;
    if (right - left >= 64 && top_on_monitor) return std::make_pair(saved.x, saved.y);
  }
  return std::nullopt;
}

void MaximizedState::state_changed(bool maximized, bool first) {
  // Only a change counts: a tiled window that leaves full screen is
  // reported maximised again, and is still tiled.
  if (maximized && !maximized_) tiled_ = first && !asked_;
  if (!maximized) tiled_ = false;
  maximized_ = maximized;
}

}  // namespace vr
