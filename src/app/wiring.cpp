/*
 * Fills the hook table and the other replaceable callbacks at startup, so that code such as the
 * window builders can reach the tray, offline, shortcut and sign-in parts without including their
 * headers. Most entries are thin lambdas that forward their arguments; two also reshape the
 * result. Callers such as shim() test a hook before calling it, so one left unset here is skipped
 * without an error.
 */
#include "app/wiring.h"

#include "app/links/autostart.h"
#include "app/hooks.h"
#include "app/settings/recent.h"
#include "app/settings/settings.h"
#include "app/settings/shortcuts.h"
#include "bridge/shim.h"
#include "local/present.h"
#include "offline/index.h"
#include "offline/server.h"
#include "signin/sign_in_commands.h"
#include "tray/tray.h"
#include "updates/update_commands.h"

namespace vr {

void wire_application() {
  AppHooks& hooks = app_hooks();
  hooks.record_recent_visit = [](App& app, const Url& url) { return record_recent_visit(app, url); };
  hooks.request_tray_rebuild = [](App& app) { request_tray_rebuild(app); };
  hooks.shell_shim_script = [] { return shell_shim_script(); };
  hooks.start_offline_scan = [](App& app) { start_offline_scan(app); };
  hooks.offline_index_snapshot = [] {
    std::vector<AppHooks::OfflineCopy> copies;
    // Copies four metadata fields out of each entry, so the receiver holds plain values and needs
    // no offline types.
    for (const auto& copy : offline_index_snapshot())
      copies.push_back({copy->meta.id, copy->meta.slug, copy->meta.title, copy->meta.savedAt});
    return copies;
  };
  hooks.open_offline_rera = [](App& app, const std::string& id, const std::string& view) {
    open_offline_rera(app, id, view);
  };
  // The tray's local decks: a failure comes back as its sentence, never as
  // an exception on the tray's thread.
  hooks.start_dev_server = [](App& app, const std::string& path,
                              const std::string& view) -> std::optional<std::string> {
    try {
      auto started = start_dev_server(app, path, view);
      // Only a string alternative means failure; whatever a successful start returns is dropped,
      // and nullopt reports success.
      if (auto* failure = std::get_if<std::string>(&started)) return std::move(*failure);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string("Something went wrong: ") + e.what();
    }
  };
  shortcut_registrar() = [](App& app) { return register_rera_shortcuts(app); };
  shortcut_validator() = [](const std::string& text) { return validate_shortcut(text); };
  launch_at_login() = user_launch_at_login();
  wire_sign_in_hooks();
  wire_update_hooks();
}

}  // namespace vr
