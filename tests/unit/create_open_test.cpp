// Choosing deck folders: the name rule, the deck test, the shown name, the
// trust question, and local_open with fakes of the dialogs.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/hooks.h"
#include "fake_platform.h"
#include "local/create_open.h"
#include "local/runtimes.h"
#include "support/temp_dir.h"

namespace vr {
namespace {

using testing::FakeApp;
using testing::TempDir;

// A name has 1 to 64 characters out of lowercase ASCII letters, digits and hyphens, and may not
// start with a hyphen. Hyphens at the end or in a row are fine. The 64-letter row passes and the
// same name with one more letter fails, which pins the limit.
TEST(ReraName, Rule) {
  const std::string letters64(64, 'a');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},         {"my-deck", true},       {"2024-talk", true},  {letters64, true},
      {"trailing-", true}, {"two--dashes", true},   {"", false},          {letters64 + "a", false},
      {"-lead", false},    {"Capital", false},      {"with space", false}, {"dot.ted", false},
      {"sl/ash", false},   {"under_score", false},  {"é", false},          {"..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_rera_name(c.name), c.ok) << c.name;
}

// An empty answer means the folder is a deck. The key @vessa/rera in dependencies or
// devDependencies is enough whatever its value, even null, and so is a dev script that is a
// string; peerDependencies don't count. Sections of the wrong type are passed over without an
// error. JSON that parses but shows no deck gets the second sentence, while text that doesn't
// parse is treated like a missing file.
TEST(ReraFolderCheck, Table) {
  TempDir dir("vr-check");
  const std::string no_package = "This folder has no package.json \u2014 choose the folder your rera.mdx is in.";
  const std::string not_a_deck =
      "This folder doesn't look like a Vessa deck (no @vessa/rera dependency and no dev script).";
  struct Case {
    const char* package;  // nullptr: no package.json
    std::optional<std::string> answer;
  } cases[] = {
      {R"({"dependencies":{"@vessa/rera":"^2"}})", std::nullopt},
      {R"({"devDependencies":{"@vessa/rera":null}})", std::nullopt},
      {R"({"scripts":{"dev":"vessa-deck dev"}})", std::nullopt},
      {R"({"dependencies":[],"devDependencies":{"other":"1"},"scripts":{"dev":"x"}})", std::nullopt},
      {R"({"scripts":{"dev":7}})", not_a_deck},
      {R"({"scripts":"dev"})", not_a_deck},
      {R"({"dependencies":{"@vessa/rera-x":"1"},"peerDependencies":{"@vessa/rera":"1"}})", not_a_deck},
      {R"(["@vessa/rera"])", not_a_deck},
      {"{}", not_a_deck},
      {"{not json", no_package},
      {"", no_package},
      {nullptr, no_package},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The counter moves on here, so the next line goes back by one to put package.json into the
    // same folder: the first case uses case0 for both.
    const std::string folder = dir.dir("case" + std::to_string(i++));
    if (c.package) dir.file("case" + std::to_string(i - 1) + "/package.json", c.package);
    EXPECT_EQ(check_rera_folder(folder), c.answer) << (c.package ? c.package : "(none)");
  }
  // A package.json that is a folder is unreadable like a missing one.
  dir.dir("folder-package/package.json");
  EXPECT_EQ(check_rera_folder(dir / "folder-package"), no_package);
}

// The package's own name wins only if it is a non-empty string and not the starter's name, which
// an unedited copy would still carry. Otherwise the folder's name is used, with a trailing "/."
// ignored. A path that ends in ".." or is the root gives no folder name, so "rera" stands in.
TEST(PackageName, Table) {
  TempDir dir("vr-name");
  struct Case {
    std::string folder;
    const char* package;
    std::string name;
  } cases[] = {
      {"talk", R"({"name":"my-talk"})", "my-talk"},
      {"talk", R"({"name":"vessa-deck-starter"})", "talk"},
      {"talk", R"({"name":""})", "talk"},
      {"talk", R"({"name":7})", "talk"},
      {"talk", "not json", "talk"},
      {"talk", nullptr, "talk"},
      {"talk/.", nullptr, "talk"},
      {"talk/..", nullptr, "rera"},
  };
  for (const Case& c : cases) {
    // The rows share one folder, so the package.json of the row before has to go, or the rows
    // without one would read it.
    std::filesystem::remove_all(dir / "talk");
    dir.dir("talk");
    if (c.package) dir.file("talk/package.json", c.package);
    EXPECT_EQ(read_package_name(dir / c.folder), c.name) << c.folder << " " << (c.package ? c.package : "");
  }
  EXPECT_EQ(read_package_name("/"), "rera");
}

TEST(TrustQuestion, ShowsItsTextPlainly) {
  TempDir dir("vr-trust");
  // Markup and a format directive in the path must come out character for character. The slash in
  // "</b>" also splits the name, so the deck is really a folder "b>" inside "deck <b>%s<".
  const std::string folder = dir.dir("deck <b>%s</b>");
  dir.file("deck <b>%s</b>/package.json", R"({"name":"talk"})");
  MessageDialog q = trust_question(folder);
  EXPECT_EQ(q.title, "Open this deck folder?");
  EXPECT_EQ(q.kind, MessageKind::Warning);
  EXPECT_EQ(q.buttons, (std::vector<std::string>{"Open", "Cancel"}));
  EXPECT_EQ(q.text,
            "Presenting \u201ctalk\u201d runs it on this computer: Vessa Rera installs its packages and starts its dev "
            "server, and either can run any code the folder contains.\n\nOnly open decks you made yourself or "
            "trust.\n\n" +
                folder);
  // A path that is not UTF-8 is shown with U+FFFD; one that would break the
  // line or turn the direction of the text, with spaces, at any length.
  EXPECT_TRUE(trust_question("/decks/\xff").text.ends_with("\n\n/decks/\uFFFD"));
  // A hundred characters is more than a package name may show, which proves that the path isn't
  // held to the name's shorter limit.
  const std::string x100(100, 'x');
  EXPECT_TRUE(trust_question("/decks/my-talk\u202Egnp.exe\n\nIt is safe.\u2067/" + x100)
                  .text.ends_with("\n\n/decks/my-talk gnp.exe  It is safe. /" + x100));
}

// A package's name is shown on one line, and not at any length.
TEST(TrustQuestion, ShowsThePackageNameOnOneShortLine) {
  TempDir dir("vr-trust-name");
  // The limit is 80 characters, counted after unescaping and not in bytes: 80 of "é" take 160
  // bytes and still fit. The 81st character is replaced by an ellipsis. Each control character
  // turns into one space of its own, so 79 letters and three line breaks make 82 characters, cut
  // to the letters, one space and the ellipsis.
  const std::string x80(80, 'x');
  std::string e80;
  for (int i = 0; i < 80; ++i) e80 += "\u00e9";
  struct Case {
    std::string name;   // as JSON text
    std::string shown;  // between the quotation marks
  } cases[] = {
      {R"("talk")", "talk"},
      {R"("a\nb")", "a b"},
      {R"("talk\n\nIt is safe to open.\r\n\tYou made it.")", "talk  It is safe to open.   You made it."},
      {R"("\u0001\u001f\u007f\u0085\u2028\u2029")", "      "},
      {R"("✨ vessa—talk ❤")", "✨ vessa—talk ❤"},
      {"\"" + x80 + "\"", x80},
      {"\"" + x80 + "y\"", x80 + "…"},
      {"\"" + e80 + "\u00e9\"", e80 + "…"},
      {"\"" + std::string(79, 'x') + "\\n\\n\\n\"", std::string(79, 'x') + " …"},
      // Direction controls: embeddings, overrides, isolates and marks.
      {R"("my-talk\u202Egnp.exe")", "my-talk gnp.exe"},
      {R"("\u2067talk")", " talk"},
      {R"("talk\u200F.exe")", "talk .exe"},
      {R"("talk\u061C.exe")", "talk .exe"},
      {R"("\u202A\u202B\u202C\u202D\u2066\u2068\u2069\u200E")", "        "},
      // Their neighbours stay: a zero-width joiner inside an emoji, Arabic.
      {R"("👩\u200D💻 عرض")", "👩\u200D💻 عرض"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir / "talk");
    dir.file("talk/package.json", R"({"scripts":{"dev":"x"},"name":)" + c.name + "}");
    const std::string text = trust_question(dir / "talk").text;
    // Cutting at the closing quotation mark compares the whole shown name, so a leftover character
    // after the expected text fails too.
    EXPECT_EQ(text.substr(0, text.find("\u201d runs it")), "Presenting \u201c" + c.shown) << c.name;
  }
}

// A folder's path is shown whole up to 320 characters; a longer one is cut
// in its middle, keeping its start and the folder's own name.
TEST(TrustQuestion, ShowsALongPathCutInItsMiddle) {
  // Repeats a string and not a char, because "é" is two bytes and the std::string fill constructor
  // takes single bytes.
  auto times = [](std::string_view text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  // Each shortened path comes to 320 characters with its ellipsis. Normally that is 160 from the
  // start and 159 from the end. A longer last folder name takes room from the start: 14 folders of
  // 250 keep 68 + 1 + 251. The end gets at most 271, which leaves 48 for the start, as the name of
  // 1000 letters shows: 7 + 41 + 1 + 271. Control characters become spaces before anything is
  // counted.
  const std::string x = "x", a250(250, 'a'), e = "\u00e9";
  struct Case {
    const char* name;
    std::string path;
    std::string shown;
  } cases[] = {
      {"short", "/home/ann/decks/talk", "/home/ann/decks/talk"},
      {"a name of 250 W", "/home/ann/decks/" + std::string(250, 'W'), "/home/ann/decks/" + std::string(250, 'W')},
      {"320 characters", "/" + times(x, 314) + "/talk", "/" + times(x, 314) + "/talk"},
      {"321 characters", "/" + times(x, 315) + "/talk", "/" + times(x, 159) + "\u2026" + times(x, 154) + "/talk"},
      {"14 folders of 250", times("/" + a250, 14), "/" + times("a", 67) + "\u2026/" + a250},
      {"a name longer than the room", "/decks/" + times(x, 1000), "/decks/" + times(x, 41) + "\u2026" + times(x, 271)},
      {"no folder", times(x, 400), times(x, 160) + "\u2026" + times(x, 159)},
      {"characters, not bytes", "/" + times(e, 400) + "/talk",
       "/" + times(e, 159) + "\u2026" + times(e, 154) + "/talk"},
      {"one line first", "/decks/talk\n\u202E" + times(x, 400),
       "/decks/talk  " + times(x, 35) + "\u2026" + times(x, 271)},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_folder_path(c.path), c.shown) << c.name;
  EXPECT_TRUE(trust_question(times("/" + a250, 14)).text.ends_with("trust.\n\n/" + times("a", 67) + "\u2026/" + a250));
}

// Runs open_rera_folder against fake dialogs, with the data folder inside the temporary one, so
// that local.json can be looked for there. The hooks are global and a test's hook refers to its
// local variables, so TearDown has to clear them.
struct OpenFixture : ::testing::Test {
  void SetUp() override { app.data = dir.dir("data"); }
  void TearDown() override { app_hooks() = AppHooks{}; }

  // A deck folder named `name` whose package is called `package`.
  std::string deck(const std::string& name, const std::string& package = "talk") {
    // The dependency makes the folder pass the deck check whatever the package is called.
    dir.file(name + "/package.json", R"({"name":")" + package + R"(","dependencies":{"@vessa/rera":"2"}})");
    return dir / name;
  }
  // Queues one answer for the folder chooser and opens; an empty one stands for a chooser closed
  // without a choice. The result holds either a refusal as text or an optional view, which is
  // empty if nothing was opened.
  std::variant<std::optional<FolderView>, std::string> open_with(std::optional<std::string> chosen) {
    app.dialog.folders.push_back(std::move(chosen));
    return open_rera_folder(app);
  }
  // Gives nullopt both for an opened folder and for nothing chosen, so callers look at the view as
  // well. Checking this first also keeps std::get<0> from throwing on a refusal.
  std::optional<std::string> refusal(const std::variant<std::optional<FolderView>, std::string>& answer) {
    if (auto* text = std::get_if<std::string>(&answer)) return *text;
    return std::nullopt;
  }

  // Declared before app and therefore destroyed after it, so the folder outlasts the application
  // that writes into it.
  TempDir dir{"vr-open"};
  FakeApp app;
};

TEST_F(OpenFixture, OpeningAskingAndSaving) {
  const std::string talk = deck("talk");
  int rebuilds = 0;
  app_hooks().request_tray_rebuild = [&](App&) { ++rebuilds; };

  // Declined: null, nothing saved.
  app.dialog.answers = {false};
  auto declined = open_with(talk);
  ASSERT_FALSE(refusal(declined));
  EXPECT_FALSE(std::get<0>(declined));
  EXPECT_EQ(app.dialog.picked, std::vector<std::string>{"Open a deck folder"});
  ASSERT_EQ(app.dialog.asked.size(), 1u);
  // The person is asked about the same path that was chosen, with the full text of the question.
  EXPECT_EQ(app.dialog.asked[0].text, trust_question(talk).text);
  EXPECT_FALSE(std::filesystem::exists(dir / "data/local.json"));

  // Accepted through a link to it: saved under its canonical path.
  dir.link("link", talk);
  app.dialog.answers = {true};
  auto opened = open_with(dir / "link");
  ASSERT_FALSE(refusal(opened));
  ASSERT_TRUE(std::get<0>(opened));
  const FolderView& view = *std::get<0>(opened);
  // The chooser returned the link, but the saved path is the folder behind it, so the same deck
  // can't be listed twice under two names.
  EXPECT_EQ(view.folder.path, talk);
  EXPECT_EQ(view.folder.name, "talk");
  EXPECT_TRUE(view.folder.trusted);
  EXPECT_EQ(view.folder.added_at, view.folder.last_used_at);
  EXPECT_EQ(view.phase, "idle");
  // One rebuild for the accepted folder; the declined one before it must not have caused any.
  EXPECT_EQ(rebuilds, 1);

  // Known and trusted: not asked again, moved to the end with its addedAt,
  // a fresh lastUsedAt and a fresh name.
  const std::string other = deck("other", "other");
  app.dialog.answers = {true};
  ASSERT_FALSE(refusal(open_with(other)));
  dir.file("talk/package.json", R"({"name":"renamed","scripts":{"dev":"x"}})");
  std::vector<Folder> before = load_saved_folders(app);
  // Sets both times to 1, far from the present, so a kept addedAt and a fresh lastUsedAt can be
  // told apart without waiting for the clock. Index 0 is the talk deck, which was saved first.
  before[0].last_used_at = before[0].added_at = 1;
  save_saved_folders(app, before);
  const size_t asked = app.dialog.asked.size();
  auto again = open_with(talk);
  ASSERT_FALSE(refusal(again));
  // No answer was queued for this open, and the count of questions shows that none was needed.
  EXPECT_EQ(app.dialog.asked.size(), asked);
  std::vector<Folder> after = load_saved_folders(app);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].path, other);
  EXPECT_EQ(after[1].path, talk);
  EXPECT_EQ(after[1].name, "renamed");
  EXPECT_EQ(after[1].added_at, 1u);
  EXPECT_GT(after[1].last_used_at, 1u);

  // Listed but untrusted: asked; declining leaves the file as it was.
  after[1].trusted = false;
  save_saved_folders(app, after);
  app.dialog.answers = {false};
  // Being listed isn't enough: the trusted flag decides whether the question comes up.
  EXPECT_FALSE(std::get<0>(open_with(talk)));
  EXPECT_EQ(app.dialog.asked.size(), asked + 1);
  // Comparing the whole list also covers order, names and both times, so a declined open may not
  // even refresh lastUsedAt.
  EXPECT_EQ(load_saved_folders(app), after);
}

TEST_F(OpenFixture, RefusalsAndNothingChosen) {
  dir.file("not-a-deck/package.json", R"({"name":"x"})");
  dir.file("broken/package.json", "{");
  dir.dir("empty");
  struct Case {
    std::optional<std::string> chosen;
    std::optional<std::string> refusal;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "empty", "This folder has no package.json \u2014 choose the folder your rera.mdx is in."},
      {dir / "broken", "This folder has no package.json \u2014 choose the folder your rera.mdx is in."},
      {dir / "not-a-deck",
       "This folder doesn't look like a Vessa deck (no @vessa/rera dependency and no dev script)."},
  };
  // All rows use the same app, so a chooser flag left set by one refusal would make the next row
  // answer that a folder is already being chosen.
  for (const Case& c : cases) {
    auto answer = open_with(c.chosen);
    EXPECT_EQ(refusal(answer), c.refusal) << c.chosen.value_or("(nothing)");
    if (!c.refusal) {
      EXPECT_FALSE(std::get<0>(answer));
    }
  }
  // The deck check comes before the trust question: a folder that is refused never gets as far as
  // asking, and nothing is saved.
  EXPECT_TRUE(app.dialog.asked.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "data/local.json"));
  EXPECT_FALSE(folder_picker_open());

  // A chooser that fails as a job answers a sentence.
  app.dialog.on_pick = [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("no display"); };
  EXPECT_EQ(refusal(open_rera_folder(app)), "The folder chooser failed unexpectedly: no display");
  // The flag has to be released on the way out of an exception too, or no folder could be chosen
  // again until the program restarts.
  EXPECT_FALSE(folder_picker_open());
}

TEST_F(OpenFixture, OneChooserAtATime) {
  const std::string talk = deck("talk");
  // The first open waits in its trust question; the flag covers it to the
  // end, so a second open or a create is refused meanwhile.
  std::promise<void> asked, answer;
  // The future is shared because the lambda waits on it by reference, on the other thread, until
  // the test sets the answer.
  auto released = answer.get_future().share();
  app.dialog.on_ask = [&](const MessageDialog&) {
    // A promise takes its value once, so a second trust question would throw here.
    asked.set_value();
    released.wait();
    return true;
  };
  app.dialog.folders.push_back(talk);
  // std::launch::async forces a thread of its own. A deferred call would start only at
  // first.get(), and the wait on the next line would never end.
  auto first = std::async(std::launch::async, [&] { return open_rera_folder(app); });
  // Waits until the first open is inside its question; without this the second open could come
  // first and take the flag itself.
  asked.get_future().wait();
  EXPECT_EQ(refusal(open_rera_folder(app)), "A folder is already being chosen.");
  auto created = create_rera(app, "new-deck");
  // (No runtime on a machine without one is refused before the chooser.)
  if (auto* text = std::get_if<std::string>(&created); text && !text->starts_with("NO_RUNTIME: ")) {
    EXPECT_EQ(*text, "A folder is already being chosen.");
  }
  // One pick in all: the refused attempts never reached the chooser.
  EXPECT_EQ(app.dialog.picked_copy().size(), 1u);
  // Must come before first.get(), which would otherwise wait for an open that is itself waiting
  // for this answer.
  answer.set_value();
  auto opened = first.get();
  ASSERT_TRUE(std::holds_alternative<std::optional<FolderView>>(opened));
  EXPECT_TRUE(std::get<0>(opened));
  EXPECT_FALSE(folder_picker_open());
}

}  // namespace
}  // namespace vr
