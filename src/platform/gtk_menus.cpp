/*
 * Turns the application's menu model into GTK widgets and carries the user's choice back to the
 * registered handlers. install keeps the model; attach later builds one window's accelerators and
 * bar from it. An activated item runs a built-in command through perform or sends its id through
 * dispatch, while an accelerator goes straight to dispatch. Labels and enabled states are kept by
 * id, apart from the widgets, so a change reaches live items and those built later. The tray half
 * loads an indicator library at run time, writes the icon to disk and uses the same menu builder,
 * so tray and bar items share ids and handlers.
 */
#include "platform/gtk_menus.h"

#include <dlfcn.h>

#include <algorithm>

#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "util/file.h"

namespace vr {
namespace {

// Refers to an item by id rather than by widget, so it stays usable while windows, and their
// copies of the item, come and go. It holds a plain reference to the menus, which must outlive it.
class GtkItemHandle final : public MenuItemHandle {
 public:
  GtkItemHandle(GtkMenus& menus, std::string id) : menus_(menus), id_(std::move(id)) {}
  void set_label(const std::string& label) override { menus_.set_label(id_, label); }
  void set_enabled(bool enabled) override { menus_.set_enabled(id_, enabled); }

 private:
  GtkMenus& menus_;
  std::string id_;
};

// Keeps its own copy of the model, used only to tell whether an id exists: item() answers nullptr
// for an unknown one.
class GtkBarHandle final : public MenuBarHandle {
 public:
  GtkBarHandle(GtkMenus& menus, MenuModel model) : menus_(menus), model_(std::move(model)) {}
  std::shared_ptr<MenuItemHandle> item(const std::string& id) override {
    if (!find_menu_item(model_, id)) return nullptr;
    return std::make_shared<GtkItemHandle>(menus_, id);
  }

 private:
  GtkMenus& menus_;
  MenuModel model_;
};

// What a connection needs when it fires, allocated once per connection. The owner is null for
// accelerators and for tray items, which belong to no window.
struct Activation {
  GtkMenus* menus;
  std::string id;
  Predefined predefined;
  GtkWebWindow* owner;
};

// Has the shape of a GClosureNotify: GLib calls it when the closure goes away, so the Activation
// lives exactly as long as the item or accelerator connection that uses it.
void free_activation(gpointer p, GClosure*) { delete static_cast<Activation*>(p); }

// TRUE tells GTK that the key was handled, which stops it from being passed on.
gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer p) {
  auto* a = static_cast<Activation*>(p);
  a->menus->dispatch(a->id);
  return TRUE;
}

using ItemMap = std::map<std::string, std::vector<GtkWidget*>>;

// Runs on a widget's "destroy". The signal brings the widget but not its id, so every list is
// searched; without this, set_label and set_enabled would touch freed widgets.
void forget_item(GtkWidget* w, gpointer p) {
  for (auto& [k, list] : *static_cast<ItemMap*>(p)) list.erase(std::remove(list.begin(), list.end(), w), list.end());
}

// Walks the whole tree, since an accelerator must work while its submenu is closed. Entries
// without an id are passed over because on_accelerator has nothing but the id to dispatch.
void connect_accelerators(GtkMenus& menus, GtkAccelGroup* group, const std::vector<MenuEntry>& entries) {
  for (const MenuEntry& e : entries) {
    if (e.kind == MenuEntry::Kind::Submenu) connect_accelerators(menus, group, e.children);
    if (e.kind != MenuEntry::Kind::Item || e.accelerator.empty() || e.id.empty()) continue;
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    gtk_accelerator_parse(gtk_accelerator(e.accelerator).c_str(), &key, &mods);
    if (!key) continue;  // an accelerator that does not parse is left out
    // The closure takes over this allocation and frees it through free_activation.
    auto* data = new Activation{&menus, e.id, Predefined::None, nullptr};
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator), data, free_activation);
    gtk_accel_group_connect(group, key, mods, GTK_ACCEL_VISIBLE, closure);
  }
}

}  // namespace

// Only stores the model and the About details. Windows attached before this call get neither bar
// nor accelerators from it, so it has to come before the windows are built.
std::variant<std::shared_ptr<MenuBarHandle>, std::string> GtkMenus::install(const MenuModel& model,
                                                                           const AboutDetails& about) {
  model_ = model;
  about_ = about;
  return std::shared_ptr<MenuBarHandle>(std::make_shared<GtkBarHandle>(*this, model));
}

// Calls the handlers in the order they were added. One added during the call is first run by the
// next dispatch.
void GtkMenus::dispatch(const std::string& id) {
  auto handlers = handlers_;  // a handler may add another
  for (auto& h : handlers) h(id);
}

// The same id can have several widgets, one for each bar or popup built, so they are kept in a
// list. The signal holds the address of items_, which therefore has to outlive the widgets.
void GtkMenus::track(const std::string& id, GtkWidget* item) {
  items_[id].push_back(item);
  g_signal_connect(item, "destroy", G_CALLBACK(forget_item), &items_);
}

// Fills a bar or a popup, calling itself for submenus. accel_display is used only as a yes or no:
// non-null shows the shortcut text beside the label, and the keys themselves are connected in
// connect_accelerators.
GtkWidget* GtkMenus::build_shell(GtkWidget* shell, const std::vector<MenuEntry>& entries, GtkWebWindow* owner,
                                 GtkAccelGroup* accel_display) {
  for (const MenuEntry& e : entries) {
    GtkWidget* item = nullptr;
    if (e.kind == MenuEntry::Kind::Separator) {
      item = gtk_separator_menu_item_new();
    } else {
      std::string label = e.label;
      bool enabled = e.enabled;
      // A label or state set earlier by id wins over the model's. If "a" was modelled as "Start"
      // and then set to "Stop", a window opened afterwards shows "Stop", like those already open.
      if (!e.id.empty()) {
        if (auto l = labels_.find(e.id); l != labels_.end()) label = l->second;
        if (auto en = enabled_.find(e.id); en != enabled_.end()) enabled = en->second;
      }
      item = gtk_menu_item_new_with_mnemonic(mnemonic_label(label).c_str());
      gtk_widget_set_sensitive(item, enabled);
      if (e.kind == MenuEntry::Kind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        build_shell(sub, e.children, owner, accel_display);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      } else {
        // Submenu titles are not tracked, so set_label and set_enabled on a submenu's id change
        // only menus built later.
        if (!e.id.empty()) track(e.id, item);
        if (accel_display && !e.accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods = GdkModifierType(0);
          gtk_accelerator_parse(gtk_accelerator(e.accelerator).c_str(), &key, &mods);
          if (key) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
        }
        auto* data = new Activation{this, e.id, e.predefined, owner};
        g_signal_connect_data(item, "activate", G_CALLBACK(&GtkMenus::on_activate), data, free_activation,
                              GConnectFlags(0));
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
  return shell;
}

// Accelerators are connected before the with_bar test, so a window without a bar still answers to
// the keys. With no model installed, nothing is connected at all.
GtkWidget* GtkMenus::attach(GtkWebWindow& window, bool with_bar) {
  if (!model_) return nullptr;
  GtkAccelGroup* group = gtk_accel_group_new();
  connect_accelerators(*this, group, *model_);
  gtk_window_add_accel_group(window.gtk_window(), group);
  // The window took its own reference when the group was added, so dropping ours leaves the window
  // as owner and the pointer still valid for build_shell below.
  g_object_unref(group);
  if (!with_bar) return nullptr;
  GtkWidget* bar = gtk_menu_bar_new();
  build_shell(bar, *model_, &window, group);
  return bar;
}

GtkWidget* GtkMenus::build_popup(const MenuModel& model) {
  GtkWidget* menu = gtk_menu_new();
  build_shell(menu, model, nullptr, nullptr);
  // Menu items start hidden in GTK. A bar is shown along with its window, but a popup has no such
  // parent and must be shown here.
  gtk_widget_show_all(menu);
  return menu;
}

// A predefined command takes precedence over an id; an entry with neither does nothing.
void GtkMenus::on_activate(GtkMenuItem*, gpointer p) {
  auto* a = static_cast<Activation*>(p);
  if (a->predefined != Predefined::None) {
    a->menus->perform(a->predefined, a->owner);
  } else if (!a->id.empty()) {
    a->menus->dispatch(a->id);
  }
}

// Defined here because the header only forward-declares GtkFramework.
const std::string& GtkMenus::identifier() const { return framework_.identifier(); }

// The label is recorded even when no widget has the id yet, and build_shell picks it up later.
void GtkMenus::set_label(const std::string& id, const std::string& label) {
  labels_[id] = label;
  for (GtkWidget* item : items_[id]) gtk_menu_item_set_label(GTK_MENU_ITEM(item), mnemonic_label(label).c_str());
}

void GtkMenus::set_enabled(const std::string& id, bool enabled) {
  enabled_[id] = enabled;
  for (GtkWidget* item : items_[id]) gtk_widget_set_sensitive(item, enabled);
}

// With a null owner, the commands that act on one window or its page do nothing, while About,
// ShowAll and Quit still work.
void GtkMenus::perform(Predefined which, GtkWebWindow* owner) {
  // The owner's GTK pointers are null once its window is destroyed, so this test comes before they
  // are used.
  if (owner && !owner->alive()) return;
  GtkWindow* window = owner ? owner->gtk_window() : nullptr;
  WebKitWebView* view = owner ? owner->web_view() : nullptr;
  auto edit = [view](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (which) {
    case Predefined::About: {
      GtkWidget* dialog = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), about_.name.c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), about_.version.c_str());
      gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(dialog), about_.comments.c_str());
      gtk_about_dialog_set_website(GTK_ABOUT_DIALOG(dialog), about_.website.c_str());
      if (window) gtk_window_set_transient_for(GTK_WINDOW(dialog), window);
      // The dialog is not waited for; closing it sends "response", which destroys it.
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
      break;
    }
    case Predefined::Hide:
      if (window) gtk_widget_hide(GTK_WIDGET(window));
      break;
    case Predefined::HideOthers:
    case Predefined::ShowAll:
      for (auto& w : framework_.windows()) {
        auto gw = std::static_pointer_cast<GtkWebWindow>(w);
        // The list's shared pointers keep the objects, not their GTK windows, so each is checked.
        if (!gw->alive()) continue;
        if (which == Predefined::ShowAll) {
          gtk_widget_show(GTK_WIDGET(gw->gtk_window()));
        } else if (gw.get() != owner) {
          gtk_widget_hide(GTK_WIDGET(gw->gtk_window()));
        }
      }
      break;
    case Predefined::Quit:
      framework_.exit(0);
      break;
    case Predefined::FullScreen:
      if (window) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        // The state is read from the GDK window, so the toggle also follows changes made by the
        // desktop. A window not yet realised has none and counts as not full screen.
        bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
        full ? gtk_window_unfullscreen(window) : gtk_window_fullscreen(window);
      }
      break;
    case Predefined::Undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case Predefined::Redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case Predefined::Cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case Predefined::Copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case Predefined::Paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case Predefined::SelectAll:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case Predefined::Minimize:
      if (window) gtk_window_iconify(window);
      break;
    case Predefined::CloseWindow:
      if (window) gtk_window_close(window);
      break;
    case Predefined::None:
      break;
  }
}

// ---------------------------------------------------------------------------
namespace {

// The parts of the app-indicator library we use, resolved at run time.
struct IndicatorLibrary {
  // Stays open on success, because the pointers below lead into the loaded library.
  void* handle = nullptr;
  void* (*create)(const char* id, const char* icon, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  // This function and set_title may be null, so callers test them first; the other three are
  // guaranteed by load_indicator.
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
};

// Tries the names in order and returns the first library with the three required functions.
// Otherwise the reasons are joined: two failures give "first reason; second reason".
std::variant<IndicatorLibrary, std::string> load_indicator(const std::vector<std::string>& names) {
  std::string reasons;
  for (const std::string& name : names) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // dlerror clears its message when read, so it is called once and the result kept.
      const char* why = dlerror();
      reasons += (reasons.empty() ? "" : "; ") + std::string(why ? why : name + ": cannot be loaded");
      continue;
    }
    IndicatorLibrary lib;
    lib.handle = handle;
    lib.create = reinterpret_cast<decltype(lib.create)>(dlsym(handle, "app_indicator_new"));
    lib.set_status = reinterpret_cast<decltype(lib.set_status)>(dlsym(handle, "app_indicator_set_status"));
    lib.set_menu = reinterpret_cast<decltype(lib.set_menu)>(dlsym(handle, "app_indicator_set_menu"));
    lib.set_icon_theme_path =
        reinterpret_cast<decltype(lib.set_icon_theme_path)>(dlsym(handle, "app_indicator_set_icon_theme_path"));
    lib.set_title = reinterpret_cast<decltype(lib.set_title)>(dlsym(handle, "app_indicator_set_title"));
    if (lib.create && lib.set_status && lib.set_menu) return lib;
    reasons += (reasons.empty() ? "" : "; ") + name + ": not an app-indicator library";
    dlclose(handle);
  }
  return reasons.empty() ? std::string("no tray library to load") : reasons;
}

class IndicatorTray final : public TrayHandle {
 public:
  IndicatorTray(GtkMenus& menus, IndicatorLibrary lib, void* indicator)
      : menus_(menus), lib_(lib), indicator_(indicator) {}
  // Builds a whole new popup each time. Its items are tracked by id like a bar's, so labels and
  // states set earlier apply to it too.
  std::optional<std::string> set_menu(const MenuModel& menu) override {
    GtkWidget* built = menus_.build_popup(menu);
    lib_.set_menu(indicator_, GTK_MENU(built));
    return std::nullopt;
  }

 private:
  GtkMenus& menus_;
  IndicatorLibrary lib_;
  void* indicator_;
};

// The library's enum values written as plain ints, since its functions are reached through
// pointers and its header is not included.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// The icon as a PNG, for the library to show by name, in one fixed private
// folder of ours under the user's runtime folder (the cache folder when there
// is none). Each start replaces the file, so nothing piles up, even after a
// kill; a save cut short leaves no new entry behind.
std::optional<std::string> write_icon(const std::vector<unsigned char>& rgba, const std::string& identifier,
                                      const std::string& name) {
  // Exactly 32 by 32 pixels of four bytes, 4096 in all; the pixbuf below reads that many, in rows
  // of 128 bytes.
  if (rgba.size() != 32 * 32 * 4) return std::nullopt;
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/" + identifier + "/tray";
  if (make_private_dirs(dir)) return std::nullopt;
  // The pixbuf borrows the pixels without copying them, so it is released before rgba can go away.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) return std::nullopt;
  auto failure = write_file_atomic(dir + "/" + name + ".png", std::string(png, size));
  g_free(png);
  if (failure) return std::nullopt;
  // The folder, not the file: the library is given the folder and the icon's name separately.
  return dir;
}

// Whether the display is an X11 one (without X11's headers, whose macros
// clash with our names).
bool on_x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  // The type is looked up by name and is 0 if GDK has not registered it, which counts as not X11.
  GType x11 = g_type_from_name("GdkX11Display");
  return display && x11 && G_TYPE_CHECK_INSTANCE_TYPE(display, x11);
}

// Whether a status-notifier host (its watcher) owns its name on the session
// bus. Without one the app-indicator library falls back to a status icon,
// which works on X11 only.
bool has_status_notifier_host() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // Asks the bus itself, which does not start the watcher. The call blocks for at most 2000 ms,
  // and a failure or timeout counts as no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Puts the icon folder on the default icon theme's search path, once. The
// library's fallback icon (X11 without a status-notifier host) looks for the
// folder it was handed in that list and, when it is not there, reads past the
// list's end; with the folder listed it stops at it.
void add_to_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool listed = false;
  // Compares the exact text, which is enough because write_icon spells the folder the same way
  // each time.
  for (gint i = 0; i < count && !listed; ++i) listed = dir == paths[i];
  g_strfreev(paths);
  if (!listed) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

// Checks for somewhere to show the icon before loading any library. A missing host, library or
// indicator is returned as text, but an icon that cannot be written does not stop the tray.
std::variant<std::shared_ptr<TrayHandle>, std::string> create_indicator_tray(GtkMenus& menus, const TraySpec& spec) {
  if (!on_x11_display() && !has_status_notifier_host())
    return std::string(kNoStatusNotifierHost);
  auto loaded = load_indicator(spec.libraries);
  if (auto* failure = std::get_if<std::string>(&loaded)) return *failure;
  IndicatorLibrary lib = std::get<IndicatorLibrary>(loaded);
  const std::string icon_name = "vessa-rera-tray";
  auto icon_dir = write_icon(spec.icon_rgba, menus.identifier(), icon_name);
  void* indicator = lib.create(spec.id.c_str(), icon_dir ? icon_name.c_str() : "", kCategoryApplicationStatus);
  if (!indicator) return std::string("the tray icon could not be created");
  if (icon_dir && lib.set_icon_theme_path) {
    // Must come before the folder is handed to the library, which may look for it in the theme's
    // list.
    add_to_icon_search_path(*icon_dir);
    lib.set_icon_theme_path(indicator, icon_dir->c_str());
  }
  if (lib.set_title) lib.set_title(indicator, spec.tooltip.c_str());
  lib.set_status(indicator, kStatusActive);
  auto tray = std::make_shared<IndicatorTray>(menus, lib, indicator);
  tray->set_menu(spec.menu);
  return std::shared_ptr<TrayHandle>(tray);
}

}  // namespace vr
