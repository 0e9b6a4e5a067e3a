// Finding Bun or Node.js with npm: the search list, nvm's versions and the
// choice, over fixture folders (regular files without execute bits, links,
// folders in a file's place), with the fixed system folders moved under a
// root of the test's own.
#include "local/runtime_detect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vr {
namespace {

using testing::TempDir;
using Strings = std::vector<std::string>;

// The folder names are parsed as version numbers and sorted by value, so 20.11.1 comes before
// 20.9.0, which a sort by text would reverse. A name with a part that is no number, such as
// "system", "1.x" or the empty part in "v1..2", is left out.
TEST(RuntimeSearch, NvmVersionsNewestFirst) {
  TempDir home("vr-nvm");
  // The last two names sit on either side of the largest unsigned 64-bit number:
  // 18446744073709551615 still counts as a version, and one more overflows and drops the folder.
  const std::string names[] = {"v18.19.0",
                               "system",
                               "v20.9.0",
                               "default",
                               "v20.11.1",
                               "v20",
                               "20.0.0",
                               "+1.2",
                               "v1..2",
                               "vv3",
                               "1.x",
                               "18446744073709551616",
                               "18446744073709551615"};
  for (const auto& name : names) home.dir(".nvm/versions/node/" + name);
  const std::string base = home / ".nvm/versions/node/";
  // Of two versions that agree as far as the shorter one goes, the longer is the newer, so 20.0.0
  // precedes v20. Leading letters v are passed over, two of them as well, which makes vv3 a 3, and
  // "+1.2" reads as 1.2. Each result keeps the folder's own spelling and gains "/bin".
  EXPECT_EQ(nvm_bin_dirs(home.path()), (Strings{base + "18446744073709551615/bin", base + "v20.11.1/bin",
                                                base + "v20.9.0/bin", base + "20.0.0/bin", base + "v20/bin",
                                                base + "v18.19.0/bin", base + "vv3/bin", base + "+1.2/bin"}));
  // A home without an nvm folder gives an empty list rather than an error.
  EXPECT_TRUE(nvm_bin_dirs(home / "nowhere").empty());
}

// The list is PATH's folders, then the fixed places, then nvm's versions, then the managed folder.
// Apart from nvm's versions, the folders are listed whether or not they exist: this test creates
// none of the others.
TEST(RuntimeSearch, ListTable) {
  TempDir home("vr-search");
  // The nvm entries come from reading the disk, so these two must be real folders. They are made
  // with the newer first, and the expected list has them newest first too.
  home.dir(".nvm/versions/node/v20.11.1");
  home.dir(".nvm/versions/node/v18.19.0");
  const std::string H = home.path();
  const std::string R = "/root-of-test";
  const std::string M = "/data/runtime/bun-v1.4.3";
  // The order is the rule under test, since the first folder that holds a program wins. Places
  // under the home folder and system places are interleaved, and only the system ones get the root
  // R in front.
  const Strings fixed_with_home = {
      H + "/.bun/bin",
      R + "/opt/homebrew/bin",
      R + "/usr/local/bin",
      H + "/.volta/bin",
      H + "/.local/share/fnm/aliases/default/bin",
      H + "/Library/Application Support/fnm/aliases/default/bin",
      H + "/.fnm/aliases/default/bin",
      H + "/.asdf/shims",
      H + "/.local/share/mise/shims",
      H + "/.nix-profile/bin",
      R + "/run/current-system/sw/bin",
      R + "/nix/var/nix/profiles/default/bin",
      R + "/etc/profiles/per-user/ana/bin",
      H + "/.local/bin",
      R + "/usr/bin",
      H + "/.nvm/versions/node/v20.11.1/bin",
      H + "/.nvm/versions/node/v18.19.0/bin",
      M,
  };
  // The argument is taken by value, so each case extends its own copy and the shared tail stays as
  // it is.
  auto with_path = [&](Strings front) {
    front.insert(front.end(), fixed_with_home.begin(), fixed_with_home.end());
    return front;
  };
  struct Case {
    std::string name;
    // An empty optional stands for a variable that is not set, which differs from one set to the
    // empty string; for PATH both lead to the same list.
    std::optional<std::string> path, home, user;
    Strings expected;
  };
  // PATH is split at colons and only absolute pieces stay: ":/p1::bin:./x:" gives "", "/p1", "",
  // "bin", "./x" and "", of which "/p1" is left. A HOME that is relative or holds a colon counts
  // as no HOME, so every entry under it goes, while the per-user folder depends on USER alone and
  // stays for "ana".
  const Case cases[] = {
      {"everything", "/p1:/p2", H, "ana", with_path({"/p1", "/p2"})},
      {"no PATH", std::nullopt, H, "ana", fixed_with_home},
      // Empty and relative pieces would search the tool's working folder.
      {"empty and relative pieces", ":/p1::bin:./x:", H, "ana", with_path({"/p1"})},
      {"empty PATH", "", H, "ana", fixed_with_home},
      {"the same folder written three ways", "/p1:/p1/:/p1//.", H, "ana", with_path({"/p1"})},
      {"the managed folder on PATH keeps its PATH place", M + ":/p1", H, "ana",
       [&] {
         // Here the managed folder stands both at the front and at the end. Duplicates keep their
         // first place, so the one at the end is dropped from the expectation.
         Strings l = with_path({M, "/p1"});
         l.pop_back();
         return l;
       }()},
      {"no HOME, no USER",
       "/p1",
       std::nullopt,
       std::nullopt,
       {"/p1", R + "/opt/homebrew/bin", R + "/usr/local/bin", R + "/run/current-system/sw/bin",
        R + "/nix/var/nix/profiles/default/bin", R + "/usr/bin", M}},
      {"relative HOME",
       "/p1",
       "rel-home",
       std::nullopt,
       {"/p1", R + "/opt/homebrew/bin", R + "/usr/local/bin", R + "/run/current-system/sw/bin",
        R + "/nix/var/nix/profiles/default/bin", R + "/usr/bin", M}},
      {"a HOME with a colon",
       "/p1",
       "/home/a:b",
       "ana",
       {"/p1", R + "/opt/homebrew/bin", R + "/usr/local/bin", R + "/run/current-system/sw/bin",
        R + "/nix/var/nix/profiles/default/bin", R + "/etc/profiles/per-user/ana/bin", R + "/usr/bin", M}},
  };
  for (const Case& c : cases) {
    // The members are filled by position: PATH, HOME, USER, the managed folder, then the root put
    // before the system folders.
    RuntimeSearchEnv env{c.path, c.home, c.user, M, R};
    EXPECT_EQ(runtime_search_list(env), c.expected) << c.name;
  }
}

// What a fixture folder holds at a name.
enum class Entry { File, LinkToFile, DanglingLink, Folder };

// One thing to create in the fixture before the choice is made; the path is relative to the
// fixture's root.
struct Planted {
  std::string rel;
  Entry kind;
};

// The choice a case expects, with relative paths that are made absolute just before comparing. The
// managed flag defaults to false, so only cases about the managed folder need to state it.
struct Expect {
  RuntimeKind kind;
  std::string program;
  Strings dirs;
  std::optional<std::string> npm;
  bool managed = false;
};

// One row of the table. An empty expectation means that no runtime may be found, which is a result
// to check and not a case to skip.
struct ChoiceCase {
  std::string name;
  std::vector<Planted> layout;
  Strings search;                   // folders, relative to the fixture
  std::optional<std::string> deck;  // relative to the fixture
  std::optional<Expect> expected;   // paths relative to the fixture
};

// Bun wins unless the deck has a package-lock.json and both Node and npm are found. Node counts
// only together with an npm, taken from Node's own folder first and otherwise from the first
// folder in the list that has one.
TEST(RuntimeChoiceTable, PicksBunOrNodeWithNpm) {
  using E = Entry;
  const auto Bun = RuntimeKind::Bun;
  const auto Node = RuntimeKind::Node;
  // The folders in a Bun result are Bun's own, then Node's if there is one, even without npm and
  // even if it is the same folder: "a" holding both gives "a", "a". A Node result lists only
  // Node's folder, so an npm found in "c" shows up in the npm path alone.
  const ChoiceCase cases[] = {
      {"Bun preferred, Node's folder after it",
       {{"a/bun", E::File}, {"b/node", E::File}, {"b/npm", E::File}},
       {"a", "b"},
       std::nullopt,
       Expect{Bun, "a/bun", {"a", "b"}, std::nullopt}},
      {"Bun alone", {{"b/bun", E::File}}, {"a", "b"}, std::nullopt, Expect{Bun, "b/bun", {"b"}, std::nullopt}},
      {"Bun and Node in one folder name it twice",
       {{"a/bun", E::File}, {"a/node", E::File}},
       {"a"},
       std::nullopt,
       Expect{Bun, "a/bun", {"a", "a"}, std::nullopt}},
      {"Node without npm anywhere is no runtime", {{"a/node", E::File}}, {"a", "b"}, std::nullopt, std::nullopt},
      {"npm from the first folder that has it",
       {{"a/node", E::File}, {"c/npm", E::File}},
       {"a", "b", "c"},
       std::nullopt,
       Expect{Node, "a/node", {"a"}, "c/npm"}},
      {"npm beside Node wins over an earlier one",
       {{"a/npm", E::File}, {"b/node", E::File}, {"b/npm", E::File}},
       {"a", "b"},
       std::nullopt,
       Expect{Node, "b/node", {"b"}, "b/npm"}},
      {"a lock file picks Node over Bun",
       {{"a/bun", E::File}, {"b/node", E::File}, {"b/npm", E::File}, {"deck/package-lock.json", E::File}},
       {"a", "b"},
       "deck",
       Expect{Node, "b/node", {"b"}, "b/npm"}},
      {"a lock file that is a link to a file counts",
       {{"a/bun", E::File}, {"b/node", E::File}, {"b/npm", E::File}, {"deck/package-lock.json", E::LinkToFile}},
       {"a", "b"},
       "deck",
       Expect{Node, "b/node", {"b"}, "b/npm"}},
      {"a lock file that is a folder does not",
       {{"a/bun", E::File}, {"b/node", E::File}, {"b/npm", E::File}, {"deck/package-lock.json", E::Folder}},
       {"a", "b"},
       "deck",
       Expect{Bun, "a/bun", {"a", "b"}, std::nullopt}},
      {"a lock file without npm leaves Bun",
       {{"a/bun", E::File}, {"b/node", E::File}, {"deck/package-lock.json", E::File}},
       {"a", "b"},
       "deck",
       Expect{Bun, "a/bun", {"a", "b"}, std::nullopt}},
      {"a lock file without npm or Bun: nothing",
       {{"b/node", E::File}, {"deck/package-lock.json", E::File}},
       {"a", "b"},
       "deck",
       std::nullopt},
      {"without a deck folder the lock file is not looked at",
       {{"a/bun", E::File}, {"b/node", E::File}, {"b/npm", E::File}, {"package-lock.json", E::File}},
       {"a", "b"},
       std::nullopt,
       Expect{Bun, "a/bun", {"a", "b"}, std::nullopt}},
      {"a link to a file counts, a dangling link and a folder do not",
       {{"a/bun", E::DanglingLink}, {"b/bun", E::Folder}, {"c/bun", E::LinkToFile}},
       {"a", "b", "c"},
       std::nullopt,
       Expect{Bun, "c/bun", {"c"}, std::nullopt}},
      {"nothing at all", {{"a/bun", E::Folder}, {"a/node", E::DanglingLink}}, {"a"}, std::nullopt, std::nullopt},
      {"the managed Bun, last in the list",
       {{"managed/bun", E::File}},
       {"a", "managed"},
       std::nullopt,
       Expect{Bun, "managed/bun", {"managed"}, std::nullopt, true}},
      {"a Bun on PATH before the managed one",
       {{"a/bun", E::File}, {"managed/bun", E::File}},
       {"a", "managed"},
       std::nullopt,
       Expect{Bun, "a/bun", {"a"}, std::nullopt, false}},
      {"the managed folder put first",
       {{"a/bun", E::File}, {"managed/bun", E::File}},
       {"managed", "a"},
       std::nullopt,
       Expect{Bun, "managed/bun", {"managed"}, std::nullopt, true}},
  };
  for (const ChoiceCase& c : cases) {
    // Each case gets a new root, so files planted for one row cannot be found by the next.
    TempDir root("vr-choice");
    // The links to a file point here. Its name is none of those searched for, so it cannot be
    // chosen itself.
    root.file("target", "#!/bin/sh\n");
    for (const Planted& p : c.layout) {
      switch (p.kind) {
        case Entry::File:
          root.file(p.rel, "#!/bin/sh\n");  // no execute bits: they are not looked at
          break;
        case Entry::LinkToFile:
          root.link(p.rel, root / "target");
          break;
        case Entry::DanglingLink:
          // Nothing creates "missing", so this link leads nowhere.
          root.link(p.rel, root / "missing");
          break;
        case Entry::Folder:
          root.dir(p.rel);
          break;
      }
    }
    auto abs = [&](const std::string& rel) { return root / rel; };
    Strings search;
    for (const auto& s : c.search) search.push_back(abs(s));
    std::optional<std::string> deck;
    if (c.deck) deck = abs(*c.deck);
    // The managed folder is passed in every case, also where the search list lacks it. The flag
    // follows the folder the program was found in, not its place in the list, as the case that
    // puts it first shows.
    auto choice = choose_runtime(search, deck, abs("managed"));
    // This must stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(choice.has_value(), c.expected.has_value()) << c.name;
    if (!choice) continue;
    const Expect& e = *c.expected;
    EXPECT_EQ(choice->kind, e.kind) << c.name;
    EXPECT_EQ(choice->program, abs(e.program)) << c.name;
    Strings dirs;
    for (const auto& d : e.dirs) dirs.push_back(abs(d));
    EXPECT_EQ(choice->dirs, dirs) << c.name;
    // The explicit optional gives both branches of the conditional a common type; a plain string
    // and nullopt have none.
    EXPECT_EQ(choice->npm, e.npm ? std::optional<std::string>(abs(*e.npm)) : std::nullopt) << c.name;
    EXPECT_EQ(choice->managed, e.managed) << c.name;
  }
}

// Paths are compared part by part as text, without asking the disk. Doubled slashes, a trailing
// slash and an inner "." make no difference, so the first four entries are one folder, kept in its
// first spelling. A "..", another letter case or a leading "./" does make a different path.
TEST(RuntimeSearch, DedupeKeepsTheFirstOfEachPath) {
  EXPECT_EQ(dedupe_dirs({"/usr/bin", "/usr/bin/", "/usr//bin", "/usr/./bin", "/usr/bin/..", "/USR/bin", "usr/bin",
                         "./usr/bin", "/usr/bin"}),
            (Strings{"/usr/bin", "/usr/bin/..", "/USR/bin", "usr/bin", "./usr/bin"}));
}

// The text is compared whole, so the order of the members counts as well as their values. The Bun
// version is present in all three answers, also when nothing or Node was found.
TEST(RuntimeStatusJson, MembersInOrder) {
  EXPECT_EQ(runtime_status_to_json(runtime_status_of(std::nullopt)).dump(),
            R"({"kind":null,"path":null,"managed":false,"bunVersion":"1.4.3","canInstall":true})");
  // The record's own order is program, folders, npm, kind, managed, which is not the order of the
  // JSON members.
  RuntimeChoice bun{"/d/runtime/bun-v1.4.3/bun", {"/d/runtime/bun-v1.4.3"}, std::nullopt, RuntimeKind::Bun, true};
  EXPECT_EQ(
      runtime_status_to_json(runtime_status_of(bun)).dump(),
      R"({"kind":"bun","path":"/d/runtime/bun-v1.4.3/bun","managed":true,"bunVersion":"1.4.3","canInstall":true})");
  // The byte 0xFF cannot occur in UTF-8, and nlohmann's dump throws on such text by default. The
  // path must therefore be repaired before it is written: the byte becomes U+FFFD, the three bytes
  // EF BF BD.
  RuntimeChoice node = node_record("/opt/n\xff/node", "/opt/n\xff/npm");
  EXPECT_EQ(runtime_status_to_json(runtime_status_of(node)).dump(),
            "{\"kind\":\"node\",\"path\":\"/opt/n\xEF\xBF\xBD/node\",\"managed\":false,\"bunVersion\":\"1.4.3\","
            "\"canInstall\":true}");
}

}  // namespace
}  // namespace vr
