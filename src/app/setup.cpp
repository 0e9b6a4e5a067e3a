#include "app/setup.h"

#include <cstdlib>

#include "app/menus/app_menu.h"
#include "app/links/deep_links.h"
#include "app/links/desktop_entry.h"
#include "app/hooks.h"
#include "app/settings/settings.h"
#include "app/state.h"
#include "app/windows/windows.h"
#include "config/build_settings.h"
#include "net/hosts.h"
#include "tray/tray.h"
#include "util/log.h"

namespace vr {

std::string startup_line(std::string_view version, std::string_view rera_host) {
  return "[deck] Vessa Rera " + std::string(version) + " \u2014 host " + std::string(rera_host);
}

std::optional<std::string> setup_app(App& app, const AppContext& context, const std::vector<std::string>& start_args,
                                     const SetupOptions& options) {
  // 1. The version, once.
  set_version_string(context.package.version.text());
  app.set_default_icon(context.default_icon.data(), 32, 32);

  // 2. The settings file.
  load_settings(app);

  // 3. The offline copies, read off the main thread.
  if (app_hooks().start_offline_scan) app_hooks().start_offline_scan(app);

  // 4. The application menu: a failure ends the start.
  auto bar = app.install_app_menu(build_app_menu(), about_details());
  if (auto* failure = std::get_if<std::string>(&bar)) return *failure;
  auto update_item = std::get<std::shared_ptr<MenuBarHandle>>(bar)->item("update");
  update_menu_item().with([&](auto& slot) { slot = update_item; });
  App* handle = &app;
  app.add_menu_event_handler([handle](const std::string& id) { handle_menu_event(*handle, id); });

  // 5. The tray: without one the start goes on.
  create_tray_icon(app, context, options.tray_libraries);

  // 6. The main window: a failure ends the start.
  auto built = app.create_window(main_window_spec(app));
  if (auto* failure = std::get_if<std::string>(&built)) return *failure;

  // 7. The start-up line.
  log_out(startup_line(version_string(), rera_host_url().href()));

  // 8. The deep-link scheme, registered with the desktop.
  if (options.register_scheme) {
    auto exe = current_executable_path();
    for (const std::string& scheme : context.deep_link_schemes()) {
      if (auto why = register_scheme_handler_for_user(context.config.identifier, scheme, exe.value_or(""))) {
        log_err("[deck] could not register vessa-deck:// (" + *why + ")");
        break;
      }
    }
  }

  // 9, 10. Links handed over later arrive through the second start; the links
  // of our own command line are handled now that the main window exists.
  handle_deep_links(app, deep_links_in_args(start_args));

  // 11. The deck shortcuts.
  if (auto& registrar = shortcut_registrar())
    if (auto failure = registrar(app)) log_err("[deck] " + *failure);

  // 12. The background update loop, unless switched off.
  if (!std::getenv("RERA_NO_UPDATES") && app_hooks().start_update_loop) app_hooks().start_update_loop(app);
  return std::nullopt;
}

}  // namespace vr
