#pragma once
// The sign-in's commands and the deep-link hooks it fills.
namespace vr {

class CommandRegistry;

// desktop_sign_in, desktop_sign_in_cancel and desktop_sign_in_reopen, over
// the process-wide sign-in.
void register_sign_in_commands(CommandRegistry& registry);

// Lets "vessa-rera://auth" links read the pending user code and complete it.
void wire_sign_in_hooks();

}  // namespace vr
