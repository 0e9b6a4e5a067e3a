#pragma once
// A private home for one start of the application: home, data, configuration
// and cache folders under a fresh temporary folder.
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vr::testing {

struct TempHome {
  explicit TempHome(const std::string& name) {
    const char* tmp = getenv("VR_TEST_TMP");
    std::string base = std::string(tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
    root = mkdtemp(base.data());
    for (const char* d : {"home", "data", "config", "cache"}) std::filesystem::create_directories(root / d);
  }

  // The environment of a start in this home: its folders, no AppImage, and
  // RERA_NO_UPDATES set to `no_updates` (any value turns updates off).
  std::map<std::string, std::optional<std::string>> env(const std::string& no_updates = "1") const {
    return {{"HOME", (root / "home").string()},           {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()}, {"XDG_CACHE_HOME", (root / "cache").string()},
            {"RERA_NO_UPDATES", no_updates},               {"APPIMAGE", std::nullopt}};
  }

  std::filesystem::path root;
};

}  // namespace vr::testing
