/*
 * Binds the local deck and runtime command names to the functions that do the work. Handlers take
 * their named arguments from the input, call into the module and turn the result into an answer.
 * Work that can be refused comes back as a variant or an optional holding a sentence, which
 * becomes a rejection; other results become a value or null. The handlers capture nothing, so
 * whatever lasts between two commands lies in the App or behind the functions called.
 */
#include "local/commands.h"

#include "commands/dispatcher.h"
#include "local/bun_install.h"
#include "local/create_open.h"
#include "local/present.h"
#include "local/runtime_detect.h"
#include "local/runtimes.h"
#include "local/saved_folders.h"
#include "local/tools.h"

namespace vr {

void register_local_commands(CommandRegistry& registry) {
  // Runs on the ordered worker once there is room for its answer.
  registry.add("local_list", [](const CommandInput& in) {
    return CommandAnswer::compact(folder_list_text(list_folder_views(in.app)));
  });
  registry.add("local_open", [](const CommandInput& in) {
    auto opened = open_rera_folder(in.app);
    if (auto* refusal = std::get_if<std::string>(&opened)) return CommandAnswer::rejection(std::move(*refusal));
    // No refusal can still mean no folder: a closed chooser or a declined trust question answers
    // null, which the caller can tell from a rejection.
    const auto& view = std::get<std::optional<FolderView>>(opened);
    return view ? CommandAnswer::value(folder_view_json(*view)) : CommandAnswer::null();
  });
  registry.add("local_create", [](const CommandInput& in) {
    auto created = create_rera(in.app, in.args.text("name"));
    if (auto* refusal = std::get_if<std::string>(&created)) return CommandAnswer::rejection(std::move(*refusal));
    return CommandAnswer::value(folder_view_json(std::get<FolderView>(created)));
  });
  registry.add("local_present", [](const CommandInput& in) {
    auto presented = start_dev_server(in.app, in.args.text("path"), in.args.text("view"));
    if (auto* refusal = std::get_if<std::string>(&presented)) return CommandAnswer::rejection(std::move(*refusal));
    // Answers just the address; by then start_dev_server has already asked the deck window to open
    // it.
    return CommandAnswer::value(std::get<DeckAddress>(presented).url);
  });
  // Runs on the dispatcher's ordered worker: the stop may take 3 seconds.
  registry.add("local_stop", [](const CommandInput& in) {
    stop_local_rera(in.app, in.args.text("path"));
    return CommandAnswer::null();
  });
  registry.add("local_forget", [](const CommandInput& in) {
    local_forget(in.app, in.args.text("path"));
    return CommandAnswer::null();
  });
  registry.add("local_reveal", [](const CommandInput& in) {
    if (auto refusal = local_reveal(in.app, in.args.text("path"))) return CommandAnswer::rejection(std::move(*refusal));
    return CommandAnswer::null();
  });
  // Runs on the ordered worker: a whole log is up to 2000 long lines.
  registry.add("local_logs", [](const CommandInput& in) {
    return CommandAnswer::value(log_page_json(local_logs(in.args.text("path"), in.args.u64("since"))));
  });
  registry.add("runtime_status", [](const CommandInput& in) {
    return CommandAnswer::value(runtime_status_to_json(current_runtime_status(in.app)));
  });
  registry.add("runtime_install_bun", [](const CommandInput& in) {
    // Address and digest come from the build and not from the command's arguments, so the caller
    // cannot choose what is downloaded.
    auto installed = install_bun(in.app, build_bun_release());
    if (auto* refusal = std::get_if<std::string>(&installed)) return CommandAnswer::rejection(std::move(*refusal));
    return CommandAnswer::value(std::get<nlohmann::ordered_json>(installed));
  });
}

}  // namespace vr
