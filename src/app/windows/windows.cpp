/*
 * Builds the settings of the three windows and ties their closing together. A shared base fills in
 * label, address, shim script and the navigation and page-load callbacks; each builder then sets
 * its own sizes and replaces what differs. The deck and share windows depend on each other: when
 * "rera" is destroyed it closes "share", and when "share" is destroyed it tells the page in
 * "rera". The callbacks keep a plain pointer to the App, so it must outlive the windows.
 */
#include "app/windows/windows.h"

#include "app/hooks.h"
#include "app/windows/navigation.h"
#include "app/state.h"
#include "app/windows/window_services.h"
#include "util/log.h"

namespace vr {
namespace {

std::string shim() {
  const AppHooks& hooks = app_hooks();
  return hooks.shell_shim_script ? hooks.shell_shim_script() : std::string();
}

WindowSpec base_spec(App& app, std::string label, std::string url) {
  WindowSpec spec;
  spec.label = label;
  spec.url = std::move(url);
  spec.title = "Vessa Rera";
  spec.init_script = shim();
  App* handle = &app;
  spec.on_navigation = [](const NavigationRequest& r) { return navigation_allowed(r); };
  // The label is captured by value, since this callback runs long after base_spec has returned.
  spec.on_page_load = [handle, label](PageLoad event, const std::string& u) {
    handle_page_load(*handle, label, u, event);
  };
  return spec;
}

}  // namespace

WindowSpec main_window_spec(App& app) {
  WindowSpec spec = base_spec(app, "main", launcher_url().href());
  spec.width = 1440;
  spec.height = 900;
  spec.min_width = 640;
  spec.min_height = 420;
  App* handle = &app;
  // Replaces the base's navigation_allowed check, which the other two windows keep.
  spec.on_navigation = [handle](const NavigationRequest& r) { return route_main_navigation(*handle, r); };
  spec.on_event = [handle](WindowEvent e) {
    if (e == WindowEvent::Destroyed) main_window_gone();
    if (app_hooks().on_main_window_event) app_hooks().on_main_window_event(*handle, e);
  };
  return spec;
}

void open_rera_window(App& app, const Url& url) {
  // Labels identify windows, so an open deck window is reused: it takes the new address and keeps
  // its size.
  if (auto rera = app.window("rera")) {
    rera->navigate(url.href());
    rera->unminimize();
    rera->show();
    rera->focus();
    return;
  }
  WindowSpec spec = base_spec(app, "rera", url.href());
  spec.width = 1280;
  spec.height = 800;
  spec.min_width = 480;
  spec.min_height = 300;
  App* handle = &app;
  spec.on_event = [handle](WindowEvent e) { on_rera_window_event(*handle, e); };
  auto made = app.create_window(std::move(spec));
  if (auto* failure = std::get_if<std::string>(&made))
    log_err("[deck] could not open the deck window: " + *failure);
}

std::variant<std::shared_ptr<Window>, std::string> open_share_window(App& app, const Url& url) {
  WindowSpec spec = base_spec(app, "share", url.href());
  spec.title = "Vessa Rera \u2014 share window";
  spec.width = kShareWidth;
  spec.height = kShareHeight;
  spec.min_width = 400;
  spec.min_height = 225;
  spec.decorations = false;
  spec.keep_state = false;
  App* handle = &app;
  spec.on_event = [handle](WindowEvent e) { on_share_window_event(*handle, e); };
  // A failure goes back to the caller as text, whereas open_rera_window only logs it.
  return app.create_window(std::move(spec));
}

void on_rera_window_event(App& app, WindowEvent event) {
  if (event != WindowEvent::Destroyed) return;
  if (auto share = app.window("share")) share->close();
  // Forgets the deck's last good address, so a later "rera" window does not inherit it.
  last_good_urls().with([](auto& map) { map.erase("rera"); });
}

void on_share_window_event(App& app, WindowEvent event) {
  if (event != WindowEvent::Destroyed) return;
  if (auto rera = app.window("rera")) rera->eval("window.__reraShell?.setShareOpen(false)");
}

}  // namespace vr
