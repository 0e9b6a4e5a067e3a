// A saved copy is the old one whole or the new one whole, whatever happens
// to a commit: a record that cannot be written or put in place (a full disk)
// leaves the old copy served as it was and the download committable, and the
// next start finishes or undoes a commit or a removal that was cut short,
// removing what no record names.
#include <gtest/gtest.h>
#include <unistd.h>

#include "offline_fixture.h"
#include "util/io_text.h"

namespace vr {
namespace {

using testing::DeckFile;
using testing::file_text;
using testing::write_text;
namespace fs = std::filesystem;

constexpr const char* kId = "dabcdefghij23";

// Two file lists of one deck: the second drops a file, changes two and adds
// two, so a copy of one served with the other's record shows.
const std::vector<DeckFile> kFirst = {{"index.html", "<p>first</p>", "text/html"},
                                      {"app.js", "first()", "text/javascript"},
                                      {"only-first.css", "a{}", "text/css"}};
const std::vector<DeckFile> kSecond = {{"index.html", "<p>second, longer</p>", "text/html"},
                                       {"app.js", "second()", "text/plain"},
                                       {"only-second.js", "b()", "text/javascript"},
                                       {"deep/er.txt", "er", "text/plain"}};

class OfflineCommitSafety : public testing::OfflineFixture {
 protected:
  void TearDown() override {
    set_store_fault_for_tests(nullptr);
    OfflineFixture::TearDown();
  }

  // The listed copy of the deck as it is served: "none", or its version and
  // "whole" when its files folder holds exactly the files its record lists,
  // each with its digest, or what is wrong.
  std::string served() {
    for (const auto& copy : offline_index_snapshot()) {
      if (copy->meta.id != kId) continue;
      std::string state = "v" + std::to_string(copy->meta.version) + " of " +
                          std::to_string(copy->meta.files.size()) + " files";
      size_t present = 0;
      for (auto it = fs::recursive_directory_iterator(copy->files_dir()); it != fs::recursive_directory_iterator();
           ++it)
        present += it->is_regular_file();
      if (present != copy->meta.files.size()) return state + ", " + std::to_string(present) + " on disk";
      for (const auto& [path, entry] : copy->meta.files) {
        auto bytes = file_text(fs::path(copy->files_dir()) / path);
        if (!bytes || sha256_hex(*bytes) != entry.sha256 || bytes->size() != entry.size)
          return state + ", " + path + " is not the one listed";
      }
      return state + ", whole";
    }
    return "none";
  }

  std::string stage(uint32_t version, const std::vector<DeckFile>& files) {
    std::string began = begin(kId, version, files);
    if (began.rfind("ok ", 0) != 0) return began;
    for (const auto& f : files)
      if (std::string sent = put(kId, version, f); sent != "ok null") return sent;
    return "staged";
  }
};

TEST_F(OfflineCommitSafety, ARecordThatCannotBeWrittenLeavesTheOldCopyWholeAndTheDownloadCommittable) {
  const std::error_code full(ENOSPC, std::generic_category());
  const struct {
    const char* what;
    std::optional<uint32_t> saved;  // the version saved first, with kFirst
    uint32_t version;               // then committed with kSecond
    const char* step;               // the step that fails: "write" or "rename"
    std::string before;             // served before and after the failing commit
  } cases[] = {
      {"a first commit, its record not written", std::nullopt, 4, "write", "none"},
      {"a first commit, its record not put in place", std::nullopt, 4, "rename", "none"},
      {"the same version again, the record not written", 4, 4, "write", "v4 of 3 files, whole"},
      {"the same version again, the record not put in place", 4, 4, "rename", "v4 of 3 files, whole"},
      {"a newer version, the record not put in place", 4, 5, "rename", "v4 of 3 files, whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(outcome(offline_remove(app, kId)), "ok null");
    if (c.saved) {
      ASSERT_EQ(save(kId, *c.saved, kFirst).substr(0, 3), "ok ");
    }
    ASSERT_EQ(served(), c.before);
    ASSERT_EQ(stage(c.version, kSecond), "staged");
    set_store_fault_for_tests([&](std::string_view step, std::string_view name) -> std::optional<std::error_code> {
      if (step == c.step && name == (step == "write" ? "meta.json.tmp" : "meta.json")) return full;
      return std::nullopt;
    });
    EXPECT_EQ(commit(kId, c.version), io_error_text(full));
    set_store_fault_for_tests(nullptr);
    EXPECT_EQ(served(), c.before);
    EXPECT_FALSE(fs::exists(store / kId / "meta.json.tmp"));
    // The store says the same to the next start.
    rescan_offline_copies(app);
    EXPECT_EQ(served(), c.before);
    // The download is still there, whole, and commits.
    for (const auto& f : kSecond)
      EXPECT_EQ(file_text(store / kId / staging_dir_name(c.version) / "files" / f.path), f.bytes) << f.path;
    EXPECT_EQ(commit(kId, c.version).substr(0, 3), "ok ");
    const std::string after = "v" + std::to_string(c.version) + " of 4 files, whole";
    EXPECT_EQ(served(), after);
    rescan_offline_copies(app);
    EXPECT_EQ(served(), after);
  }
}

// The folder states a commit or a removal leaves when the process is killed
// at each of its steps, as the next start finds them.
class OfflineStoreRepair : public OfflineCommitSafety {
 protected:
  fs::path deck() const { return store / kId; }

  static Meta record(uint32_t version, const std::vector<DeckFile>& files, uint64_t saved_at) {
    Meta meta;
    meta.id = kId;
    meta.handle = "ana";
    meta.slug = "talk";
    meta.version = version;
    meta.savedAt = saved_at;
    for (const auto& f : files) {
      meta.files[f.path] = FileEntry{sha256_hex(f.bytes), f.bytes.size(), f.type};
      meta.bytes += f.bytes.size();
    }
    return meta;
  }
  // A version folder as a download leaves it: its record and its files.
  void version_folder(const std::string& name, uint32_t version, const std::vector<DeckFile>& files) {
    write_text(deck() / name / "manifest.json", meta_file_text(record(version, files, 0)));
    for (const auto& f : files) write_text(deck() / name / "files" / f.path, f.bytes);
  }
  void meta(const std::string& name, uint32_t version, const std::vector<DeckFile>& files) {
    write_text(deck() / name, meta_file_text(record(version, files, 1700000000000)));
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    if (fs::is_directory(fs::symlink_status(deck())))
      for (const auto& e : fs::directory_iterator(deck())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(OfflineStoreRepair, TheStartPutsEachDeckFolderRight) {
  const fs::path outside = base / "outside";
  const struct {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> left;
    std::string served;
  } cases[] = {
      {"a removal cut short: its record gone, files going",
       [&] {
         version_folder("v3", 3, kFirst);
         fs::remove(deck() / "v3" / "files" / "app.js");
         version_folder("v5.partial", 5, kSecond);
       },
       {"v5.partial"}, "none"},
      {"a commit cut short after its record: the replaced copy and other folders",
       [&] {
         meta("meta.json", 2, kFirst);
         version_folder("v2", 2, kFirst);
         version_folder("v1", 1, kSecond);
         version_folder("v2.partial", 2, kSecond);
         version_folder("v9.partial", 9, kSecond);
       },
       {"meta.json", "v2", "v2.partial", "v9.partial"}, "v2 of 3 files, whole"},
      {"the same version again, cut short after its files moved",
       [&] {
         meta("meta.json", 4, kFirst);
         meta("meta.json.tmp", 4, kSecond);
         version_folder("v4", 4, kSecond);
         version_folder("v4.partial", 4, kFirst);
       },
       {"meta.json", "v4", "v4.partial"}, "v4 of 4 files, whole"},
      {"the same version again, cut short before its files moved",
       [&] {
         meta("meta.json", 4, kFirst);
         meta("meta.json.tmp", 4, kSecond);
         version_folder("v4", 4, kFirst);
         version_folder("v4.partial", 4, kSecond);
       },
       {"meta.json", "v4", "v4.partial"}, "v4 of 3 files, whole"},
      {"a first commit cut short after its files moved",
       [&] {
         meta("meta.json.tmp", 1, kSecond);
         version_folder("v1", 1, kSecond);
       },
       {"meta.json", "v1"}, "v1 of 4 files, whole"},
      {"a first commit cut short before its files moved",
       [&] {
         meta("meta.json.tmp", 1, kSecond);
         version_folder("v1.partial", 1, kSecond);
       },
       {"v1.partial"}, "none"},
      {"a new record half written",
       [&] {
         meta("meta.json", 2, kFirst);
         write_text(deck() / "meta.json.tmp", "{\n  \"id\": \"dab");
         version_folder("v2", 2, kFirst);
       },
       {"meta.json", "v2"}, "v2 of 3 files, whole"},
      {"a copy set aside where folders cannot be swapped",
       [&] {
         meta("meta.json", 2, kFirst);
         meta("meta.json.tmp", 2, kSecond);
         version_folder("v2.replaced", 2, kFirst);
         version_folder("v2.partial", 2, kSecond);
       },
       {"meta.json", "v2", "v2.partial"}, "v2 of 3 files, whole"},
      {"a record that cannot be read: nothing is removed",
       [&] {
         write_text(deck() / "meta.json", "{ broken");
         version_folder("v1", 1, kFirst);
         version_folder("v2", 2, kFirst);
       },
       {"meta.json", "v1", "v2"}, "none"},
      {"links and plain files stay, and nothing is removed through them",
       [&] {
         version_folder("v1", 1, kFirst);
         write_text(outside / "v2" / "keep.txt", "keep");
         fs::create_directory_symlink(outside / "v2", deck() / "v2");
         write_text(deck() / "v3", "a plain file");
       },
       {"v2", "v3"}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(deck());
    fs::remove_all(outside);
    fs::create_directories(deck());
    c.make();
    rescan_offline_copies(app);
    EXPECT_EQ(entries(), c.left);
    EXPECT_EQ(served(), c.served);
    EXPECT_FALSE(fs::exists(deck() / "meta.json.tmp"));
  }
  EXPECT_EQ(file_text(outside / "v2" / "keep.txt"), "keep");

  // A deck folder that is a link is left as it is.
  fs::remove_all(deck());
  write_text(outside / "deck" / "v1" / "files" / "index.html", "keep");
  fs::create_directory_symlink(outside / "deck", deck());
  rescan_offline_copies(app);
  EXPECT_EQ(file_text(outside / "deck" / "v1" / "files" / "index.html"), "keep");
}

}  // namespace
}  // namespace vr
