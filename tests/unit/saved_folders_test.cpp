// The saved deck folders: "local.json" read in both forms and written in
// one, the folder views pages get, the tray's five, forgetting and
// revealing a folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/hooks.h"
#include "app/windows/rera_url.h"
#include "fake_platform.h"
#include "local/runtimes.h"
#include "local/saved_folders.h"
#include "support/stub_opener.h"  // read_text
#include "support/temp_dir.h"
#include "util/url.h"

namespace vr {
namespace {

using testing::FakeApp;
using testing::TempDir;

// The second folder's last use is the largest unsigned 64-bit number. A reader that went through a
// signed integer or a double would not give it back exactly.
const std::string kTwo =
    R"({"folders":[{"path":"/a","name":"A","trusted":true,"addedAt":1,"lastUsedAt":5},)"
    R"({"path":"/b","name":"B","trusted":false,"addedAt":2,"lastUsedAt":18446744073709551615}]})";
// The same two folders as records, filled by position in the order path, name, trusted, added,
// last used. The array form of the file uses this order too.
const std::vector<Folder> kTwoFolders = {{"/a", "A", true, 1, 5}, {"/b", "B", false, 2, 18446744073709551615u}};

// Reading is all or nothing: one bad record, one repeated known member or one stray byte after the
// value makes the whole text unreadable, and the good records are not rescued.
TEST(SavedFolders, ReadingForms) {
  struct Case {
    std::string text;
    // Empty means the text could not be read, which is kept apart from a list that was read and
    // holds no folders.
    std::optional<std::vector<Folder>> folders;
  };
  const std::vector<Folder> a = {{"/a", "A", true, 1, 5}};
  const std::string a_obj = R"({"path":"/a","name":"A","trusted":true,"addedAt":1,"lastUsedAt":5})";
  // In the array form the outer array stands for the object and must hold exactly one item, the
  // list, so "[]" and "[[],[]]" fail. The two forms may be mixed at each level. Times must be
  // written as unsigned integers: 1.0 and 1e3 are refused although they are whole, and so is
  // 18446744073709551616, one past the range. Around the value only space, tab, newline and
  // carriage return are allowed, so a form feed, a byte order mark or a comment fails.
  const Case cases[] = {
      {kTwo, kTwoFolders},
      {R"([[["/a","A",true,1,5],["/b","B",false,2,18446744073709551615]]])", kTwoFolders},
      {R"({"folders":[["/a","A",true,1,5]]})", a},
      {R"([[)" + a_obj + "]]", a},
      {R"({"folders":[]})", std::vector<Folder>{}},
      {std::string(" \t\r\n") + R"({"folders":[]})" + " \n\t\r", std::vector<Folder>{}},
      // Members the records do not know are ignored, repeated or not.
      {R"({"x":1,"x":2,"folders":[{"path":"/a","name":"A","trusted":true,"addedAt":1,"lastUsedAt":5,"y":[1],"y":0}]})",
       a},
      {R"({"other":[{"path":"/z","path":"/y"}],"folders":[)" + a_obj + "]}", a},
      {R"({"folders":[{"extra":{"path":1,"path":2},"path":"/a","name":"A","trusted":true,"addedAt":1,"lastUsedAt":5}]})",
       a},
      // Everything else reads as nothing.
      {R"({"folders":[],"folders":[]})", std::nullopt},
      {R"({"folders":[{"path":"/a","path":"/a","name":"A","trusted":true,"addedAt":1,"lastUsedAt":5}]})", std::nullopt},
      {R"({"folders":[{"path":"/a","name":"A","trusted":true,"addedAt":1,"lastUsedAt":5,"lastUsedAt":5}]})",
       std::nullopt},
      {R"({"folders":[{"path":"/a","name":"A","trusted":true,"addedAt":1}]})", std::nullopt},
      {R"({"folders":[{"path":"/a","name":"A","trusted":true,"addedAt":-1,"lastUsedAt":5}]})", std::nullopt},
      {R"({"folders":[{"path":"/a","name":"A","trusted":true,"addedAt":1.5,"lastUsedAt":5}]})", std::nullopt},
      {R"({"folders":[{"path":"/a","name":"A","trusted":true,"addedAt":1.0,"lastUsedAt":5}]})", std::nullopt},
      {R"({"folders":[{"path":"/a","name":"A","trusted":true,"addedAt":1e3,"lastUsedAt":5}]})", std::nullopt},
      {R"({"folders":[{"path":"/a","name":"A","trusted":true,"addedAt":1,"lastUsedAt":18446744073709551616}]})",
       std::nullopt},
      {R"({"folders":[{"path":"/a","name":"A","trusted":"yes","addedAt":1,"lastUsedAt":5}]})", std::nullopt},
      {R"({"folders":[{"path":7,"name":"A","trusted":true,"addedAt":1,"lastUsedAt":5}]})", std::nullopt},
      {R"({"folders":[{"path":"/a","name":null,"trusted":true,"addedAt":1,"lastUsedAt":5}]})", std::nullopt},
      {R"({"folders":[["/a","A",true,1]]})", std::nullopt},
      {R"({"folders":[["/a","A",true,1,5,6]]})", std::nullopt},
      {R"({"folders":[5]})", std::nullopt},
      {R"({"folders":null})", std::nullopt},
      {R"({"folders":{}})", std::nullopt},
      {R"({"other":[]})", std::nullopt},
      {R"([])", std::nullopt},
      {R"([[],[]])", std::nullopt},
      {R"("folders")", std::nullopt},
      {R"({"folders":[]} x)", std::nullopt},
      {R"({"folders":[]}{})", std::nullopt},
      {"\xEF\xBB\xBF" R"({"folders":[]})", std::nullopt},
      {R"({"folders":[]} // note)", std::nullopt},
      {R"({"folders":[]})" "\f", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  // The text itself labels a failure, as the rows have no names.
  for (const Case& c : cases) EXPECT_EQ(parse_saved_folders(c.text), c.folders) << c.text;
}

// The exact bytes matter here: two spaces of indent, members in a fixed order and no newline at
// the end. Quotes and tabs are escaped, while letters outside ASCII are written as they are.
TEST(SavedFolders, WrittenForm) {
  // The second record holds both ends of the range for times, 0 and the largest 64-bit number.
  const std::vector<Folder> folders = {{"/home/ada/talk \"one\"", "Tälk\t1", true, 1700000000000, 1700000000001},
                                       {"/b", "B", false, 0, 18446744073709551615u}};
  EXPECT_EQ(saved_folders_text(folders),
            "{\n"
            "  \"folders\": [\n"
            "    {\n"
            "      \"path\": \"/home/ada/talk \\\"one\\\"\",\n"
            "      \"name\": \"Tälk\\t1\",\n"
            "      \"trusted\": true,\n"
            "      \"addedAt\": 1700000000000,\n"
            "      \"lastUsedAt\": 1700000000001\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"/b\",\n"
            "      \"name\": \"B\",\n"
            "      \"trusted\": false,\n"
            "      \"addedAt\": 0,\n"
            "      \"lastUsedAt\": 18446744073709551615\n"
            "    }\n"
            "  ]\n"
            "}");
  // An empty list stays on one line, as "[]", and is not left out, since a file without "folders"
  // would not read back.
  EXPECT_EQ(saved_folders_text({}), "{\n  \"folders\": []\n}");
  // What is written must read back as the same records, or a save followed by a load would change
  // the list.
  EXPECT_EQ(parse_saved_folders(saved_folders_text(folders)), folders);
}

// A name is kept to 1,024 bytes, cut where a character ends, whether it
// comes from the file (in either form) or is saved; a path is kept whole,
// as it names the folder.
TEST(SavedFolders, NamesAreKeptToTheirBoundWhenReadAndWhenSaved) {
  // The euro sign takes three bytes in UTF-8 and the smiley four, so the bound can fall inside
  // either of them.
  const std::string euro = "\u20ac", smile = "\U0001F600";
  // Repeats a piece of several bytes, which the string constructor can do only for a single char.
  auto times = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The bound counts bytes, but a character that would cross it is dropped whole. Of 400 euro
  // signs 341 stay, 1,023 bytes, since the next would end at 1,026. After 1,023 letters a two-byte
  // é does not fit, so the name ends one byte short of the bound. Of 300 smileys 256 stay, which
  // is exactly 1,024 bytes.
  struct Case {
    std::string name, kept;
  } cases[] = {
      {"Talk", "Talk"},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), std::string(1024, 'a')},
      {std::string(1023, 'a') + "\u00e9", std::string(1023, 'a')},
      {times(euro, 400), times(euro, 341)},
      {std::string(1022, 'a') + smile, std::string(1022, 'a')},
      {times(smile, 300), times(smile, 256)},
      {std::string(2'000'000, 'n'), std::string(1024, 'n')},
  };
  // At 5,007 bytes the path is far beyond the bound for names, so a cut applied to it by mistake
  // would show.
  const std::string path = "/decks/" + std::string(5000, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40) + " (" + std::to_string(c.name.size()) + " bytes)");
    // What was read, in short.
    auto read_as = [&](const std::optional<std::vector<Folder>>& folders) -> std::string {
      // The summary gives lengths and marks a wrong value with "(another)", so a failure does not
      // print a name of two million bytes.
      if (!folders || folders->size() != 1) return "not one folder";
      const Folder& f = folders->front();
      return "path of " + std::to_string(f.path.size()) + " bytes" + (f.path == path ? "" : " (another)") +
             ", name of " + std::to_string(f.name.size()) + " bytes" + (f.name == c.kept ? "" : " (another)");
    };
    // The expected summary comes from the same function, fed with a record that holds the name
    // already cut.
    const std::string kept = read_as(std::vector<Folder>{{path, c.kept, true, 1, 2}});
    // Dumping the name as JSON gives it its quotes and escapes, so it can be pasted into either
    // form below.
    const nlohmann::json name = c.name;
    EXPECT_EQ(read_as(parse_saved_folders(R"({"folders":[{"path":")" + path + R"(","name":)" + name.dump() +
                                          R"(,"trusted":true,"addedAt":1,"lastUsedAt":2}]})")),
              kept);
    EXPECT_EQ(read_as(parse_saved_folders(R"([[[")" + path + R"(",)" + name.dump() + R"(,true,1,2]]])")), kept);
    // Saving the long name must give the same bytes as saving the cut one. The comparison sits
    // inside EXPECT_TRUE so that a failure prints the size and not both texts.
    const std::string written = saved_folders_text({{path, c.name, true, 1, 2}});
    EXPECT_TRUE(written == saved_folders_text({{path, c.kept, true, 1, 2}})) << "written: " << written.size()
                                                                             << " bytes";
    EXPECT_EQ(read_as(parse_saved_folders(written)), kept);
  }
}

// local_list's answer: the views' compact JSON array, unchanged while it
// stays within its bytes; past them, a view that would not fit is left out
// and the rest keep their order.
TEST(SavedFolders, TheListAnswerStaysWithinItsBytes) {
  // The name's length sets how many bytes a view takes in the answer; apart from the path the
  // other members are the same in each view.
  auto view = [](const std::string& path, size_t name_bytes) {
    return FolderView{Folder{path, std::string(name_bytes, 'n'), true, 1, 2}, "idle", std::nullopt, std::nullopt,
                      true};
  };
  const std::vector<FolderView> views = {view("/a", 10), view("/b", 300), view("/c", 10), view("/d", 100)};
  // Builds the unbounded answer to compare with. The ordered JSON type keeps members in the order
  // they were added, where the plain one would sort them by name.
  auto whole = [](const std::vector<FolderView>& some) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const FolderView& v : some) list.push_back(folder_view_json(v));
    return list.dump();
  };
  auto paths = [](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& v : nlohmann::json::parse(text)) out.push_back(v["path"]);
    return out;
  };
  // Without a second argument the default bound applies, and these few views are well within it.
  EXPECT_EQ(folder_list_text(views), whole(views));
  EXPECT_EQ(folder_list_text({}), "[]");
  // The size of the full answer, brackets and commas included, is the exact edge for the next two
  // checks.
  const size_t all = whole(views).size();
  // The bound is inclusive: an answer of exactly that many bytes is left whole.
  EXPECT_EQ(folder_list_text(views, all), whole(views));
  // One byte less and the last view no longer fits, while the three before it do.
  const std::string cut = folder_list_text(views, all - 1);
  EXPECT_EQ(cut, whole({views[0], views[1], views[2]}));
  // Room for all but the long one.
  const std::string without_b = folder_list_text(views, whole({views[0], views[2], views[3]}).size());
  // The bound is what "/a", "/c" and "/d" need together. With its name of 300 bytes "/b" does not
  // fit after "/a", but it is passed over and does not end the list, so the two later views still
  // get in.
  EXPECT_EQ(paths(without_b), (std::vector<std::string>{"/a", "/c", "/d"}));
  // Two bytes are just enough for the brackets, so the answer is still valid JSON.
  EXPECT_EQ(folder_list_text(views, 2), "[]");
}

// Each test gets its own data folder and app, but the registry of folder states and the app hooks
// are shared by the whole process. Both have to be put back here, or one test's folders and
// callbacks would reach the next.
struct FoldersFixture : ::testing::Test {
  void SetUp() override { app.data = dir.path(); }
  void TearDown() override {
    // The registry is reached only through a callback that is handed the map. Erasing a key that
    // is no longer there does nothing, so tests may remove entries themselves.
    for (const auto& key : keys) rera_runtimes().with([&](ReraRuntimes& map) { map.erase(key); });
    // A hook set by a test may refer to that test's local variables, which are gone by now, so it
    // must not stay in place.
    app_hooks() = AppHooks{};
  }
  std::string local_json() const { return testing::read_text(dir / "local.json"); }
  void write_local_json(const std::string& text) const { dir.file("local.json", text); }
  // A key whose registry entry goes when the test ends.
  std::string key(const std::string& path) {
    // Returning the path lets a test note it for cleanup in the same expression that uses it.
    keys.push_back(path);
    return path;
  }
  bool has_entry(const std::string& k) {
    // Counting does not insert, whereas indexing the map would create the entry being asked about.
    return rera_runtimes().with([&](ReraRuntimes& map) { return map.count(k) > 0; });
  }

  // Declared before the app, so the app is destroyed first and the folder it points at last.
  TempDir dir{"vr-folders"};
  FakeApp app;
  std::vector<std::string> keys;
};

TEST_F(FoldersFixture, LoadingRememberingAndSaving) {
  // No file has been written yet, and that reads as an empty list.
  EXPECT_TRUE(load_saved_folders(app).empty());
  // A newly remembered folder is trusted, and the given time becomes both its added and its
  // last-used time.
  remember_folder(app, "/decks/one", "one", 42);
  EXPECT_EQ(load_saved_folders(app), (std::vector<Folder>{{"/decks/one", "one", true, 42, 42}}));
  // A save writes a temporary file and renames it into place, so none may be left after a
  // successful one.
  EXPECT_FALSE(std::filesystem::exists(dir / "local.json.tmp"));

  // The array form reads the same; the next save writes the object form.
  write_local_json(R"([[["/decks/one","one",false,1,2],["/decks/two","two",false,3,4],["/decks/one","again",true,5,6]]])");
  // The list holds this path twice. Both entries are removed and a single new one goes to the end,
  // with the new name, trusted, and with 50 for both times, so the earlier added time is not
  // carried over.
  remember_folder(app, "/decks/one", "uno", 50);
  EXPECT_EQ(local_json(), saved_folders_text({{"/decks/two", "two", false, 3, 4}, {"/decks/one", "uno", true, 50, 50}}));

  // A broken file is an empty list, and a change replaces it.
  write_local_json(R"({"folders":[{"path":"/x"}]})");
  // The one record has a path and nothing else, which makes the whole file unreadable.
  EXPECT_TRUE(load_saved_folders(app).empty());
  remember_folder(app, "/decks/three", "three", 7);
  EXPECT_EQ(load_saved_folders(app), (std::vector<Folder>{{"/decks/three", "three", true, 7, 7}}));

  // A folder in the file's place: the failure is logged, nothing else.
  std::filesystem::remove(dir / "local.json");
  // The inner folder makes "local.json" a folder that is not empty, so the save cannot put a file
  // in its place.
  dir.dir("local.json/inside");
  ::testing::internal::CaptureStderr();
  remember_folder(app, "/decks/four", "four", 8);
  // The message is compared whole, with the system's text and number for the error; 21 is EISDIR.
  // The call itself returns normally, so a failed save does not stop its caller.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[deck] could not save the folder list: Is a directory (os error 21)\n");
  EXPECT_TRUE(load_saved_folders(app).empty());
}

TEST_F(FoldersFixture, ATemporaryLeftByAKilledSaveGoesAtTheFirstReadOnly) {
  // Saving does not count as the first read: the load below still clears the temporary file
  // planted in between.
  save_saved_folders(app, {{"/decks/one", "one", true, 1, 2}});
  dir.file("local.json.tmp", R"({"folders":[{"path":"/decks/tw)");  // cut short before its rename
  // The list comes from "local.json" alone. The half-written file names another folder, and
  // nothing of it is used.
  EXPECT_EQ(load_saved_folders(app), (std::vector<Folder>{{"/decks/one", "one", true, 1, 2}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "local.json.tmp"));
  // Later reads leave the temporary file of a save of ours alone.
  dir.file("local.json.tmp", "{");
  // Removing the file at each read could take it away from a save that has not yet renamed it, so
  // only the first read does so.
  load_saved_folders(app);
  EXPECT_TRUE(std::filesystem::exists(dir / "local.json.tmp"));
}

// Saved records supply the path, name, trust and times, the registry supplies the phase, address
// and message, and the disk decides whether a folder is missing.
TEST_F(FoldersFixture, ViewsJoinTheListWithTheLiveState) {
  const std::string here = dir.dir("decks/here");
  // A file, a dangling link and a link to a folder test what counts as present: the path has to
  // lead to a folder, through a link if need be. Only the last of the three does.
  dir.file("decks/a-file", "x");
  dir.link("decks/dangling", dir / "nowhere");
  dir.link("decks/linked", here);
  // Three entries share the time 20, at positions 1, 3 and 5, so that the order among equals can
  // be checked.
  const std::vector<Folder> saved = {
      {here, "running", true, 1, 30},
      {key(dir / "decks/a-file"), "a file", true, 1, 20},
      {key(dir / "decks/dangling"), "dangling", false, 1, 50},
      {key(dir / "decks/linked"), "linked", true, 1, 20},
      {key(dir / "decks/gone"), "gone", true, 1, 10},
      {key("/decks/starting"), "starting", true, 1, 20},
      {key("/decks/failed"), "failed", true, 1, 5},
  };
  // The status calls below create an entry for this folder too, so it needs the same cleanup as
  // the others.
  key(here);
  save_saved_folders(app, saved);
  set_rera_status(app, here, FolderPhase::Running);
  set_rera_port(here, 5173);
  // This folder gets a port like the running one, yet its view must show no address: the address
  // appears only in the running phase.
  set_rera_status(app, "/decks/starting", FolderPhase::Starting);
  set_rera_port("/decks/starting", 5174);
  set_rera_status(app, "/decks/failed", FolderPhase::Error, "It broke.");

  std::vector<std::string> lines;
  for (const FolderView& view : list_folder_views(app)) lines.push_back(folder_view_json(view).dump());
  // Builds the full expected line from the saved record. The caller supplies only the part that
  // comes from the live state and the disk.
  auto line = [](const Folder& f, const char* rest) {
    return R"({"path":")" + f.path + R"(","name":")" + f.name + R"(","trusted":)" + (f.trusted ? "true" : "false") +
           R"(,"addedAt":1,"lastUsedAt":)" + std::to_string(f.last_used_at) + "," + rest + "}";
  };
  // Most recently used first; equal times keep the file's order.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       line(saved[2], R"("phase":"idle","url":null,"error":null,"missing":true)"),
                       line(saved[0], R"("phase":"running","url":"http://127.0.0.1:5173/","error":null,"missing":false)"),
                       line(saved[1], R"("phase":"idle","url":null,"error":null,"missing":true)"),
                       line(saved[3], R"("phase":"idle","url":null,"error":null,"missing":false)"),
                       line(saved[5], R"("phase":"starting","url":null,"error":null,"missing":true)"),
                       line(saved[4], R"("phase":"idle","url":null,"error":null,"missing":true)"),
                       line(saved[6], R"("phase":"error","url":null,"error":"It broke.","missing":true)"),
                   }));
  // Listing makes no registry entry.
  EXPECT_FALSE(has_entry(dir / "decks/gone"));

  // The short list uses the same order and stops after five, which leaves out "gone" at 10 and
  // "failed" at 5. A missing folder is not filtered out, as "dangling" shows.
  std::vector<std::string> recent;
  for (const Folder& f : recent_folders(app)) recent.push_back(f.name);
  EXPECT_EQ(recent, (std::vector<std::string>{"dangling", "running", "a file", "linked", "starting"}));

  // A later clean start clears the message.
  set_rera_status(app, "/decks/failed", FolderPhase::Starting);
  // The failed folder has the oldest last use, so it is the last view.
  EXPECT_EQ(folder_view_json(list_folder_views(app).back())["error"], nullptr);
}

// Forgetting first stops the folder and then drops it from the saved list. The three parts cover a
// running folder, one that is not listed, and one whose start is still under way.
TEST_F(FoldersFixture, ForgettingAFolder) {
  auto main = app.open_window("main");
  // The running folder is listed twice, under two names, and forgetting must remove both because
  // it goes by path.
  std::vector<Folder> saved = {{key("/decks/keep"), "keep", true, 1, 1},
                               {key("/decks/running"), "running", true, 1, 2},
                               {"/decks/running", "twice", true, 1, 3}};
  save_saved_folders(app, saved);
  int rebuilds = 0;
  // The hook counts requests in a local variable by reference; the fixture clears the hook after
  // the test.
  app_hooks().request_tray_rebuild = [&](App&) { ++rebuilds; };

  // A running folder: stopped, its port untrusted, its window closed, its
  // entries and its log gone.
  set_rera_status(app, "/decks/running", FolderPhase::Running);
  // Forgetting is given only the path, so the port recorded here is its link to the trusted
  // address and the window to close.
  set_rera_port("/decks/running", 47999);
  append_rera_log("/decks/running", "ready");
  trust_loopback_port(47999);
  auto rera = app.open_window("rera", "http://127.0.0.1:47999/");
  main->log.clear();
  // Marking the folder as running has already announced a phase and asked for a rebuild. Window
  // log and counter start again here, so that only the effects of forgetting are counted.
  rebuilds = 0;
  local_forget(app, "/decks/running");
  EXPECT_EQ(load_saved_folders(app), (std::vector<Folder>{saved[0]}));
  EXPECT_FALSE(has_entry("/decks/running"));
  EXPECT_FALSE(is_trusted_loopback(*Url::parse("http://127.0.0.1:47999/")));
  EXPECT_EQ(rera->log, std::vector<std::string>{"close"});
  // This must stop the test if the log is empty, as the next line reads its first entry.
  ASSERT_EQ(main->log.size(), 1u);
  EXPECT_NE(main->log[0].find(R"({"path":"/decks/running","phase":"stopped"})"), std::string::npos) << main->log[0];
  EXPECT_EQ(rebuilds, 2);  // the phase change, then the forget

  // A path that is not listed: the stop is announced, the file rewritten
  // as it was, nothing else.
  const std::string before = local_json();
  std::filesystem::remove(dir / "local.json");
  // The same list is written with array records, so the text differs from the saved form. Finding
  // the saved form again afterwards shows that the file was rewritten, not left alone.
  write_local_json(R"({"folders":[["/decks/keep","keep",true,1,1]]})");
  main->log.clear();
  local_forget(app, key("/decks/unknown"));
  EXPECT_EQ(local_json(), before);
  // The single entry is the announcement of the stop.
  EXPECT_EQ(main->log.size(), 1u);
  EXPECT_FALSE(has_entry("/decks/unknown"));

  // During a start the emptied entry lasts until the start lets go.
  auto claimed = claim_start(key("/decks/starting"));
  ASSERT_TRUE(std::holds_alternative<StartClaimed>(claimed));
  // The id ties later calls to this particular start, so that a start whose claim was taken away
  // can be told apart.
  const uint64_t claim = std::get<StartClaimed>(claimed).id;
  append_rera_log("/decks/starting", "old line");
  // The claim is withdrawn and the log emptied, but the entry stays, because the start that made
  // the claim has yet to release it.
  local_forget(app, "/decks/starting");
  EXPECT_FALSE(start_holds("/decks/starting", claim));
  EXPECT_TRUE(local_logs("/decks/starting", 0).lines.empty());
  // The start can no longer publish a phase, so it cannot bring the forgotten folder back to life.
  EXPECT_FALSE(set_claimed_status(app, "/decks/starting", claim, FolderPhase::Starting));
  // The folder stays busy although the claim no longer holds, so a second start cannot overlap the
  // first while that one winds down.
  EXPECT_TRUE(std::holds_alternative<StartBusy>(claim_start("/decks/starting")));
  // Releasing with the old id is what finally removes the entry.
  release_start("/decks/starting", claim);
  EXPECT_FALSE(has_entry("/decks/starting"));
}

}  // namespace
}  // namespace vr
