#include "updates/update_commands.h"

#include "app/hooks.h"
#include "commands/dispatcher.h"
#include "config/context.h"
#include "updates/updates.h"

namespace vr {

void register_update_commands(CommandRegistry& registry, const AppContext& context) {
  auto endpoints = context.update_endpoints();
  set_updater_source(endpoints.empty() ? std::string() : endpoints.front(), context.update_pubkey());
  registry.add("update_status", [](const CommandInput&) {
    return CommandAnswer::value(update_status_json(updates().update_status_snapshot()));
  });
  // A task: it answers once the check has ended, the download included.
  registry.add("update_check", [](const CommandInput& in) {
    return CommandAnswer::value(update_status_json(updates().check_for_update(in.app, false)));
  });
  // The dispatcher's ordered worker, off the main thread: on success the
  // application restarts before the answer could reach the page.
  registry.add("update_apply", [](const CommandInput& in) {
    if (auto refusal = updates().install_update_now(in.app)) return CommandAnswer::rejection(std::move(*refusal));
    return CommandAnswer::null();
  });
}

void wire_update_hooks() {
  AppHooks& hooks = app_hooks();
  hooks.ready_update_version = [] { return updates().ready_update_version(); };
  hooks.update_busy = [] { return updates().update_busy(); };
  hooks.update_menu_action = [](App& app) { updates().update_menu_action(app); };
  hooks.start_update_loop = [](App& app) { updates().start_update_loop(app); };
  hooks.on_main_window_event = [](App& app, WindowEvent event) { updates().on_focus_update_check(app, event); };
}

}  // namespace vr
