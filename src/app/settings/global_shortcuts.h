#pragma once
// The desktop's global key combinations, as the core asks for them: grab a
// combination for the whole session with a callback, release them all. The
// platform layer implements it (X11 key grabs); unit tests use a fake. The
// executable plugs its implementation in with set_global_shortcuts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vr {

// Modifier bits of a shortcut.
enum : uint8_t {
  kModCtrl = 1 << 0,
  kModAlt = 1 << 1,
  kModShift = 1 << 2,
  kModSuper = 1 << 3,  // "Cmd"
};

// A parsed key combination: a set of modifiers and one key, the key named by
// its KeyboardEvent code ("KeyA", "ArrowRight", "F4", "Comma", ...).
struct Shortcut {
  uint8_t modifiers = 0;
  std::string key;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  using Callback = std::function<void(const Shortcut&, ShortcutState)>;
  virtual ~GlobalShortcuts() = default;
  // Grabs the combination for the whole session; `on_event` gets its presses
  // and releases. Registering a combination this application already holds
  // replaces its callback. Returns the reason when it cannot be grabbed.
  // Callable from any thread.
  virtual std::optional<std::string> register_shortcut(const Shortcut& shortcut, Callback on_event) = 0;
  // Releases every combination this application holds; the reason on failure.
  virtual std::optional<std::string> unregister_all() = 0;
};

// The implementation in use; null until the executable sets one. The object
// must outlive every later call.
void set_global_shortcuts(GlobalShortcuts* shortcuts);
GlobalShortcuts* global_shortcuts();

}  // namespace vr
