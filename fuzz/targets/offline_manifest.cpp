// The `manifest` argument of offline_begin, read from the call's JSON and
// begun in a store of its own (emptied after every download it starts).
#include <filesystem>
#include <nlohmann/json.hpp>

#include "data_folder.h"
#include "input.h"
#include "offline/downloads.h"
#include "offline/index.h"
#include "offline/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vr::fuzz::AppInFolder setup;
  static bool scanned = (vr::rescan_offline_copies(setup.app), true);
  (void)scanned;
  auto value = nlohmann::json::parse(vr::fuzz::text_of(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  auto manifest = vr::read_manifest(value);
  auto* read = std::get_if<vr::Manifest>(&manifest);
  if (!read) return 0;
  auto begun = vr::offline_begin(setup.app, *read);
  if (std::holds_alternative<nlohmann::ordered_json>(begun))
    std::filesystem::remove_all(*setup.app.data + "/offline");
  return 0;
}
