#pragma once
// Menus over GTK: the application menu bar in every decorated window, its
// accelerators in every window, and the tray icon through the app-indicator
// library loaded at run time.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/menus/menu_model.h"
#include "app/platform.h"

namespace vr {

class GtkFramework;
class GtkWebWindow;

class GtkMenus {
 public:
  explicit GtkMenus(GtkFramework& framework) : framework_(framework) {}

  std::variant<std::shared_ptr<MenuBarHandle>, std::string> install(const MenuModel& model, const AboutDetails& about);
  void add_handler(std::function<void(const std::string&)> handler) { handlers_.push_back(std::move(handler)); }
  void dispatch(const std::string& id);

  // Called for every window as it is built: returns the menu bar to put
  // above the web view (nullptr for none) and connects the accelerators.
  GtkWidget* attach(GtkWebWindow& window, bool with_bar);

  // A GTK menu of the model for the tray (no predefined items there).
  GtkWidget* build_popup(const MenuModel& model);

  // The application's identifier, which names its private folders.
  const std::string& identifier() const;

  void set_label(const std::string& id, const std::string& label);
  void set_enabled(const std::string& id, bool enabled);

 private:
  GtkWidget* build_shell(GtkWidget* shell, const std::vector<MenuEntry>& entries, GtkWebWindow* owner,
                         GtkAccelGroup* accel_display);
  void perform(Predefined which, GtkWebWindow* owner);
  static void on_activate(GtkMenuItem* item, gpointer activation);
  void track(const std::string& id, GtkWidget* item);

  GtkFramework& framework_;
  std::optional<MenuModel> model_;
  AboutDetails about_;
  std::vector<std::function<void(const std::string&)>> handlers_;
  // Live GTK items of each application id (one per menu bar).
  std::map<std::string, std::vector<GtkWidget*>> items_;
  std::map<std::string, std::string> labels_;
  std::map<std::string, bool> enabled_;
};

// Loads the first tray library that opens and makes the icon.
std::variant<std::shared_ptr<TrayHandle>, std::string> create_indicator_tray(GtkMenus& menus, const TraySpec& spec);

}  // namespace vr
