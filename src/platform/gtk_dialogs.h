#pragma once
// The folder chooser and message dialogs as GTK dialogs on the main thread.
// A caller on another thread waits for the user's answer; the main loop
// goes on meanwhile (no nested loop).
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "app/platform.h"

namespace vr {

class GtkFramework;

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(GtkFramework& framework) : framework_(framework) {}

  bool ask(const MessageDialog& dialog) override;
  std::optional<std::string> pick_folder(const std::string& title) override;

 private:
  // The main window, when there is one (main thread).
  GtkWindow* parent();
  GtkFramework& framework_;
};

}  // namespace vr
