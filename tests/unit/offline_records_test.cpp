// The offline store's rules: deck ids, safe paths, the records' JSON forms,
// and writing and deleting below the store without following links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/dispatcher.h"
#include "offline_fixture.h"

namespace vr {
namespace {

using nlohmann::json;
using testing::file_text;
using testing::write_text;
namespace fs = std::filesystem;

TEST(OfflineStore, SplitSafePath) {
  // A path of `n` bytes made of valid parts: "aaaa…/aaaa…".
  auto path_of = [](size_t n) {
    // A slash lands at offsets 99, 199 and so on, which makes parts of 99 letters. Offsets 511 and
    // 512 both hold an 'a'.
    std::string path;
    while (path.size() < n) path += path.size() % 100 == 99 ? '/' : 'a';
    return path;
  };
  // A path ending in a slash is refused for that reason alone. These checks make sure that the
  // 513-byte path fails because of its length and that the 512-byte one can pass.
  ASSERT_EQ(path_of(512).back(), 'a');
  ASSERT_EQ(path_of(513).back(), 'a');
  // The cases sit on both sides of each rule: 512 and 513 bytes, COM0 refused but COM and COM10
  // accepted, a control character refused but a no-break space accepted. The name with a NUL is
  // built with an explicit length of 8, because a plain literal would stop at "nul" and test a
  // device name instead.
  const struct {
    std::string path;
    bool safe;
  } cases[] = {
      {"index.html", true},
      {"assets/app.js", true},
      {"a/b/c.d.e", true},
      {path_of(512), true},
      {path_of(513), false},
      {"", false},
      {"/index.html", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/../b", false},
      {"..", false},
      {"a\\b", false},
      {"a:b", false},
      {"x?.js", false},
      {"a*b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"name.", false},
      {"name ", false},
      {"dir./x", false},
      {"tab\there", false},
      {std::string("nul\0byte", 8), false},
      {"del\x7f", false},
      // Device names, whatever their case and extension.
      {"CON", false},
      {"con.txt", false},
      {"nul.tar.gz", false},
      {"COM0", false},
      {"lpt9.html", false},
      {"dir/aux/x", false},
      {"Prn", false},
      {"COM", true},
      {"COM10", true},
      {"conf", true},
      {"aux2", true},
      {"\u00e7on.txt", true},  // only ASCII letters are compared
      {"\u00fc\u00e9\u00e8.js", true},
      // C1 controls are refused, a no-break space is not.
      {"a\u0085b", false},
      {"\u0085", false},
      {"a\u00a0b", true},
      {"\u00a0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size() > 40 ? std::to_string(c.path.size()) + " bytes" : c.path);
    auto safe = split_safe_path(c.path);
    EXPECT_EQ(safe.has_value(), c.safe);
    if (safe) {
      // An accepted path comes back unchanged; nothing is normalised on the way.
      EXPECT_EQ(*safe, c.path);
    }
  }
}

TEST(OfflineStore, DeckIds) {
  // A valid id is 13 characters: a lower-case d, then twelve from a to z and 2 to 7. The refused
  // ones break one rule at a time, such as 12 or 14 characters, a capital, or the digits 0, 1, 8
  // and 9. "d..defghij23x" has the right length, so its dots are what refuses it.
  const struct {
    const char* text;
    bool id;
  } cases[] = {
      {"dabcdefghij23", true}, {"dzzzzzzzzzz77", true}, {"d234567abcdef", true}, {"dabcdefghij2", false},
      {"dabcdefghij234", false}, {"dAbcdefghij23", false}, {"dabcdefghij20", false}, {"dabcdefghij21", false},
      {"dabcdefghij28", false}, {"dabcdefghij29", false}, {"eabcdefghij23", false}, {"Dabcdefghij23", false},
      {"d/bcdefghij23", false}, {"d..defghij23x", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rera_id(c.text), c.id) << c.text;
  testing::FakeApp app;
  app.data = "/data";
  // Alternative 0 holds the folder and alternative 1 the reason. Text that is no id gets no path,
  // so "../etc" cannot lead out of the offline folder.
  EXPECT_EQ(std::get<0>(offline_rera_dir(app, "dabcdefghij23")), "/data/offline/dabcdefghij23");
  EXPECT_EQ(offline_rera_dir(app, "../etc").index(), 1u);
  EXPECT_EQ(std::get<1>(offline_rera_dir(app, "dabc")), "Not a deck id.");
}

// A record chosen to strain the writer: a title with quotes, a newline and a non-ASCII letter,
// numbers at the top of their range, and files added out of order.
Meta sample_meta() {
  Meta meta;
  meta.id = "dabcdefghij23";
  meta.handle = "ana";
  meta.slug = "talk";
  meta.title = "A \"quoted\" t\u00eftle\n";
  // The largest 32-bit value, and below it the largest 64-bit one. Passing the latter through a
  // double or a signed integer would change its digits.
  meta.version = 4294967295u;
  meta.bytes = 18446744073709551615ull;
  meta.savedAt = 1700000000123;
  meta.publishedAt = 1699999999999;
  // Added as b/z.js, a.css, index.html, while the expected texts list a.css first, so the output
  // order cannot come from the order of insertion.
  meta.files["b/z.js"] = FileEntry{std::string(64, 'a'), 7, "text/javascript"};
  meta.files["a.css"] = FileEntry{std::string(64, 'b'), 0, "text/css"};
  meta.files["index.html"] = FileEntry{std::string(64, 'c'), 12, "text/html"};
  return meta;
}

TEST(OfflineRecords, MetaFileLayoutAndRoundTrip) {
  Meta meta = sample_meta();
  const std::string text = meta_file_text(meta);
  // Pins the exact bytes of the file: two spaces of indent, this field order, files sorted by
  // path, non-ASCII text left unescaped and no newline at the end.
  EXPECT_EQ(text, "{\n"
                  "  \"id\": \"dabcdefghij23\",\n"
                  "  \"handle\": \"ana\",\n"
                  "  \"slug\": \"talk\",\n"
                  "  \"title\": \"A \\\"quoted\\\" t\u00eftle\\n\",\n"
                  "  \"version\": 4294967295,\n"
                  "  \"bytes\": 18446744073709551615,\n"
                  "  \"savedAt\": 1700000000123,\n"
                  "  \"publishedAt\": 1699999999999,\n"
                  "  \"files\": {\n"
                  "    \"a.css\": {\n"
                  "      \"sha256\": \"" + std::string(64, 'b') + "\",\n"
                  "      \"size\": 0,\n"
                  "      \"type\": \"text/css\"\n"
                  "    },\n"
                  "    \"b/z.js\": {\n"
                  "      \"sha256\": \"" + std::string(64, 'a') + "\",\n"
                  "      \"size\": 7,\n"
                  "      \"type\": \"text/javascript\"\n"
                  "    },\n"
                  "    \"index.html\": {\n"
                  "      \"sha256\": \"" + std::string(64, 'c') + "\",\n"
                  "      \"size\": 12,\n"
                  "      \"type\": \"text/html\"\n"
                  "    }\n"
                  "  }\n"
                  "}");
  EXPECT_EQ(meta_from_bytes(text), meta);

  // The same record without its optional parts. An absent publishedAt is written as null and an
  // empty file list as {}, and both read back to an equal record.
  Meta bare = meta;
  bare.publishedAt.reset();
  bare.files.clear();
  const std::string bare_text = meta_file_text(bare);
  EXPECT_NE(bare_text.find("  \"publishedAt\": null,\n  \"files\": {}\n}"), std::string::npos) << bare_text;
  EXPECT_EQ(meta_from_bytes(bare_text), bare);

  // The compact form of the file entries keeps the sorted order and the field order of the
  // indented one.
  EXPECT_EQ(file_entries_to_json(meta.files),
            "{\"a.css\":{\"sha256\":\"" + std::string(64, 'b') + "\",\"size\":0,\"type\":\"text/css\"},\"b/z.js\":{"
            "\"sha256\":\"" + std::string(64, 'a') + "\",\"size\":7,\"type\":\"text/javascript\"},\"index.html\":{"
            "\"sha256\":\"" + std::string(64, 'c') + "\",\"size\":12,\"type\":\"text/html\"}}");
  // The view gives the number of files, 3 here, in place of the entries, and puts it before
  // savedAt.
  EXPECT_EQ(meta_view_to_json(meta_view_of(meta)),
            "{\"id\":\"dabcdefghij23\",\"handle\":\"ana\",\"slug\":\"talk\",\"title\":\"A \\\"quoted\\\" "
            "t\u00eftle\\n\",\"version\":4294967295,\"bytes\":18446744073709551615,\"files\":3,\"savedAt\":"
            "1700000000123,\"publishedAt\":1699999999999}");
  // The last 19 characters are exactly the null publishedAt with the closing brace.
  EXPECT_EQ(meta_view_to_json(meta_view_of(bare)).substr(meta_view_to_json(meta_view_of(bare)).size() - 19),
            "\"publishedAt\":null}");
}

// The longest entry of offline_list for a copy saved here: a handle and a
// slug of their longest, a title of 200 characters each written as six
// bytes, the largest numbers. The list of the most copies kept stays within
// the bound its calls wait for room by.
TEST(OfflineRecords, TheListOfTheMostSavedCopiesStaysWithinItsBound) {
  const MetaView longest{"d" + std::string(12, 'a'), std::string(39, 'h'), std::string(64, 's'),
                         std::string(200, '\x01'),  UINT32_MAX,            UINT64_MAX,
                         UINT64_MAX,                 UINT64_MAX,            UINT64_MAX};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (uint64_t i = 0; i < MAX_OFFLINE_DECKS; ++i) list.push_back(meta_view_json(longest));
  const std::string answer = CommandAnswer::value(list).content();
  // Makes sure the worst case was really built: the escaped titles alone take 1200 bytes per
  // entry. Without the escapes the upper bound below would pass too easily.
  EXPECT_GT(answer.size(), MAX_OFFLINE_DECKS * 1200);
  EXPECT_LE(answer.size(), MAX_OFFLINE_LIST_BYTES);
}

TEST(OfflineRecords, ReadingMeta) {
  const std::string files = R"({"index.html":{"sha256":"x","size":1,"type":"t"}})";
  // Puts the given members between bytes and files. They must end with a comma, or be empty, for
  // the text to stay valid JSON.
  auto object = [&](const std::string& members) {
    return "{\"id\":\"dabcdefghij23\",\"handle\":\"h\",\"slug\":\"s\",\"title\":\"t\",\"version\":2,\"bytes\":1," +
           members + "\"files\":" + files + "}";
  };
  // An empty error means the text reads. "trailing" is a marker for text that is not valid JSON as
  // a whole, not the message to expect. A record may also be an array of its nine fields in order;
  // there publishedAt has to be present as null, while an object may leave it out. Unknown members
  // are accepted, yet giving one twice is refused, unless the repetition is inside its value.
  const struct {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {object("\"savedAt\":5,\"publishedAt\":null,"), ""},
      {object("\"savedAt\":5,"), ""},  // publishedAt may be absent
      {object("\"savedAt\":5,\"extra\":[1,{\"a\":2}],"), ""},
      {" \n" + object("\"savedAt\":5,") + "\t\r\n", ""},
      {object(""), "missing field `savedAt`"},
      {object("\"savedAt\":5,\"savedAt\":6,"), "duplicate field `savedAt`"},
      {"{\"id\":\"dabcdefghij23\",\"id\":\"dabcdefghij23\"}", "duplicate field `id`"},
      {object("\"savedAt\":5,\"extra\":{\"k\":1,\"k\":2},"), ""},  // not read
      {object("\"savedAt\":5,\"extra\":1,\"extra\":[],"), "duplicate field `extra`"},
      // Text that is no JSON, or a key given twice, wins over a value that
      // does not fit, wherever it comes.
      {object("\"savedAt\":\"5\",\"savedAt\":6,"), "duplicate field `savedAt`"},
      {object("\"savedAt\":\"5\",") + "x", "trailing"},
      // Otherwise the first field that does not fit is told.
      {R"({"id":"dabcdefghij23","handle":"h","slug":"s","title":"t","version":2,"bytes":1,"savedAt":"5",)"
       R"("files":{"a":["x",1]}})",
       "invalid type: string \"5\", expected u64"},
      {R"({"id":"dabcdefghij23","handle":"h","slug":"s","title":"t","version":2,"bytes":1,"savedAt":5,)"
       R"("files":{"a":{"sha256":"x","size":1,"type":"t","size":2}}})",
       "duplicate field `size`"},
      {object("\"savedAt\":-1,"), "invalid value: integer `-1`, expected u64"},
      {object("\"savedAt\":1.5,"), "invalid type: floating point `1.5`, expected u64"},
      {object("\"savedAt\":\"5\","), "invalid type: string \"5\", expected u64"},
      {object("\"savedAt\":5,\"publishedAt\":true,"), "invalid type: boolean `true`, expected u64"},
      {"[\"dabcdefghij23\",\"h\",\"s\",\"t\",2,1,5,null," + files + "]", ""},
      {"[\"dabcdefghij23\",\"h\",\"s\",\"t\",2,1,5," + files + "]",
       "invalid length 8, expected struct Meta with 9 elements"},
      {"[\"dabcdefghij23\",\"h\",\"s\",\"t\",2,1,5,null," + files + ",1]",
       "invalid length 10, expected struct Meta with 9 elements"},
      {"5", "invalid type: integer `5`, expected struct Meta"},
      {object("\"savedAt\":5,") + "x", "trailing"},
      {object("\"savedAt\":5,") + "{}", "trailing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = meta_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(read.index(), 0u) << (read.index() ? std::get<1>(read) : "");
    } else {
      // Stops the test before std::get<1> would throw on a record that read after all.
      ASSERT_EQ(read.index(), 1u);
      // For broken text the test requires a failure but leaves the wording open.
      if (c.error != "trailing") {
        EXPECT_EQ(std::get<1>(read), c.error);
      }
      // meta_from_bytes gives no reason, just an empty result, and has to refuse the same texts.
      EXPECT_FALSE(meta_from_bytes(c.text));
    }
  }
  // The widths: version is 32 bits, the sizes 64.
  Meta meta = sample_meta();
  json j = json::parse(meta_file_text(meta));
  // 4294967296 is 2 to the power of 32, one more than the field holds. It must be refused, since
  // cutting it to 32 bits would give version 0.
  j["version"] = 4294967296ull;
  EXPECT_EQ(std::get<1>(meta_from_json(j.dump())), "invalid value: integer `4294967296`, expected u32");
  // Back to a version that fits, so that the results below depend on the file entry alone.
  j["version"] = 1;
  // A file entry may also be an array of sha256, size and type in that order. The largest 64-bit
  // size has to survive the reading.
  j["files"]["a.css"] = json::array({std::string(64, 'b'), 18446744073709551615ull, "text/css"});
  auto array_entry = meta_from_bytes(j.dump());
  ASSERT_TRUE(array_entry);
  EXPECT_EQ(array_entry->files["a.css"].size, 18446744073709551615ull);
  // Without the type the array is one element short, and the message gives the length found and
  // the one expected.
  j["files"]["a.css"] = json::array({std::string(64, 'b'), 1});
  EXPECT_EQ(std::get<1>(meta_from_json(j.dump())), "invalid length 2, expected struct FileEntry with 3 elements");
  // As an object, the same gap is reported by the name of the field. A stored entry needs its
  // type, unlike a file in a manifest.
  j["files"]["a.css"] = {{"sha256", "x"}, {"size", 1}};
  EXPECT_EQ(std::get<1>(meta_from_json(j.dump())), "missing field `type`");
}

TEST(OfflineRecords, ReadingTheManifest) {
  // Has no type, and the first case below has neither title nor publishedAt, so together they are
  // the smallest manifest that still reads.
  const json file = {{"path", "index.html"}, {"size", 3}, {"sha256", "x"}};
  // The values are parsed already, so these cases are about shape and range. Absent and null are
  // different things for a title or a type: absent is accepted, null is refused, whereas
  // publishedAt may be null. In array form a manifest needs its seven elements, but a file may
  // drop the type at its end: three or four elements read, two or five do not.
  const struct {
    json value;
    std::string error;  // empty: reads
  } cases[] = {
      {{{"id", "i"}, {"handle", "h"}, {"slug", "s"}, {"version", 1}, {"files", json::array({file})}}, ""},
      {json::array({"i", "h", "s", "t", 1, nullptr, json::array({file})}), ""},
      {json::array({"i", "h", "s", "t", 1, 5, json::array({json::array({"p", 1, "x"}), json::array({"p", 1, "x", "t"})})}),
       ""},
      {json::array({"i", "h", "s", "t", 1, json::array()}), "invalid length 6, expected struct Manifest with 7 elements"},
      {json::array({"i", "h", "s", "t", 1, nullptr, json::array({json::array({"p", 1})})}),
       "invalid length 2, expected struct ManifestFile with 4 elements"},
      {json::array({"i", "h", "s", "t", 1, nullptr, json::array({json::array({"p", 1, "x", "t", 5})})}),
       "invalid length 5, expected struct ManifestFile with 4 elements"},
      {{{"handle", "h"}, {"slug", "s"}, {"version", 1}, {"files", json::array()}}, "missing field `id`"},
      {{{"id", "i"}, {"handle", "h"}, {"slug", "s"}, {"version", 1}}, "missing field `files`"},
      {{{"id", "i"}, {"handle", "h"}, {"slug", "s"}, {"version", -1}, {"files", json::array()}},
       "invalid value: integer `-1`, expected u32"},
      {{{"id", "i"}, {"handle", "h"}, {"slug", "s"}, {"version", 4294967296ull}, {"files", json::array()}},
       "invalid value: integer `4294967296`, expected u32"},
      {{{"id", 5}, {"handle", "h"}, {"slug", "s"}, {"version", 1}, {"files", json::array()}},
       "invalid type: integer `5`, expected a string"},
      {{{"id", "i"}, {"handle", "h"}, {"slug", "s"}, {"title", nullptr}, {"version", 1}, {"files", json::array()}},
       "invalid type: null, expected a string"},
      {{{"id", "i"}, {"handle", "h"}, {"slug", "s"}, {"version", 1}, {"files", json::object()}},
       "invalid type: map, expected a sequence"},
      {{{"id", "i"}, {"handle", "h"}, {"slug", "s"}, {"version", 1}, {"publishedAt", "x"}, {"files", json::array()}},
       "invalid type: string \"x\", expected u64"},
      {{{"id", "i"}, {"handle", "h"}, {"slug", "s"}, {"version", 1},
        {"files", json::array({{{"path", "p"}, {"size", 1}, {"sha256", "x"}, {"type", nullptr}}})}},
       "invalid type: null, expected a string"},
      {{{"id", "i"}, {"handle", "h"}, {"slug", "s"}, {"version", 1}, {"files", json::array({{{"path", "p"}, {"sha256", "x"}}})}},
       "missing field `size`"},
      {"manifest", "invalid type: string \"manifest\", expected struct Manifest"},
      {nullptr, "invalid type: null, expected struct Manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto read = read_manifest(c.value);
    if (c.error.empty()) {
      EXPECT_EQ(read.index(), 0u) << (read.index() ? std::get<1>(read) : "");
    } else {
      ASSERT_EQ(read.index(), 1u);
      EXPECT_EQ(std::get<1>(read), c.error);
    }
  }
  // Relies on the minimal manifest staying first in the table. Its missing title and type become
  // empty strings, and its missing publishedAt stays unset.
  auto read = std::get<Manifest>(read_manifest(cases[0].value));
  EXPECT_EQ(read.title, "");
  EXPECT_FALSE(read.publishedAt);
  EXPECT_EQ(read.files.at(0).type, "");
}

// Both sides get the same two entries in opposite order, which must not matter. After that a
// different type is enough to make them unequal, though digest and size still match.
TEST(OfflineRecords, SameFileEntries) {
  FileEntries a, b;
  a["x.js"] = {"1", 1, "t"};
  a["index.html"] = {"2", 2, "t"};
  b["index.html"] = {"2", 2, "t"};
  b["x.js"] = {"1", 1, "t"};
  EXPECT_TRUE(same_file_entries(a, b));
  b["x.js"].type = "u";
  EXPECT_FALSE(same_file_entries(a, b));
  EXPECT_TRUE(find_index_html(a));
  FileEntries upper;
  upper["Index.html"] = {"2", 2, "t"};
  EXPECT_FALSE(find_index_html(upper));
}

// Writing and deleting below the store never goes through a link.
class OfflineStoreLinks : public testing::OfflineFixture {};

TEST_F(OfflineStoreLinks, WritesAndDeletesStayInsideTheStore) {
  const fs::path outside = base / "outside";
  write_text(outside / "keep.txt", "keep");
  // SetUp creates the data folder but not the store itself, so the root is opened with the flag
  // set.
  auto root_opened = open_store_root(store.string(), true);
  ASSERT_EQ(root_opened.index(), 0u);
  // A reference into root_opened, which therefore has to stay alive for the rest of the test.
  // Later calls start from this handle and give names relative to it.
  const DirHandle& root = std::get<DirHandle>(root_opened);

  // A folder that is a link to a folder outside.
  fs::create_directories(store / "dabcdefghij23" / "files");
  // files/assets now leads to the outside folder; a write to assets/x.js that followed it would
  // land there.
  fs::create_directory_symlink(outside, store / "dabcdefghij23" / "files" / "assets");
  auto files = open_dir_below(root, "dabcdefghij23/files", false);
  ASSERT_EQ(files.index(), 0u);
  // The write functions return a value when they fail and nothing when they succeed. EXPECT_TRUE
  // therefore asks for a refusal, and EXPECT_FALSE further down for success.
  auto written = write_store_file(std::get<DirHandle>(files), "assets/x.js", "evil");
  EXPECT_TRUE(written) << "refused";
  EXPECT_FALSE(fs::exists(outside / "x.js"));
  // Opening the folder is refused as well, so a caller cannot get a handle to the outside and
  // write through that.
  EXPECT_FALSE(open_dir_below(root, "dabcdefghij23/files/assets", false).index() == 0);

  // A part file that is a link to a file outside.
  fs::create_symlink(outside / "keep.txt", store / "dabcdefghij23" / "files" / ".a.js.part");
  // A write to a.js goes through the sibling .a.js.part first. With a link waiting under that name
  // the write has to fail, as following it would overwrite keep.txt.
  auto part = write_store_file(std::get<DirHandle>(files), "a.js", "evil");
  ASSERT_TRUE(part);
  EXPECT_EQ(file_text(outside / "keep.txt"), "keep");

  // A file that is a link is replaced, not written through.
  fs::create_symlink(outside / "keep.txt", store / "dabcdefghij23" / "files" / "b.js");
  // Here the link has the final name. The rename replaces the directory entry itself, so b.js
  // becomes a regular file and the target keeps its text.
  EXPECT_FALSE(write_store_file(std::get<DirHandle>(files), "b.js", "new"));
  EXPECT_FALSE(fs::is_symlink(store / "dabcdefghij23" / "files" / "b.js"));
  EXPECT_EQ(file_text(store / "dabcdefghij23" / "files" / "b.js"), "new");
  EXPECT_EQ(file_text(outside / "keep.txt"), "keep");

  // Nested folders are made; the part file is gone after the rename.
  EXPECT_FALSE(write_store_file(std::get<DirHandle>(files), "deep/er/c.js", "c"));
  EXPECT_EQ(file_text(store / "dabcdefghij23" / "files" / "deep" / "er" / "c.js"), "c");
  EXPECT_FALSE(fs::exists(store / "dabcdefghij23" / "files" / "deep" / "er" / ".c.js.part"));

  // Deleting a tree that holds links removes the links only.
  fs::create_symlink(outside / "keep.txt", store / "dabcdefghij23" / "file-link");
  // The tree still holds the assets link to a folder and now a link to a file, so both kinds are
  // covered. Going into assets would have deleted keep.txt.
  EXPECT_FALSE(remove_tree(root, "dabcdefghij23"));
  EXPECT_FALSE(fs::exists(store / "dabcdefghij23"));
  EXPECT_EQ(file_text(outside / "keep.txt"), "keep");

  // A deck folder that is itself a link: the link goes.
  fs::create_directory_symlink(outside, store / "dzzzzzzzzzz22");
  EXPECT_FALSE(remove_tree(root, "dzzzzzzzzzz22"));
  // symlink_status looks at the name itself, so a leftover link would be noticed whatever became
  // of its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(store / "dzzzzzzzzzz22")));
  EXPECT_EQ(file_text(outside / "keep.txt"), "keep");
}

TEST_F(OfflineStoreLinks, SaveMetaFlushesThroughItsTemporarySibling) {
  auto root = open_store_root(store.string(), true);
  ASSERT_EQ(root.index(), 0u);
  Meta meta = sample_meta();
  EXPECT_FALSE(save_meta(std::get<DirHandle>(root), "meta.json", meta));
  // Reads the file back from disk and compares whole records, so the temporary sibling must have
  // reached its final name with its full contents.
  EXPECT_EQ(meta_from_bytes(*file_text(store / "meta.json")), meta);
  EXPECT_FALSE(fs::exists(store / "meta.json.tmp"));
  // A temporary sibling that is a link is not written through.
  write_text(base / "outside.txt", "keep");
  // The temporary name is the target's name with .tmp added, so this link stands exactly where
  // saving manifest.json wants to write.
  fs::create_symlink(base / "outside.txt", store / "manifest.json.tmp");
  // A returned value means the save failed. Refusing is the expected result, and the file outside
  // keeps its text.
  EXPECT_TRUE(save_meta(std::get<DirHandle>(root), "manifest.json", meta));
  EXPECT_EQ(file_text(base / "outside.txt"), "keep");
}

}  // namespace
}  // namespace vr
