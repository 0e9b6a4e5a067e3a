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

// Whether a window is kept as maximised. A tiling desktop may report the
// windows it tiles as maximised, with nothing else to tell them apart; such
// a window is one the desktop maximised unasked as it first appeared, and
// it is kept as not maximised (with its last normal size and place). A
// maximise we asked for, or one that came after the window first appeared
// unmaximised (the user's), is kept as maximised.
class MaximizedState {
 public:
  // A maximise of ours is on its way (the saved state's, or a request).
  void asked_to_maximize() { asked_ = true; }
  // The desktop's report of the window's state; `first` while the window
  // has not yet shown itself since it was mapped.
  void state_changed(bool maximized, bool first);
  bool keep_as_maximized() const { return maximized_ && !tiled_; }

 private:
  bool asked_ = false;
  bool maximized_ = false;
  bool tiled_ = false;  // maximised by the desktop as it first appeared
};

}  // namespace vr
