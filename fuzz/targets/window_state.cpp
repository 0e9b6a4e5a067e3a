// ".window-state.json" as the application reads it at start-up, and the
// place each saved window is put back to on two monitors side by side.
#include <string>
#include <vector>

#include "app/windows/window_state.h"
#include "input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(vr::fuzz::text_of(data, size));
  const std::vector<vr::Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  const vr::WindowStates states = vr::parse_window_states(text);
  for (const auto& [label, saved] : states) vr::restored_position(saved, monitors);
  const std::string saved = vr::serialize_window_states(states);
  if (vr::serialize_window_states(vr::parse_window_states(saved)) != saved)
    vr::fuzz::fail("saved window states read back differently");
  return 0;
}
