// The JSON body of a command call, read as the command channel reads it and
// then as the arguments of each of the 28 commands, with the application's
// readers of records (Patch, Request, Manifest).
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/call_json.h"
#include "commands/dispatcher.h"
#include "input.h"
#include "local/commands.h"
#include "local_ai/commands.h"
#include "offline/commands.h"
#include "signin/sign_in_commands.h"

namespace {

const vr::CommandRegistry& registry() {
  static const vr::CommandRegistry* made = [] {
    auto* r = new vr::CommandRegistry;
    vr::register_core_commands(*r);
    vr::register_sign_in_commands(*r);
    vr::register_local_commands(*r);
    vr::register_local_ai_commands(*r);
    vr::register_offline_commands(*r);
    return r;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vr::RepeatedKeys repeated;
  auto value = vr::read_call_json(vr::fuzz::text_of(data, size), repeated);
  if (value.is_discarded()) return 0;
  if (repeated.keys.size() > vr::kMaxRepeatedKeys) vr::fuzz::fail("more keys given twice noted than the limit");
  size_t bytes = 0;
  for (const vr::RepeatedKey& r : repeated.keys) bytes += r.object.size() + r.key.size();
  if (bytes > vr::kMaxRepeatedKeyBytes) vr::fuzz::fail("more bytes of keys given twice noted than the limit");
  const vr::Payload payload = std::move(value);
  for (const vr::CommandSpec& spec : vr::command_specs())
    vr::read_args(spec.name, spec.arguments(), payload, registry().record_readers(), repeated);
  return 0;
}
