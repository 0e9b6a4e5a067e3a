#pragma once
// A deck folder the application already knows and trusts, for the
// end-to-end tests that present one.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/temp_home.h"

namespace vr::testing {

// Copies the deck `fixture` to decks/`name` in `home`, with its packages in
// place (nothing to install), and lists it in the data folder `identifier`'s
// "local.json" as trusted, after the folders listed there before. Returns
// the folder's path as the application names it.
inline std::string trusted_deck_folder(const TempHome& home, const std::filesystem::path& fixture,
                                       const std::string& name, const std::string& identifier) {
  namespace fs = std::filesystem;
  const fs::path deck = home.root / "decks" / name;
  fs::create_directories(deck.parent_path());
  fs::copy(fixture, deck, fs::copy_options::recursive);
  fs::create_directories(deck / "node_modules");
  const std::string path = fs::canonical(deck).string();
  const fs::path data = home.root / "data" / identifier;
  fs::create_directories(data);
  nlohmann::json listed{{"folders", nlohmann::json::array()}};
  if (std::ifstream saved(data / "local.json"); saved) listed = nlohmann::json::parse(saved);
  listed["folders"].push_back({{"path", path}, {"name", name}, {"trusted", true}, {"addedAt", 1}, {"lastUsedAt", 1}});
  std::ofstream(data / "local.json") << listed.dump(2);
  return path;
}

}  // namespace vr::testing
