// A deck folder's "package.json", and the same text as the installed
// engine's own (node_modules/@vessa/rera/package.json): read as opening the
// folder checks it and asks whether to trust it, and as presenting it picks
// the dev server's command line.
#include <string>

#include "data_folder.h"
#include "input.h"
#include "local/create_open.h"
#include "local/tool_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vr::fuzz::DataFolder folder;
  static const std::string deck = folder.path() + "/talk";
  static const vr::RuntimeChoice bun{"/usr/bin/bun", {"/usr/bin"}, std::nullopt, vr::RuntimeKind::Bun, false};

  const std::string text(vr::fuzz::text_of(data, size));
  folder.write("talk/package.json", text);
  folder.write("talk/node_modules/@vessa/rera/package.json", text);
  vr::check_rera_folder(deck);
  vr::trust_question(deck);
  vr::dev_command(bun, deck, 5173);
  return 0;
}
