#pragma once
// Global key combinations on X11: passive key grabs on the root window of
// GDK's display, with libX11 loaded at run time. Each combination is also
// grabbed with NumLock and CapsLock on, so the lock keys do not matter.
// Presses and releases arrive on the main thread through a GDK event filter.
#include <gdk/gdk.h>

#include <optional>
#include <string>
#include <vector>

#include "app/settings/global_shortcuts.h"
#include "app/platform.h"

namespace vr {

class X11Shortcuts final : public GlobalShortcuts {
 public:
  // `main` is the GTK main loop's thread, where every grab is made.
  explicit X11Shortcuts(MainThread& main);
  // On the main thread: releases the grabs and removes the event filter.
  ~X11Shortcuts() override;
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  std::optional<std::string> register_shortcut(const Shortcut& shortcut, Callback on_event) override;
  std::optional<std::string> unregister_all() override;

 private:
  struct Grab {
    Shortcut shortcut;
    int keycode = 0;
    unsigned modifiers = 0;  // X modifier mask without the lock keys
    Callback on_event;
    bool down = false;  // pressed and not yet released
  };

  std::optional<std::string> register_on_main(const Shortcut& shortcut, Callback on_event);
  void unregister_on_main();
  std::vector<unsigned> lock_variants() const;
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);

  MainThread& main_;
  // Main thread only.
  GdkDisplay* display_ = nullptr;  // the display the grabs are on
  GdkWindow* root_ = nullptr;      // where the filter is installed
  unsigned alt_mask_ = 0, super_mask_ = 0, num_lock_mask_ = 0;
  std::vector<Grab> grabs_;
};

}  // namespace vr
