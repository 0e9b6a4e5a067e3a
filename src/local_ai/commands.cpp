#include "local_ai/commands.h"

#include "commands/dispatcher.h"
#include "local_ai/request.h"
#include "local_ai/requests.h"

namespace vr {

void register_local_ai_commands(CommandRegistry& registry) {
  registry.add_record_reader("Request", make_record_reader<Request>(read_request));
  registry.add("local_ai_start", [](const CommandInput& in) {
    auto outcome = ai_request_table().start(in.args.record<Request>("req"));
    if (auto* refusal = std::get_if<std::string>(&outcome)) return CommandAnswer::rejection(std::move(*refusal));
    return CommandAnswer::value(std::get<AiHead>(outcome).to_json());
  });
  registry.add("local_ai_read",
               [](const CommandInput& in) { return CommandAnswer::bytes(ai_request_table().read(in.args.u64("id"))); });
  registry.add("local_ai_cancel", [](const CommandInput& in) {
    ai_request_table().cancel(in.args.u64("id"));
    return CommandAnswer::null();
  });
}

}  // namespace vr
