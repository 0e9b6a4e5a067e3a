#pragma once
// The local AI proxy's commands: local_ai_start, local_ai_read and
// local_ai_cancel, over the application's request table.
namespace vr {

class AiRequestTable;
class CommandRegistry;

// Adds the reader of `Request` and the three bodies, which use `table`
// (the application's own when not given).
void register_local_ai_commands(CommandRegistry& registry);
void register_local_ai_commands(CommandRegistry& registry, AiRequestTable& table);

}  // namespace vr
