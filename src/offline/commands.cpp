/*
 * Binds the offline command names to the functions that do the work and turns each outcome into a
 * value or a rejection.
 */
#include "offline/commands.h"

#include "commands/dispatcher.h"
#include "offline/downloads.h"
#include "offline/index.h"
#include "offline/server.h"

namespace vr {
namespace {

// A string is the sentence of a refusal; JSON is success, including the null that offline_put and
// offline_remove answer with.
CommandAnswer answer(OfflineAnswer outcome) {
  if (auto* sentence = std::get_if<std::string>(&outcome)) return CommandAnswer::rejection(std::move(*sentence));
  return CommandAnswer::value(std::get<nlohmann::ordered_json>(outcome));
}

}  // namespace

void register_offline_commands(CommandRegistry& registry) {
  registry.add_record_reader("Manifest", make_record_reader<Manifest>(read_manifest));
  // Both run off the main thread: the store's start-up scan may still be
  // reading a hundred records.
  registry.add("offline_list", [](const CommandInput&) {
    // The wait stands here because this handler has none elsewhere to rely on; begin, put, commit
    // and remove wait inside their own functions.
    wait_for_offline_scan();
    return CommandAnswer::value(offline_list_view());
  });
  registry.add("offline_begin", [](const CommandInput& in) {
    return answer(offline_begin(in.app, in.args.record<Manifest>("manifest")));
  });
  registry.add("offline_put", [](const CommandInput& in) {
    // The dispatcher hands this command raw bodies only.
    const std::string& body = std::get<RawBody>(in.call.payload).bytes;
    // The body is the file's bare bytes, so deck, version, path and digest come from the x-
    // headers.
    return answer(offline_put(in.app, in.call.headers, body));
  });
  registry.add("offline_commit", [](const CommandInput& in) {
    return answer(offline_commit(in.app, in.args.text("rera"), in.args.u32("version")));
  });
  registry.add("offline_remove", [](const CommandInput& in) { return answer(offline_remove(in.app, in.args.text("rera"))); });
  registry.add("offline_present", [](const CommandInput& in) {
    wait_for_offline_scan();
    auto presented = open_offline_rera(in.app, in.args.text("rera"), in.args.text("view"));
    // `text` holds the reason when `ok` is false, and the command's value otherwise.
    if (!presented.ok) return CommandAnswer::rejection(std::move(presented.text));
    return CommandAnswer::value(presented.text);
  });
}

}  // namespace vr
