#pragma once
// The bodies of the deck-folder and runtime commands.
namespace vr {

class CommandRegistry;

// local_logs, local_stop and runtime_status.
void register_local_commands(CommandRegistry& registry);

}  // namespace vr
