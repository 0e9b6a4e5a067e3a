#pragma once
// The update commands and the hooks the menus, the tray, the main window and
// the start-up fill from the process-wide updates.
namespace vr {

class CommandRegistry;
struct AppContext;

// update_status, update_check and update_apply; the updater takes its
// endpoint template and key from the context.
void register_update_commands(CommandRegistry& registry, const AppContext& context);

// ready_update_version, update_busy, update_menu_action, start_update_loop
// and the main window's focus check.
void wire_update_hooks();

}  // namespace vr
