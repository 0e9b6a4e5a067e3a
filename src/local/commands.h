#pragma once
// The bodies of the deck-folder and runtime commands.
namespace vr {

class CommandRegistry;

// local_list, local_open, local_create, local_present, local_stop,
// local_logs, local_reveal, local_forget, runtime_status and
// runtime_install_bun.
void register_local_commands(CommandRegistry& registry);

}  // namespace vr
