/*
 * Gives a test its own temporary folder with an offline store below it and a fake app pointing
 * there. Decks reach the store by two routes: a JSON manifest built from in-memory files goes
 * through begin, put and commit, or a finished copy is written straight to disk. Answers are
 * flattened to strings so that a test can compare them in one line. The order begin, put, commit
 * matters, and the id and version must agree across the three calls.
 */
#pragma once
// An offline store in a fresh temporary data folder, with helpers that save
// decks through the download commands and make hand-made copies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "offline/downloads.h"
#include "offline/index.h"
#include "offline/records.h"
#include "offline/store.h"
#include "tray/tray.h"
#include "util/digest.h"

namespace vr::testing {

namespace fs = std::filesystem;

// Returns nullopt when the file cannot be opened, so a missing file can be told from an empty one,
// which gives "".
inline std::optional<std::string> file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One file of a deck: its path and bytes (and the type listed for it).
struct DeckFile {
  std::string path;
  std::string bytes;
  // The type goes into the manifest alone; the headers of a put do not carry it.
  std::string type = "text/plain";
};

class OfflineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the name has to be a writable string,
    // and the final folder is read back from it.
    std::string pattern = ::testing::TempDir() + "vr-offline-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base = pattern;
    fs::create_directories(base / "data");
    app.data = (base / "data").string();
    store = base / "data" / "offline";
    forget_tray_for_tests();
    // The rescan needs app.data to be set first. offline_index_snapshot takes no app, so scanning
    // this empty folder keeps copies listed by an earlier test out of this one.
    rescan_offline_copies(app);
  }
  void TearDown() override {
    forget_tray_for_tests();  // a rebuild the fake main thread never ran
    std::error_code ignored;
    // Gives the owner full rights on the base folder again, since without them remove_all could
    // not delete what is inside. Errors go to the ignored code, so cleaning up does not fail a
    // test.
    fs::permissions(base, fs::perms::owner_all, ignored);
    fs::remove_all(base, ignored);
  }

  static nlohmann::json manifest_json(const std::string& id, uint32_t version, const std::vector<DeckFile>& files,
                                      const std::string& handle = "ana", const std::string& slug = "talk") {
    nlohmann::json list = nlohmann::json::array();
    // Size and digest are computed from the bytes themselves, so putting the same DeckFile later
    // matches what the manifest promised.
    for (const auto& f : files)
      list.push_back({{"path", f.path}, {"size", f.bytes.size()}, {"sha256", sha256_hex(f.bytes)}, {"type", f.type}});
    return {{"id", id},           {"handle", handle},      {"slug", slug},  {"title", "Talk " + id},
            {"version", version}, {"publishedAt", 1700000000000}, {"files", list}};
  }

  static Manifest manifest_of(const nlohmann::json& value) {
    auto read = read_manifest(value);
    // A manifest that does not read records its reason here; the std::get below then throws, which
    // ends the test.
    if (auto* why = std::get_if<std::string>(&read)) ADD_FAILURE() << *why;
    return std::get<Manifest>(read);
  }

  // The rejection text, or "ok <compact JSON>".
  static std::string outcome(const OfflineAnswer& answer) {
    // The string alternative is a rejection. A JSON value gets the prefix "ok ", so a command that
    // answers null becomes "ok null".
    if (auto* text = std::get_if<std::string>(&answer)) return *text;
    return "ok " + std::get<nlohmann::ordered_json>(answer).dump();
  }

  std::string begin(const std::string& id, uint32_t version, const std::vector<DeckFile>& files,
                    const std::string& handle = "ana", const std::string& slug = "talk") {
    return outcome(offline_begin(app, manifest_of(manifest_json(id, version, files, handle, slug))));
  }

  static std::map<std::string, std::string> put_headers(const std::string& id, uint32_t version, const DeckFile& f) {
    return {{"x-deck", id}, {"x-version", std::to_string(version)}, {"x-path", f.path}, {"x-sha256", sha256_hex(f.bytes)}};
  }

  std::string put(const std::string& id, uint32_t version, const DeckFile& f) {
    return outcome(offline_put(app, put_headers(id, version, f), f.bytes));
  }

  std::string commit(const std::string& id, uint32_t version) { return outcome(offline_commit(app, id, version)); }

  // Begins, sends every file and commits; the commit's outcome.
  std::string save(const std::string& id, uint32_t version, const std::vector<DeckFile>& files,
                   const std::string& handle = "ana", const std::string& slug = "talk") {
    std::string began = begin(id, version, files, handle, slug);
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // prefix test. The failing step is named in the result, so a failed save shows where it
    // stopped.
    if (began.rfind("ok ", 0) != 0) return "begin: " + began;
    for (const auto& f : files) {
      std::string sent = put(id, version, f);
      if (sent != "ok null") return "put " + f.path + ": " + sent;
    }
    return commit(id, version);
  }

  // A committed copy written by hand: meta.json and the files folder.
  void hand_made_copy(const std::string& folder, const std::string& id, uint32_t version, uint64_t bytes,
                      uint64_t saved_at, const std::string& handle, const std::string& slug) {
    // Only the files are written and the index is not told, so a test that wants the copy listed
    // has to rescan. The bytes argument is stored as given and need not match the 8 bytes of the
    // page; version 3 puts the page in v3/files/index.html.
    Meta meta;
    meta.id = id;
    meta.handle = handle;
    meta.slug = slug;
    meta.title = slug;
    meta.version = version;
    meta.bytes = bytes;
    meta.savedAt = saved_at;
    meta.files["index.html"] = FileEntry{sha256_hex("<p>x</p>"), 8, "text/html"};
    write_text(store / folder / "meta.json", meta_file_text(meta));
    write_text(store / folder / ("v" + std::to_string(version)) / "files" / "index.html", "<p>x</p>");
  }

  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& copy : offline_index_snapshot()) ids.push_back(copy->meta.id);
    return ids;
  }

  // Every path below the temporary folder, relative to it, sorted.
  std::vector<std::string> tree() {
    std::vector<std::string> paths;
    // The iterator does not enter linked folders by default, so a link shows up as one path
    // without its target's contents. Directory order is unspecified, hence the sort.
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it)
      paths.push_back(fs::relative(it->path(), base).string());
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  FakeApp app;
  fs::path base, store;
};

}  // namespace vr::testing
