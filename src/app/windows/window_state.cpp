#include "app/windows/window_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vr {

WindowStates parse_window_states(const std::string& text) {
  WindowStates states;
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return states;
  for (const auto& [label, entry] : json.items()) {
    if (!entry.is_object()) continue;
    try {
      SavedWindow w;
      w.x = entry.at("x").get<int>();
      w.y = entry.at("y").get<int>();
      w.width = entry.at("width").get<int>();
      w.height = entry.at("height").get<int>();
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
  for (const Rect& m : monitors) {
    int left = std::max(saved.x, m.x);
    int right = std::min(saved.x + saved.width, m.x + m.width);
    bool top_on_monitor = saved.y >= m.y && saved.y < m.y + m.height;
    if (right - left >= 64 && top_on_monitor) return std::make_pair(saved.x, saved.y);
  }
  return std::nullopt;
}

}  // namespace vr
