#include "local/commands.h"

#include "commands/dispatcher.h"
#include "local/runtime_detect.h"
#include "local/runtimes.h"
#include "local/tools.h"

namespace vr {

void register_local_commands(CommandRegistry& registry) {
  registry.add("local_logs", [](const CommandInput& in) {
    return CommandAnswer::value(log_page_json(local_logs(in.args.text("path"), in.args.u64("since"))));
  });
  // Runs on the dispatcher's ordered worker: the stop may take 3 seconds.
  registry.add("local_stop", [](const CommandInput& in) {
    stop_local_rera(in.app, in.args.text("path"));
    return CommandAnswer::null();
  });
  registry.add("runtime_status", [](const CommandInput& in) {
    return CommandAnswer::value(runtime_status_to_json(current_runtime_status(in.app)));
  });
}

}  // namespace vr
