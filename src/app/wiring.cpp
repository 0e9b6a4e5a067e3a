#include "app/wiring.h"

#include "app/links/autostart.h"
#include "app/hooks.h"
#include "app/settings/recent.h"
#include "app/settings/settings.h"
#include "app/settings/shortcuts.h"
#include "bridge/shim.h"
#include "signin/sign_in_commands.h"
#include "tray/tray.h"

namespace vr {

void wire_application() {
  AppHooks& hooks = app_hooks();
  hooks.record_recent_visit = [](App& app, const Url& url) { return record_recent_visit(app, url); };
  hooks.request_tray_rebuild = [](App& app) { request_tray_rebuild(app); };
  hooks.shell_shim_script = [] { return shell_shim_script(); };
  shortcut_registrar() = [](App& app) { return register_rera_shortcuts(app); };
  shortcut_validator() = [](const std::string& text) { return validate_shortcut(text); };
  launch_at_login() = user_launch_at_login();
  wire_sign_in_hooks();
}

}  // namespace vr
