#pragma once
// The offline commands' bodies in the dispatcher's registry.
namespace vr {

class CommandRegistry;

// offline_list, offline_begin (with the reader of `Manifest`), offline_put,
// offline_commit, offline_remove and offline_present.
void register_offline_commands(CommandRegistry& registry);

}  // namespace vr
