#include "local_ai/commands.h"

#include <functional>

#include "commands/dispatcher.h"
#include "local_ai/request.h"
#include "local_ai/requests.h"

namespace vr {

namespace {

using TableRef = std::function<AiRequestTable&()>;

void register_bodies(CommandRegistry& registry, TableRef table) {
  registry.add_record_reader("Request", make_record_reader<Request>(read_request));
  registry.add("local_ai_start", [table](const CommandInput& in) {
    auto outcome = table().start(in.args.record<Request>("req"));
    if (auto* refusal = std::get_if<std::string>(&outcome)) return CommandAnswer::rejection(std::move(*refusal));
    return CommandAnswer::value(std::get<AiHead>(outcome).to_json());
  });
  // A read may wait up to 15 seconds for the model: it waits without a thread.
  // The request's next read takes its turn once the page has taken in what
  // this one answered.
  registry.add_waiting("local_ai_read", [table](const CommandInput& in, CommandReply reply) {
    table().read(in.args.u64("id"), [reply = std::move(reply)](std::string bytes, std::shared_ptr<void> turn) {
      reply(CommandAnswer::bytes(std::move(bytes)).kept_with(std::move(turn)));
    });
  });
  registry.add("local_ai_cancel", [table](const CommandInput& in) {
    table().cancel(in.args.u64("id"));
    return CommandAnswer::null();
  });
}

}  // namespace

// The application's table is made by the first command that needs it, not
// at start-up.
void register_local_ai_commands(CommandRegistry& registry) {
  register_bodies(registry, []() -> AiRequestTable& { return ai_request_table(); });
}

void register_local_ai_commands(CommandRegistry& registry, AiRequestTable& table) {
  register_bodies(registry, [&table]() -> AiRequestTable& { return table; });
}

}  // namespace vr
