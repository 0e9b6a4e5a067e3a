// Saving decks for offline use: offline_begin's limits, offline_put's
// checks, commits, removals, resuming, and the offline index.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "offline_fixture.h"
#include "support/wait.h"

namespace vr {
namespace {

using nlohmann::json;
using testing::DeckFile;
using testing::file_text;
using testing::write_text;
namespace fs = std::filesystem;

// Drives a deck download through its whole life against a store folder on disk, and checks the
// answers, the files left behind, the in-memory index and the scripts sent to the main window. A
// begin writes a manifest into a vN.partial folder, a put adds one listed file there, and a commit
// turns a complete folder into vN with a meta.json beside it. Commits and removals update the
// index themselves, but copies planted by hand show only after a scan. Outcomes are compared as
// text: "ok " followed by JSON, or the error message alone.
constexpr const char* kId = "dabcdefghij23";
// The listing order differs from byte order on purpose: index.html comes first here, while answers
// and missing-file messages go assets/app.js, b.css, index.html. Tests pick entries by position,
// so keep the page first and the file in a subfolder second.
const std::vector<DeckFile> kDeck = {{"index.html", "<html><head></head><body>hi</body></html>", "text/html"},
                                     {"assets/app.js", "console.log(1)", "text/javascript"},
                                     {"b.css", "body{}", "text/css"}};

class OfflineDownloads : public testing::OfflineFixture {
 protected:
  // A manifest entry that names a file without sending it.
  static json listed(const std::string& path, uint64_t size, const std::string& sha = std::string(64, 'a'),
                     const std::string& type = "t") {
    // The default digest is 64 lower-case hex digits, which passes the check of its form. No bytes
    // have to match it, because entries made here are only listed and never put.
    return {{"path", path}, {"size", size}, {"sha256", sha}, {"type", type}};
  }
  // Each default is a value that begin accepts, so a case that changes one argument is refused for
  // that argument alone.
  static json manifest(std::vector<json> files, const std::string& id = kId, const std::string& handle = "ana",
                       const std::string& slug = "talk", uint32_t version = 1) {
    return {{"id", id}, {"handle", handle}, {"slug", slug}, {"version", version}, {"files", files}};
  }
  // Goes through manifest_of rather than the fixture's begin, so a test can pass odd ids, titles
  // and file entries that a list of DeckFile could not express.
  std::string begin_json(const json& m) { return outcome(offline_begin(app, manifest_of(m))); }
  // Reads the record back from the staging folder rather than from memory. The result is empty
  // both when there is no manifest and when its text cannot be parsed.
  std::optional<Meta> staged(const std::string& id = kId, uint32_t version = 1) {
    auto text = file_text(store / id / ("v" + std::to_string(version) + ".partial") / "manifest.json");
    return text ? meta_from_bytes(*text) : std::nullopt;
  }
  // Keeps the scripts evaluated in the window, in order, with the five characters of "eval " cut
  // off. Other log lines are skipped, so counts taken from this are counts of scripts only.
  std::vector<std::string> events() {
    std::vector<std::string> seen;
    for (const auto& line : main_window->log)
      if (line.rfind("eval ", 0) == 0) seen.push_back(line.substr(5));
    return seen;
  }
  std::shared_ptr<testing::FakeWindow> main_window = app.open_window("main");
};

// Pairs a value at a limit with one just past it, such as a handle of 39 and of 40 characters, so
// a bound moved by one shows. The accepted cases share one staging folder, yet each still answers
// an empty list because no file is ever put.
TEST_F(OfflineDownloads, BeginRefusesPastEachLimitAndPassesAtIt) {
  const json index = listed("index.html", 1);
  // One entry short of 5000: adding index.html below brings the list exactly to the limit, and the
  // extra entry in too_many makes 5001.
  std::vector<json> many(4999, listed("x", 1));
  // The paths are made distinct, f0 to f4998, so the count is the same whether entries or
  // different paths are counted.
  for (size_t i = 0; i < many.size(); ++i) many[i]["path"] = "f" + std::to_string(i);
  many.push_back(index);
  std::vector<json> too_many = many;
  too_many.push_back(listed("extra", 1));
  // 81 files of 25 MiB and one of the rest make exactly 2 GiB.
  std::vector<json> two_gib;
  for (int i = 0; i < 81; ++i) two_gib.push_back(listed("big" + std::to_string(i), 26214400));
  // The remainder is 2147483648 - 2123366400 = 24117248 bytes, itself below the 26214400 allowed
  // for one file, so only the total is put to the test.
  two_gib.push_back(listed("index.html", 2147483648ull - 81ull * 26214400ull));
  std::vector<json> over_two_gib = two_gib;
  // A single byte more, 2147483649 in all, must tip the total over.
  over_two_gib.push_back(listed("one-more", 1));

  const std::string details = "That deck's details don't look right.";
  const std::string count = "A deck has 1\u20135000 files.";
  const std::string refusing = "Refusing a file the host should never have listed: ";
  const struct {
    json manifest;
    std::string answer;
  } cases[] = {
      {manifest({index}), "ok []"},
      {manifest({index}, "dabcdefghij2"), details},
      {manifest({index}, "Dabcdefghij23"), details},
      {manifest({index}, kId, std::string(39, 'h')), "ok []"},
      {manifest({index}, kId, std::string(40, 'h')), details},
      {manifest({index}, kId, ""), details},
      {manifest({index}, kId, "-ana"), details},
      {manifest({index}, kId, "Ana"), details},
      {manifest({index}, kId, "a-n-a9"), "ok []"},
      {manifest({index}, kId, "ana", std::string(64, 's')), "ok []"},
      {manifest({index}, kId, "ana", std::string(65, 's')), details},
      {manifest({index}, kId, "ana", "ta_lk"), details},
      {manifest({index}, kId, "ana", "talk", 0), details},
      {manifest({}), count},
      {manifest(many), "ok []"},
      {manifest(too_many), count},
      {manifest({index, listed("max", 26214400)}), "ok []"},
      {manifest({index, listed("over", 26214401)}), refusing + "over"},
      {manifest({index, listed("up", 1, std::string(63, 'a') + "A")}), refusing + "up"},
      {manifest({index, listed("short", 1, std::string(63, 'a'))}), refusing + "short"},
      {manifest({index, listed("long", 1, std::string(65, 'a'))}), refusing + "long"},
      {manifest({index, listed("../up", 1)}), refusing + "../up"},
      {manifest({index, listed("a\\b", 1)}), refusing + "a\\b"},
      {manifest({listed("COM1.js", 1), listed("over", 26214401)}), refusing + "COM1.js"},  // the first one
      {manifest(two_gib), "ok []"},
      {manifest(over_two_gib), "This deck is too large to keep offline."},
      {manifest({listed("Index.html", 1)}), "The deck has no index.html."},
      // Details are tested before the files.
      {manifest({}, "nope"), details},
  };
  for (const auto& c : cases) {
    // The dump is cut to 200 characters because some of these manifests list about 5000 files.
    SCOPED_TRACE(c.answer + " " + c.manifest.dump().substr(0, 200));
    EXPECT_EQ(begin_json(c.manifest), c.answer);
  }
}

TEST_F(OfflineDownloads, BeginCountsEveryOtherSavedDeckButItsOwnCopy) {
  // 99 other copies with 5 GiB less 1000 bytes between them, and a copy of
  // this very deck, which counts neither in bytes nor in number.
  for (int i = 0; i < 99; ++i) {
    // Builds a 13-character id whose last two letters count in base 26: i = 0 ends in "aa", i = 27
    // in "bb" and i = 98 in "du".
    std::string id = "d" + std::string(10, 'a') + char('a' + i / 26) + char('a' + i % 26);
    // The first copy takes 5 GiB less 1098 bytes and the other 98 take one byte each, which leaves
    // exactly 1000 bytes free. The handles differ because copies with the same handle and slug
    // would share one index entry and spoil the count.
    hand_made_copy(id, id, 1, i == 0 ? 5368709120ull - 1000 - 98 : 1, i, "h" + std::to_string(i), "s");
  }
  hand_made_copy(kId, kId, 1, 1000, 100, "ana", "talk");
  rescan_offline_copies(app);
  ASSERT_EQ(offline_index_snapshot().size(), 100u);
  // Fills the 1000 free bytes exactly. It would be refused if the deck's own saved 1000 bytes were
  // counted too, or if its own copy counted as the hundredth of the others.
  EXPECT_EQ(begin_json(manifest({listed("index.html", 1000)}, kId, "ana", "talk", 2)), "ok []");
  // One byte past the free space, so the total limit answers.
  EXPECT_EQ(begin_json(manifest({listed("index.html", 1001)}, kId, "ana", "talk", 2)),
            "Your offline decks would take more than 5 GB. Remove one first.");
  // Another deck: exactly 5 GiB with it, but a 101st copy.
  EXPECT_EQ(begin_json(manifest({listed("index.html", 0)}, "dzzzzzzzzzzzz")),
            "Up to 100 decks can be kept offline. Remove one first.");
  // Without its files the copy drops out of the index at the rescan, although its meta.json stays.
  // That leaves 99 copies and 1000 free bytes, so a new deck of 1000 bytes meets both limits
  // exactly.
  fs::remove_all(store / kId / "v1");
  rescan_offline_copies(app);
  EXPECT_EQ(begin_json(manifest({listed("index.html", 1000)}, "dzzzzzzzzzzzz")), "ok []");
}

TEST_F(OfflineDownloads, BeginRecordsTheDeckAsListed) {
  // t.js is listed twice with different sizes, digests and types, to show which listing is kept.
  // The types are longer than what is stored, and the last begins with a two-byte character so
  // that cutting by bytes would give another result.
  json m = manifest({listed("index.html", 3, std::string(64, 'a'), ""), listed("t.js", 4, std::string(64, 'b'),
                     std::string(150, 'x')), listed("t.js", 5, std::string(64, 'c'), "\u00e9" + std::string(120, 'y'))});
  // This title has 201 characters. The cut is made at 200 characters, not bytes: 199 letters and
  // one accented character remain, which take 201 bytes in UTF-8.
  m["title"] = std::string(199, 'T') + "\u00e9\u00e9";
  m["publishedAt"] = 17;
  EXPECT_EQ(begin_json(m), "ok []");
  auto meta = staged();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->files.at("index.html").type, "application/octet-stream");
  // The later listing of a path wins; both sizes count toward the total.
  EXPECT_EQ(meta->files.at("t.js").size, 5u);
  // The 121 characters listed are cut to 100: the accented one and 99 of the letter y.
  EXPECT_EQ(meta->files.at("t.js").type, "\u00e9" + std::string(99, 'y'));
  // 3 + 4 + 5 = 12, although the map holds only the 5-byte listing of t.js.
  EXPECT_EQ(meta->bytes, 12u);
  EXPECT_EQ(meta->title, std::string(199, 'T') + "\u00e9");
  // The time of saving stays zero in a staged record; the commit is what sets it.
  EXPECT_EQ(meta->savedAt, 0u);
  EXPECT_EQ(meta->publishedAt, 17u);
  EXPECT_TRUE(fs::is_directory(store / kId / "v1.partial" / "files"));
  // Nothing becomes visible before a commit.
  EXPECT_TRUE(listed_ids().empty());
}

// Each case starts from a valid request and spoils one thing, or two where the order of checks
// matters. The answer therefore tells which check spoke first, and reordering the checks in
// offline_put would change it.
TEST_F(OfflineDownloads, PutChecksItsHeadersAndTheFileInOrder) {
  ASSERT_EQ(begin(kId, 7, kDeck), "ok []");
  const DeckFile& page = kDeck[0];
  const std::string sha = sha256_hex(page.bytes);
  using Headers = std::map<std::string, std::string>;
  // Starts from the valid headers, applies the changes and only then the removals, so a name given
  // in both ends up absent.
  auto with = [&](std::initializer_list<std::pair<const std::string, std::string>> changes,
                  std::vector<std::string> without = {}) {
    Headers h = put_headers(kId, 7, page);
    for (const auto& [k, v] : changes) h[k] = v;
    for (const auto& k : without) h.erase(k);
    return h;
  };
  // The same digest in capitals: the comparison with the manifest goes by exact text, so this is
  // refused although it stands for the same bytes.
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = page.bytes;
  // Flips one bit and keeps the length, so the size check passes and only hashing the body can
  // find the damage.
  flipped[3] ^= 1;
  // A header holding a control character or a raw non-ASCII byte is answered as missing, while
  // "%FF" is plain ASCII, gets decoded, and fails as bad because the result is not UTF-8.
  // 4294967296 is one more than a 32-bit version can hold. A body one byte short or long fails
  // against the manifest before its hash matters.
  const struct {
    Headers headers;
    std::string body;
    std::string answer;
  } cases[] = {
      {with({}, {"x-deck"}), page.bytes, "missing x-deck"},
      {with({{"x-deck", "dabcdefghij2\x01"}}), page.bytes, "missing x-deck"},
      {with({}, {"x-version"}), page.bytes, "missing x-version"},
      {with({{"x-version", "7\x7f"}}), page.bytes, "missing x-version"},
      {with({{"x-version", "7.0"}}), page.bytes, "bad x-version"},
      {with({{"x-version", "-7"}}), page.bytes, "bad x-version"},
      {with({{"x-version", ""}}), page.bytes, "bad x-version"},
      {with({{"x-version", "+"}}), page.bytes, "bad x-version"},
      {with({{"x-version", " 7"}}), page.bytes, "bad x-version"},
      {with({{"x-version", "4294967296"}}), page.bytes, "bad x-version"},
      {with({}, {"x-path"}), page.bytes, "missing x-path"},
      {with({{"x-path", "%FF"}}), page.bytes, "bad x-path"},
      {with({{"x-path", "caf\xc3\xa9"}}), page.bytes, "missing x-path"},
      {with({}, {"x-sha256"}), page.bytes, "missing x-sha256"},
      // The version is checked before the deck id.
      {with({{"x-deck", "nope"}, {"x-version", "x"}}), page.bytes, "bad x-version"},
      {with({{"x-deck", "nope"}}), page.bytes, "Not a deck id."},
      {with({{"x-deck", "d222222222222"}}), page.bytes, "That download wasn't started."},
      {with({{"x-version", "8"}}), page.bytes, "That download wasn't started."},
      {with({{"x-path", "missing.js"}}), page.bytes, "That file isn't in the deck."},
      {with({{"x-path", "Index.html"}}), page.bytes, "That file isn't in the deck."},
      {with({{"x-sha256", upper}}), page.bytes, "index.html doesn't match the manifest."},
      {with({}), page.bytes.substr(1), "index.html doesn't match the manifest."},
      {with({}), page.bytes + "!", "index.html doesn't match the manifest."},
      {with({}), flipped, "index.html arrived damaged (its hash doesn't match). Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The cases run against one staging folder, so each refusal must leave it untouched for the
    // next; the check after the loop relies on that as well.
    EXPECT_EQ(outcome(offline_put(app, c.headers, c.body)), c.answer);
  }
  // None of those wrote anything.
  EXPECT_TRUE(fs::is_empty(store / kId / "v7.partial" / "files"));

  // "+7" is version 7, and an encoded "/" makes a folder.
  EXPECT_EQ(outcome(offline_put(app, with({{"x-version", "+7"}}), page.bytes)), "ok null");
  EXPECT_EQ(file_text(store / kId / "v7.partial" / "files" / "index.html"), page.bytes);
  Headers encoded = put_headers(kId, 7, kDeck[1]);
  // The slash is sent percent-encoded and has to be decoded before the path is looked up in the
  // manifest.
  encoded["x-path"] = "assets%2Fapp.js";
  EXPECT_EQ(outcome(offline_put(app, encoded, kDeck[1].bytes)), "ok null");
  EXPECT_EQ(file_text(store / kId / "v7.partial" / "files" / "assets" / "app.js"), kDeck[1].bytes);
  EXPECT_FALSE(fs::exists(store / kId / "v7.partial" / "files" / "assets" / ".app.js.part"));
}

TEST_F(OfflineDownloads, AStagedManifestNeverLeadsOutsideTheStore) {
  // A staging manifest made by hand that lists an unsafe path with the
  // right digest: the path is refused after every other check passed.
  Meta meta;
  meta.id = kId;
  meta.version = 1;
  const std::string bytes = "evil";
  for (const char* path : {"../../../escape.txt", "/etc/escape.txt", "a/../../escape.txt"})
    meta.files[path] = FileEntry{sha256_hex(bytes), 4, "t"};
  // Written straight to disk because begin refuses such paths, so this is the way to get them as
  // far as the put.
  write_text(store / kId / "v1.partial" / "manifest.json", meta_file_text(meta));
  for (const auto& [path, entry] : meta.files) {
    SCOPED_TRACE(path);
    std::map<std::string, std::string> h = {
        {"x-deck", kId}, {"x-version", "1"}, {"x-path", path}, {"x-sha256", entry.sha256}};
    // The body has the listed size and digest, so the path check is the one thing left that can
    // refuse it.
    EXPECT_EQ(outcome(offline_put(app, h, bytes)), "Bad path.");
  }
  // "." sorts before "/" and "/" before "a", which puts the "../../../" path first of the three.
  EXPECT_EQ(commit(kId, 1), "../../../escape.txt is still missing.") << "the first in byte order";
  // The whole tree is compared: the refused puts created neither a file nor so much as a files
  // folder, inside the staging folder or outside the store.
  EXPECT_EQ(tree(),
            (std::vector<std::string>{"data", "data/offline", "data/offline/" + std::string(kId),
                                      "data/offline/" + std::string(kId) + "/v1.partial",
                                      "data/offline/" + std::string(kId) + "/v1.partial/manifest.json"}));

  // Ids that try to leave the store are no deck ids.
  EXPECT_EQ(commit("../../x", 1), "Not a deck id.");
  EXPECT_EQ(outcome(offline_remove(app, "..")), "Not a deck id.");
  EXPECT_EQ(outcome(offline_remove(app, "")), "Not a deck id.");
}

// Begin resumes only when the new list equals the staged manifest. Then it answers the paths
// already staged, in byte order, and the caller sends the rest.
TEST_F(OfflineDownloads, ADifferentFileListStartsOverAndTheSameOneResumes) {
  ASSERT_EQ(begin(kId, 1, kDeck), "ok []");
  ASSERT_EQ(put(kId, 1, kDeck[1]), "ok null");
  ASSERT_EQ(put(kId, 1, kDeck[2]), "ok null");
  // A staged file of the wrong length does not count.
  write_text(store / kId / "v1.partial" / "files" / "index.html", "short");
  // The planted index.html has 5 bytes where 41 are listed, so it is left out of the answer and
  // must be sent again.
  EXPECT_EQ(begin(kId, 1, kDeck), R"(ok ["assets/app.js","b.css"])");
  // Asking twice gives the same answer: resuming does not use up or discard what is staged.
  EXPECT_EQ(begin(kId, 1, kDeck), R"(ok ["assets/app.js","b.css"])");
  // Changing one file's type empties the staged files.
  std::vector<DeckFile> changed = kDeck;
  // Size and digest stay the same, so this shows that the comparison of file lists covers the type
  // too.
  changed[2].type = "text/plain";
  EXPECT_EQ(begin(kId, 1, changed), "ok []");
  EXPECT_TRUE(fs::is_empty(store / kId / "v1.partial" / "files"));
  // Another version stages beside it.
  EXPECT_EQ(begin(kId, 2, kDeck), "ok []");
  EXPECT_TRUE(fs::is_directory(store / kId / "v1.partial"));
}

// A child process does the puts and is killed with SIGKILL, which gives it no chance to tidy up.
// Parent and child share nothing but the store on disk and the pipe, so what begin answers
// afterwards comes from the files themselves.
TEST_F(OfflineDownloads, ADownloadKilledMidwayResumes) {
  std::vector<DeckFile> deck = {{"index.html", "<p>deck</p>", "text/html"}};
  // 600 files of 4000 to 4599 bytes give the child enough work that the kill, sent after five of
  // them, lands before the end.
  for (int i = 0; i < 600; ++i) deck.push_back({"s/" + std::to_string(i) + ".js", std::string(4000 + i, 'a' + i % 26)});
  ASSERT_EQ(begin(kId, 3, deck), "ok []");
  const fs::path files = store / kId / "v3.partial" / "files";
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it runs neither the test framework's code nor
  // the fixture's teardown, which belong to the parent. Failures are told by the exit status,
  // since an assertion here would not reach the parent.
  if (child == 0) {
    ::close(progress[0]);
    for (const auto& f : deck) {
      if (put(kId, 3, f) != "ok null") ::_exit(1);
      // The mark is written after the put has answered, so five marks read mean at least five
      // finished files.
      if (::write(progress[1], "+", 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }
  // Killed while it runs free, a few files in.
  ::close(progress[1]);
  char mark;
  // The parent has closed its own writing end, so if the child dies early the read returns 0 and
  // the assertion fails instead of waiting forever.
  for (int sent = 0; sent < 5; ++sent) ASSERT_EQ(::read(progress[0], &mark, 1), 1);
  ::kill(child, SIGKILL);
  ::close(progress[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that had finished would report an exit status rather than a signal, and the test would
  // then prove nothing about an interrupted download.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";

  // The next begin answers exactly the files that are whole.
  std::vector<std::string> whole;
  // Found by comparing contents, not by counting marks: the kill can fall between the end of a put
  // and its mark, or in the middle of a file.
  for (const auto& f : deck)
    if (file_text(files / f.path) == f.bytes) whole.push_back(f.path);
  // Begin answers in byte order, where "s/10.js" comes before "s/2.js"; the binary search below
  // needs the sorting too.
  std::sort(whole.begin(), whole.end());
  ASSERT_GE(whole.size(), 5u);
  ASSERT_LT(whole.size(), deck.size());
  EXPECT_EQ(begin(kId, 3, deck), "ok " + json(whole).dump());
  // Sending the rest completes the copy.
  for (const auto& f : deck)
    if (!std::binary_search(whole.begin(), whole.end(), f.path)) {
      ASSERT_EQ(put(kId, 3, f), "ok null");
    }
  EXPECT_EQ(commit(kId, 3).substr(0, 3), "ok ");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{kId});
}

// Commits are tried as the files arrive one by one. A refused commit names the next missing path,
// keeps what is staged and sends nothing to the window, so the same download can go on to its end.
TEST_F(OfflineDownloads, CommitNamesTheFirstMissingFileThenSavesAndTells) {
  EXPECT_EQ(commit(kId, 1), "That download wasn't started.");
  ASSERT_EQ(begin(kId, 1, kDeck), "ok []");
  ASSERT_EQ(put(kId, 1, kDeck[0]), "ok null");
  EXPECT_EQ(commit(kId, 1), "assets/app.js is still missing.");
  ASSERT_EQ(put(kId, 1, kDeck[1]), "ok null");
  EXPECT_EQ(commit(kId, 1), "b.css is still missing.");
  EXPECT_TRUE(fs::exists(store / kId / "v1.partial" / "files" / "index.html"));
  EXPECT_TRUE(events().empty());

  ASSERT_EQ(put(kId, 1, kDeck[2]), "ok null");
  // Taken just before the commit, so that the check further down measures only what this commit
  // queued.
  const size_t rebuilds = app.main.queued();
  const std::string answer = commit(kId, 1);
  ASSERT_EQ(answer.substr(0, 3), "ok ");
  // An ordered parse keeps the keys as they were sent; the plain json type would sort them by name
  // and hide a change of order.
  auto view = nlohmann::ordered_json::parse(answer.substr(3));
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "handle", "slug", "title", "version", "bytes", "files", "savedAt",
                                            "publishedAt"}));
  // In the view, files is a number, whereas the record on disk keeps the full map of paths.
  EXPECT_EQ(view["files"], 3);
  EXPECT_EQ(view["bytes"], kDeck[0].bytes.size() + kDeck[1].bytes.size() + kDeck[2].bytes.size());
  // A lower bound that only a time in milliseconds can pass; the same moment in seconds would be
  // about a thousand times smaller.
  EXPECT_GT(view["savedAt"].get<uint64_t>(), 1700000000000ull);
  EXPECT_EQ(view["publishedAt"], 1700000000000ull);

  // On disk: meta.json and the version folder only.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store / kId)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"meta.json", "v1"}));
  auto meta = meta_from_bytes(*file_text(store / kId / "meta.json"));
  ASSERT_TRUE(meta);
  // The answer and the record must carry the same time, so the clock cannot be read separately for
  // each.
  EXPECT_EQ(meta->savedAt, view["savedAt"].get<uint64_t>());
  EXPECT_EQ(file_text(store / kId / "v1" / "files" / "assets" / "app.js"), kDeck[1].bytes);

  // The index, the tray and the main window's pages are told.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{kId});
  EXPECT_EQ(app.main.queued(), rebuilds + 1);
  ASSERT_EQ(events().size(), 1u);
  // The event carries the full list of copies. With one deck saved that is the commit's own answer
  // in brackets, which lets the text be compared exactly.
  EXPECT_EQ(events()[0], "window.__reraShell&&window.__reraShell._emit(\"offline\",[" + answer.substr(3) + "])");
}

// A successful commit clears the deck's folder of other versions, even a download of a later
// version such as v5.partial, and of links, but leaves plain files that it does not know.
TEST_F(OfflineDownloads, ANewVersionReplacesTheOldAndEveryStagingFolder) {
  ASSERT_EQ(save(kId, 2, kDeck).substr(0, 3), "ok ");
  ASSERT_EQ(begin(kId, 5, kDeck), "ok []");  // another download, never finished
  write_text(store / kId / "notes.txt", "plain files stay");
  // The link points to the folder that contains the store itself, so a removal that followed it
  // would delete the data of the whole test.
  fs::create_directory_symlink(base, store / kId / "link-to-outside");
  std::vector<DeckFile> v3 = kDeck;
  v3[0].bytes = "<html>three</html>";
  ASSERT_EQ(save(kId, 3, v3).substr(0, 3), "ok ");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store / kId)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"meta.json", "notes.txt", "v3"}));
  EXPECT_TRUE(fs::exists(base / "data")) << "a link to a folder is removed itself, not what it points to";
  ASSERT_EQ(offline_index_snapshot().size(), 1u);
  EXPECT_EQ(offline_index_snapshot()[0]->meta.version, 3u);
  EXPECT_EQ(offline_index_snapshot()[0]->files_dir(), (store / kId / "v3" / "files").string());
}

TEST_F(OfflineDownloads, RecommittingAVersionSwapsTheCopyInWhole) {
  ASSERT_EQ(save(kId, 4, kDeck).substr(0, 3), "ok ");
  std::vector<DeckFile> again = kDeck;
  // As long as the old text, so sizes alone could not tell the two copies apart; contents and
  // digests have to be compared.
  again[1].bytes = "console.log(2)";
  ASSERT_EQ(begin(kId, 4, again), "ok []");
  // While the new download stages, the saved copy stays as it was.
  EXPECT_EQ(file_text(store / kId / "v4" / "files" / "assets" / "app.js"), kDeck[1].bytes);
  for (const auto& f : again) ASSERT_EQ(put(kId, 4, f), "ok null");
  ASSERT_EQ(commit(kId, 4).substr(0, 3), "ok ");
  EXPECT_EQ(file_text(store / kId / "v4" / "files" / "assets" / "app.js"), again[1].bytes);
  EXPECT_FALSE(fs::exists(store / kId / "v4.partial"));
  // The index must hold the new record as well: with the version unchanged, an entry left stale
  // would still look right by its number.
  EXPECT_EQ(offline_index_snapshot()[0]->meta.files.at("assets/app.js").sha256, sha256_hex(again[1].bytes));
}

// Covers a link in place of the file and one in place of a parent folder. The second needs each
// part of the path looked at, because assets/app.js is an ordinary file once the folder link has
// been followed.
TEST_F(OfflineDownloads, AStagedLinkIsNotAFileTheCommitTakes) {
  // A link planted among the staged files, to a file or a folder outside the
  // store holding the very bytes listed: it counts as missing, is not
  // answered as already staged, and a put replaces it.
  const fs::path outside = base / "outside";
  write_text(outside / "b.css", kDeck[2].bytes);
  write_text(outside / "app.js", kDeck[1].bytes);
  const struct {
    const char* planted;  // below the staged files
    fs::path target;
    const DeckFile& file;
  } cases[] = {
      {"b.css", outside / "b.css", kDeck[2]},
      {"assets", outside, kDeck[1]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    // Clears what the previous case committed; for the first case there is no folder yet, which a
    // removal accepts.
    ASSERT_EQ(outcome(offline_remove(app, kId)), "ok null");
    ASSERT_EQ(begin(kId, 1, kDeck), "ok []");
    // All the files are put first, so the planted link is the only reason for the commit to
    // refuse.
    for (const auto& f : kDeck) ASSERT_EQ(put(kId, 1, f), "ok null");
    const fs::path planted = store / kId / "v1.partial" / "files" / c.planted;
    // For "assets" this takes away the folder together with the real app.js inside it, making room
    // for the link.
    fs::remove_all(planted);
    if (fs::is_directory(c.target))
      fs::create_directory_symlink(c.target, planted);
    else
      fs::create_symlink(c.target, planted);
    EXPECT_EQ(commit(kId, 1), c.file.path + " is still missing.");
    EXPECT_TRUE(listed_ids().empty());
    std::vector<std::string> staged;
    for (const auto& f : kDeck)
      if (f.path != c.file.path) staged.push_back(f.path);
    std::sort(staged.begin(), staged.end());
    // The file behind the link is absent from the answer, so a resuming caller knows to send it
    // again.
    EXPECT_EQ(begin(kId, 1, kDeck), "ok " + json(staged).dump());
    if (fs::is_symlink(planted)) fs::remove(planted);  // a folder link is not written through
    ASSERT_EQ(put(kId, 1, c.file), "ok null");
    ASSERT_EQ(commit(kId, 1).substr(0, 3), "ok ");
    EXPECT_FALSE(fs::is_symlink(store / kId / "v1" / "files" / c.planted));
    EXPECT_EQ(file_text(store / kId / "v1" / "files" / c.file.path), c.file.bytes);
  }
  // The file outside still has its bytes after the link to it was removed and a real file was put
  // in its place.
  EXPECT_EQ(file_text(outside / "b.css"), kDeck[2].bytes);
}

TEST_F(OfflineDownloads, RemoveDeletesTheCopyAndAlwaysTells) {
  ASSERT_EQ(save(kId, 1, kDeck).substr(0, 3), "ok ");
  // A second deck keeps the list from being empty after the first removal, so the event can be
  // seen to carry what remains.
  ASSERT_EQ(save("d222222222222", 1, kDeck, "bob", "other").substr(0, 3), "ok ");
  // The two saves sent events of their own; dropping them makes the counts below those of removals
  // only.
  main_window->log.clear();
  // A link inside the copy to a file outside the store.
  write_text(base / "outside.txt", "keep");
  fs::create_symlink(base / "outside.txt", store / kId / "v1" / "files" / "link.txt");
  EXPECT_EQ(outcome(offline_remove(app, kId)), "ok null");
  EXPECT_FALSE(fs::exists(store / kId));
  EXPECT_EQ(file_text(base / "outside.txt"), "keep");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"d222222222222"});
  // An id with no folder answers null and still tells the pages.
  EXPECT_EQ(outcome(offline_remove(app, kId)), "ok null");
  ASSERT_EQ(events().size(), 2u);
  // The second removal changed nothing, so it repeats the same list instead of staying silent.
  EXPECT_EQ(events()[1], events()[0]);
  EXPECT_NE(events()[0].find("\"id\":\"d222222222222\""), std::string::npos);
  EXPECT_EQ(outcome(offline_remove(app, "d222222222222")), "ok null");
  EXPECT_EQ(events().back(), "window.__reraShell&&window.__reraShell._emit(\"offline\",[])");
  EXPECT_EQ(outcome(offline_remove(app, "not-an-id")), "Not a deck id.");
  // Three accepted removals, three events: the refused id sent none.
  EXPECT_EQ(events().size(), 3u);
}

// --- the index ----------------------------------------------------------------------

using OfflineIndexRules = testing::OfflineFixture;

// Plants one folder for each thing a scan can meet and expects only complete copies, ordered by
// time saved: 1010, 1000, 990. The arguments of hand_made_copy are the folder name, the id in the
// record, version, bytes, time saved, handle and slug.
TEST_F(OfflineIndexRules, RescanKeepsCommittedCopiesWithTheirFilesNewestFirst) {
  EXPECT_EQ(offline_list_view().dump(), "[]");
  hand_made_copy("dabcdefghij23", "dabcdefghij23", 1, 10, 1000, "ana", "one");
  hand_made_copy("dabcdefghij24", "dabcdefghij24", 2, 20, 1010, "ana", "two");
  hand_made_copy("other-name", "dabcdefghij25", 3, 40, 990, "bob", "three");  // listed by its record
  hand_made_copy("dabcdefghij26", "Dnot-an-id", 1, 1, 5, "x", "y");           // not a deck id
  hand_made_copy("dabcdefghij27", "dabcdefghij27", 1, 1, 5, "gone", "files");
  fs::remove_all(store / "dabcdefghij27" / "v1" / "files");
  write_text(store / "dabcdefghij28" / "meta.json", "{ broken");
  write_text(store / "plain-file", "x");
  fs::create_directories(store / "dabcdefghij29" / "v1.partial" / "files");  // a download, not a copy
  rescan_offline_copies(app);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"dabcdefghij24", "dabcdefghij23", "dabcdefghij25"}));
  auto list = offline_list_view();
  // Compared as text to fix the order of the keys too. These hand-made records show publishedAt as
  // null, not as 0.
  EXPECT_EQ(list[0].dump(),
            R"({"id":"dabcdefghij24","handle":"ana","slug":"two","title":"two","version":2,"bytes":20,"files":1,)"
            R"("savedAt":1010,"publishedAt":null})");
  EXPECT_TRUE(fs::exists(store / "dabcdefghij27" / "meta.json")) << "left alone";

  // Lookups compare the key's bytes exactly.
  ASSERT_TRUE(find_saved_copy("bob", "three"));
  // The path comes from the folder in which the record was found, not from the id inside the
  // record.
  EXPECT_EQ(find_saved_copy("bob", "three")->files_dir(), (store / "other-name" / "v3" / "files").string());
  EXPECT_FALSE(find_saved_copy("Bob", "three"));
  EXPECT_FALSE(find_saved_copy("%62ob", "three"));
  // The text "bob/three" must not pass as a handle, even if joining handle and slug with a slash
  // would give nearly the same key.
  EXPECT_FALSE(find_saved_copy("bob/three", ""));

  auto snapshot = offline_index_snapshot();
  // Three copies are listed and the deck's own is left out, giving two; an id that is not listed
  // leaves all three.
  EXPECT_EQ(count_other_decks(snapshot, "dabcdefghij23"), 2u);
  EXPECT_EQ(count_other_decks(snapshot, "dzzzzzzzzzzzz"), 3u);
  // 10 + 40 = 50 without the deck's own 20 bytes; the next check adds them back for 70.
  EXPECT_EQ(other_decks_bytes(snapshot, "dabcdefghij24"), 50u);
  EXPECT_EQ(other_decks_bytes(snapshot, "dzzzzzzzzzzzz"), 70u);

  // The folder named apart is not what removing its record's id removes.
  EXPECT_EQ(outcome(offline_remove(app, "dabcdefghij25")), "ok null");
  // A removal goes to the folder named by the id. There is none called dabcdefghij25, so the copy
  // in other-name stays listed.
  EXPECT_EQ(listed_ids().size(), 3u);
  // A files folder deleted by hand drops its copy at the next scan.
  fs::remove_all(store / "dabcdefghij23" / "v1");
  rescan_offline_copies(app);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"dabcdefghij24", "dabcdefghij25"}));
}

// Changes the store behind the index's back, then commits and removes another deck. If either did
// a full scan, the planted copy would appear and the broken one would vanish.
TEST_F(OfflineIndexRules, ACommitOrARemovalChangesTheEntryOfItsOwnDeckAlone) {
  hand_made_copy("dabcdefghij24", "dabcdefghij24", 1, 10, 1000, "ana", "one");
  rescan_offline_copies(app);
  // What the store holds apart from the deck being saved is not read again:
  // a copy made since and a record broken since stay as the index knew them.
  hand_made_copy("dabcdefghij25", "dabcdefghij25", 1, 10, 1000, "bob", "two");
  write_text(store / "dabcdefghij24" / "meta.json", "{ broken");
  ASSERT_EQ(save(kId, 1, {{"index.html", "<p>hi</p>", "text/html"}}).substr(0, 3), "ok ");
  // The deck just saved comes first because its time is the current one, far later than the 1000
  // of the other.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{kId, "dabcdefghij24"}));
  EXPECT_EQ(outcome(offline_remove(app, kId)), "ok null");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"dabcdefghij24"});
  // The next whole scan reads everything.
  rescan_offline_copies(app);
  // The full scan now drops the copy with the broken record and finds the one planted since.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"dabcdefghij25"});
}

// The index is keyed by handle and slug, so two ids with the same pair cannot both be listed. Only
// the number is checked, not which of the two is kept.
TEST_F(OfflineIndexRules, TwoCopiesUnderOneHandleAndSlugShareOneEntry) {
  hand_made_copy("dabcdefghij23", "dabcdefghij23", 1, 10, 1000, "ana", "same");
  hand_made_copy("dabcdefghij24", "dabcdefghij24", 1, 10, 2000, "ana", "same");
  rescan_offline_copies(app);
  EXPECT_EQ(listed_ids().size(), 1u);
}

TEST_F(OfflineIndexRules, TheStartUpScanRunsOffTheCallingThreadAndIsWaitedFor) {
  hand_made_copy("dabcdefghij23", "dabcdefghij23", 1, 10, 1000, "ana", "one");
  start_offline_scan(app);
  // The index may be read only after this wait, as the scan fills it from another thread.
  wait_for_offline_scan();
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"dabcdefghij23"});
  // It asks for a tray rebuild when it is done.
  EXPECT_TRUE(testing::wait_until([&] { return app.main.queued() > 0; }, 30));
  // Checked once the queue is no longer empty: the scan asks for one rebuild, not one for each
  // copy found.
  EXPECT_EQ(app.main.queued(), 1u);
}

}  // namespace
}  // namespace vr
