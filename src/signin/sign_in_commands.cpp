/*
 * Registers the three sign-in commands and fills the deep-link hooks, both as thin lambdas over
 * the process-wide device_sign_in(). Commands and links therefore act on the same pending sign-in,
 * and nothing is kept here.
 */
#include "signin/sign_in_commands.h"

#include "app/links/sign_in_hooks.h"
#include "commands/dispatcher.h"
#include "signin/sign_in.h"

namespace vr {

void register_sign_in_commands(CommandRegistry& registry) {
  registry.add("desktop_sign_in", [](const CommandInput& in) {
    auto outcome = device_sign_in().start_sign_in(in.app);
    // The string alternative is the rejection sentence and becomes a rejection; otherwise the
    // variant holds the JSON answer, so the std::get below cannot throw.
    if (auto* sentence = std::get_if<std::string>(&outcome)) return CommandAnswer::rejection(std::move(*sentence));
    return CommandAnswer::value(std::get<nlohmann::ordered_json>(outcome));
  });
  registry.add("desktop_sign_in_cancel", [](const CommandInput& in) {
    device_sign_in().cancel_sign_in(in.app);
    return CommandAnswer::null();
  });
  registry.add("desktop_sign_in_reopen", [](const CommandInput&) {
    if (auto sentence = device_sign_in().reopen_sign_in()) return CommandAnswer::rejection(std::move(*sentence));
    return CommandAnswer::null();
  });
}

void wire_sign_in_hooks() {
  SignInHooks& hooks = sign_in_hooks();
  hooks.pending_user_code = [] { return device_sign_in().pending_user_code(); };
  hooks.complete_sign_in = [](App& app, const std::string& code) { device_sign_in().complete_sign_in(app, code); };
}

}  // namespace vr
