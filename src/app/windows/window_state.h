#pragma once
// Size, place and state of the windows, kept across runs in
// ".window-state.json" in the application's configuration folder.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/platform.h"

namespace vr {

struct SavedWindow {
  int x = 0;  // logical pixels, the window's top-left corner
  int y = 0;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
};

using WindowStates = std::map<std::string, SavedWindow>;

inline constexpr const char* kWindowStateFile = ".window-state.json";

// A missing or malformed file gives no states; malformed entries are skipped.
WindowStates parse_window_states(const std::string& text);
std::string serialize_window_states(const WindowStates& states);

// Where a saved window goes back to: its place when it still lies on one of
// the monitors (logical work areas), else nothing (the window is centred).
std::optional<std::pair<int, int>> restored_position(const SavedWindow& saved, const std::vector<Rect>& monitors);

}  // namespace vr
