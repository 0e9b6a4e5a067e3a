/*
 * Describes the menu bar as data and turns the id of an activated item into an action. The ids
 * given out in build_app_menu are the strings handle_menu_event compares, so the two must change
 * together; predefined entries carry no id and match no branch. Some actions run as scripts inside
 * a window's page, others go through the window services. An id that matches nothing is ignored,
 * which matters because tray items reach the same handlers.
 */
#include "app/menus/app_menu.h"

#include "app/hooks.h"
#include "app/state.h"
#include "app/windows/window_services.h"
#include "net/hosts.h"

namespace vr {

// Holds no handle until one is stored, so a reader must expect null.
Guarded<std::shared_ptr<MenuItemHandle>>& update_menu_item() {
  static Guarded<std::shared_ptr<MenuItemHandle>> item;
  return item;
}

MenuModel build_app_menu() {
  using E = MenuEntry;
  // An "&" marks the letter after it as the mnemonic: "Cu&t" marks the t.
  return {
      E::submenu("Vessa Rera", {E::builtin(Predefined::About, "About Vessa Rera"),
                                E::item("update", "Check for Updates\u2026"), E::separator(),
                                E::item("settings", "Settings\u2026", "CmdOrCtrl+,"), E::separator(),
                                E::builtin(Predefined::Hide, "&Hide"), E::builtin(Predefined::HideOthers, "Hide Others"),
                                E::builtin(Predefined::ShowAll, "Show All"), E::separator(),
                                E::builtin(Predefined::Quit, "&Quit")}),
      E::submenu("Slides", {E::item("home", "Dashboard", "CmdOrCtrl+Shift+H"),
                            E::item("local", "Local Decks", "CmdOrCtrl+Shift+L"),
                            E::item("offline", "Offline Decks", "CmdOrCtrl+Shift+O"), E::separator(),
                            E::item("back", "Back", "CmdOrCtrl+["), E::item("reload", "Reload", "CmdOrCtrl+R"),
                            E::separator(), E::builtin(Predefined::FullScreen, "Toggle Full Screen")}),
      E::submenu("Share", {E::item("share", "Share window", "CmdOrCtrl+Shift+P"), E::separator(),
                           E::item("size-960", "960 \u00d7 540"), E::item("size-1280", "1280 \u00d7 720"),
                           E::item("size-1600", "1600 \u00d7 900"), E::item("fit", "Fit to the slide", "CmdOrCtrl+0"),
                           E::item("fill", "Fill this screen", "CmdOrCtrl+Shift+F"), E::separator(),
                           E::item("reload-frame", "Reload the live page", "CmdOrCtrl+Shift+R")}),
      E::submenu("Edit", {E::builtin(Predefined::Undo, "Undo"), E::builtin(Predefined::Redo, "Redo"), E::separator(),
                          E::builtin(Predefined::Cut, "Cu&t"), E::builtin(Predefined::Copy, "&Copy"),
                          E::builtin(Predefined::Paste, "&Paste"), E::builtin(Predefined::SelectAll, "Select &All")}),
      E::submenu("Window", {E::builtin(Predefined::Minimize, "&Minimize"), E::separator(),
                            E::builtin(Predefined::CloseWindow, "C&lose Window")}),
  };
}

AboutDetails about_details() {
  std::string site = rera_host_text();
  return AboutDetails{"Vessa Rera", version_string(), "Slides, a live room, and the window you share on a call.", site};
}

void handle_menu_event(App& app, const std::string& id) {
  // The window may not be open, in which case the script is skipped.
  auto eval_in = [](const std::shared_ptr<Window>& window, const char* script) {
    if (window) window->eval(script);
  };
  if (id == "update") {
    // Without an action set, the item does nothing.
    if (app_hooks().update_menu_action) app_hooks().update_menu_action(app);
  } else if (id == "settings" || id == "local" || id == "offline") {
    focus_main_window(app);
    // The id doubles as the last part of the path, "local" giving "/app/local", so renaming one of
    // these ids changes the page asked for.
    show_launcher_with_next(app, "/app/" + id);
  } else if (id == "home") {
    focus_main_window(app);
  } else if (id == "back") {
    eval_in(focused_or_main_window(app), "history.back()");
  } else if (id == "reload") {
    reload_page(focused_or_main_window(app));
  } else if (id == "reload-frame") {
    // Only the present slide's button is clicked, and the "?." makes a slide without one a no-op.
    eval_in(focused_or_main_window(app), "document.querySelector('.rera-slide.is-present .rera-frame-reload')?.click()");
  } else if (id == "share") {
    // This goes to the "rera" window whichever window has the focus. The optional chaining covers
    // a page that has not defined these objects.
    eval_in(app.window("rera"), "window.__rera?.actions?.toggleProjector?.()");
  } else if (id == "fit") {
    eval_in(app.window("share"), "window.__reraShell?.fitToSlide?.()");
  } else if (id == "fill") {
    share_fill_screen(app);
  } else if (id == "size-960") {
    // The numbers repeat those in the item's id and label, so all three change together.
    resize_share_window(app, 960, 540);
  } else if (id == "size-1280") {
    resize_share_window(app, 1280, 720);
  } else if (id == "size-1600") {
    resize_share_window(app, 1600, 900);
  }
}

}  // namespace vr
