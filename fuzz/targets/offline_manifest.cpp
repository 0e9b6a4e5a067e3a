// The `manifest` argument of offline_begin, read from the call's JSON and
// begun in a store of its own (emptied after every download it starts).
#include <filesystem>
#include <nlohmann/json.hpp>

#include "data_folder.h"
#include "input.h"
#include "offline/downloads.h"
#include "offline/index.h"
#include "offline/records.h"
#include "unit/fake_platform.h"

namespace {

struct Setup {
  vr::fuzz::DataFolder data;
  vr::testing::FakeApp app;
  Setup() {
    app.data = data.path();
    vr::rescan_offline_copies(app);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  auto value = nlohmann::json::parse(vr::fuzz::text_of(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  auto manifest = vr::read_manifest(value);
  auto* read = std::get_if<vr::Manifest>(&manifest);
  if (!read) return 0;
  auto begun = vr::offline_begin(setup.app, *read);
  if (std::holds_alternative<nlohmann::ordered_json>(begun))
    std::filesystem::remove_all(setup.data.path() + "/offline");
  return 0;
}
