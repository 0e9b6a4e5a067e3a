// Deck folders with real tools: presenting (install, dev server, readiness,
// the trust question, two starts at once, stops and forgets during a
// start), creating with a scaffolder, and revealing a folder. The runtime
// is a stand-in "bun" (fake_runtime.cpp) whose behaviour each deck folder
// sets in its file "fake-runtime".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <set>

#include "app/hooks.h"
#include "app/windows/rera_url.h"
#include "local/create_open.h"
#include "local/present.h"
#include "local/saved_folders.h"
#include "local/tools.h"
#include "process/process_support.h"
#include "support/stub_opener.h"
#include "support/temp_dir.h"
#include "unit/fake_platform.h"
#include "util/url.h"

namespace vr {
namespace {

using namespace vr::testing::process;
using testing::FakeApp;
using testing::TempDir;
using Result = std::variant<DeckAddress, std::string>;

// Turns either outcome into one string, so a test can compare an address and a refusal with the
// same EXPECT_EQ; the "address " prefix keeps a success from matching an error text.
std::string answer_text(const Result& r) {
  if (auto* a = std::get_if<DeckAddress>(&r)) return "address " + a->url;
  return std::get<std::string>(r);
}

class Decks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in runs as another user for the "foreign" case.
    ::chmod(dir.path().c_str(), 0755);
    app.data = dir.dir("data");
    bin = dir.dir("bin");
    std::filesystem::copy_file(VR_FAKE_RUNTIME, bin + "/bun");
    ::chmod((bin + "/bun").c_str(), 0755);
    // Copied into strings before setenv, because the pointer getenv returns need not stay valid
    // once the variable is changed.
    saved_path = std::getenv("PATH");
    saved_home = std::getenv("HOME");
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    setenv("HOME", dir.dir("home").c_str(), 1);
  }
  void TearDown() override {
    // The child is stopped before its entry is forgotten. Both calls also run for keys that have
    // no entry, such as the refused names in CreatingADeck.
    for (const auto& key : keys) {
      stop_rera_child(key);
      forget_entry(key);
    }
    // The environment belongs to the whole test process, so what a test changed, also in its body,
    // is put back before the next one runs.
    setenv("PATH", saved_path.c_str(), 1);
    setenv("HOME", saved_home.c_str(), 1);
    unsetenv("FAKE_SCAFFOLD");
    app_hooks() = AppHooks{};
  }

  // A listed deck folder whose stand-in runtime behaves as `config` says.
  std::string deck(const std::string& name, const std::string& config = "", bool trusted = true,
                   const std::string& package = R"({"name":"fake","scripts":{"dev":"vessa-deck dev"}})") {
    // The files are written before the folder is listed. Its two times start at 1, a value no real
    // present would leave, so a test can tell by last_used_at whether a present was recorded.
    dir.file(name + "/package.json", package);
    dir.file(name + "/fake-runtime", config);
    const std::string path = dir / name;
    change_saved_folders(app, [&](std::vector<Folder>& f) { f.push_back(Folder{path, name, trusted, 1, 1}); });
    // From here on TearDown stops the deck's server, also when the test leaves early through an
    // ASSERT.
    keys.push_back(path);
    return path;
  }
  // Returns only when the start has its answer, so a test that acts during a start runs this
  // through std::async.
  Result present(const std::string& key, const std::string& view = "rera", const ReadinessTimings& t = {}) {
    return start_dev_server(app, key, view, t);
  }
  // Needs an existing entry: at() does not add one, so asking for a phase can't make has_entry()
  // true by accident.
  FolderPhase phase(const std::string& key) {
    return rera_runtimes().with([&](ReraRuntimes& m) { return m.at(key).phase; });
  }
  std::optional<std::string> message(const std::string& key) {
    return rera_runtimes().with([&](ReraRuntimes& m) { return m.at(key).message; });
  }
  bool has_entry(const std::string& key) {
    return rera_runtimes().with([&](ReraRuntimes& m) { return m.count(key) > 0; });
  }
  // std::get throws when the folder isn't listed, which fails the test at that point.
  Folder saved(const std::string& key) { return std::get<Folder>(require_listed_folder(app, key)); }
  // The process group a mode of the stand-in ran in, once it has written it.
  pid_t group_of(const std::string& key, const std::string& mode) {
    // The closing newline shows that the number was written whole; without this wait a
    // half-written file could yield a wrong process group. A timeout is recorded as a failure, and
    // the test goes on with whatever the file holds.
    const std::string file = key + "/" + mode + ".pgid";
    EXPECT_TRUE(wait_until([&] { return testing::read_text(file).ends_with("\n"); }, 20)) << file;
    return static_cast<pid_t>(std::atol(testing::read_text(file).c_str()));
  }
  // The phases the main window was told of, in order.
  Strings phases_told(const testing::FakeWindow& main) {
    // The text searched for is 9 characters long, so the value starts at `at + 9` and ends before
    // the next quote. In "phase":"running" found at 0, the value runs from 9 up to the quote at
    // 16: 7 characters. Lines without a phase are skipped.
    Strings out;
    for (const auto& line : main.log) {
      const auto at = line.find("\"phase\":\"");
      if (at != std::string::npos) out.push_back(line.substr(at + 9, line.find('"', at + 9) - at - 9));
    }
    return out;
  }
  bool contains(const Strings& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // A missing line gives lines.size(), one past the last index. On the left of an EXPECT_LT that
  // fails the check, on the right it does not, so the later line's presence needs its own check or
  // wait.
  long index_of(const Strings& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  }
  // Takes out the tools' own output, whose place among the app's lines varies from run to run, so
  // that the rest can be compared exactly and in order. All copies of a dropped line go.
  Strings without(Strings lines, const Strings& dropped) {
    std::erase_if(lines, [&](const std::string& l) { return contains(dropped, l); });
    return lines;
  }

  // Declared before `app`, so it is destroyed after it: the folder holding the app's data outlasts
  // the app.
  TempDir dir{"vr-decks"};
  FakeApp app;
  std::string bin;
  std::vector<std::string> keys;
  std::string saved_path, saved_home;
};

TEST_F(Decks, AFirstPresentInstallsStartsAndOpensTheDeck) {
  auto main = app.open_window("main", "app://localhost/index.html");
  // The server listens only after 0.9 s, so the start really has to wait for readiness before it
  // can answer with an address.
  const std::string key = deck("talk", "listen_after_ms=900");
  const auto start = Clock::now();
  Result r = present(key);
  ASSERT_TRUE(std::holds_alternative<DeckAddress>(r)) << answer_text(r);
  const std::string url = std::get<DeckAddress>(r).url;
  const auto parsed = Url::parse(url);
  ASSERT_TRUE(parsed);
  // The port is known only once the deck runs; it is read from the answer and used to build the
  // expected command and log lines.
  const std::string port = parsed->port();
  EXPECT_EQ(url, "http://127.0.0.1:" + port + "/");
  std::printf("[ figures  ] install and start took %.2f s (the server listened after 0.9 s)\n", seconds_since(start));

  EXPECT_EQ(phases_told(*main), (Strings{"installing", "starting", "running"}));
  EXPECT_EQ(phase(key), FolderPhase::Running);
  EXPECT_TRUE(is_trusted_loopback(*parsed));
  EXPECT_GT(saved(key).last_used_at, 1u);
  // The deck's window is looked for only after the main queue has been pumped; present() alone
  // need not have opened it yet.
  app.main.pump();
  ASSERT_TRUE(app.open.count("rera"));
  EXPECT_EQ(app.open["rera"]->spec.url, url);

  // The log. What the tools print is read on threads of its own: each of
  // their lines follows its tool's "$" line, and the install's come in order.
  await_line(key, "ready on port " + port);
  // Taken after await_line has seen the server's last line. The install's two lines and this one
  // are then checked by their order only, as they arrive on other threads.
  const Strings lines = log_of(key);
  EXPECT_EQ(without(lines, {"resolving packages", "added 1 package", "ready on port " + port}),
            (Strings{"Using Bun at " + bin + "/bun", "Installing packages (first run only) \u2026", "$ bun install",
                     "$ bun run dev --port " + port + " --host 127.0.0.1 --strictPort", "\u2713 Running at " + url}));
  EXPECT_LT(index_of(lines, "$ bun install"), index_of(lines, "resolving packages"));
  EXPECT_LT(index_of(lines, "resolving packages"), index_of(lines, "added 1 package"));
  EXPECT_LT(index_of(lines, "$ bun run dev --port " + port + " --host 127.0.0.1 --strictPort"),
            index_of(lines, "ready on port " + port));

  // Presenting it again while it runs opens it again: no new line, no new
  // process, the presenter view's address.
  const pid_t server = group_of(key, "dev");
  // The log's running position: if it is unchanged after the two presents below, not a single line
  // was added.
  const uint64_t total = local_logs(key, 0).next;
  std::vector<Folder> folders = load_saved_folders(app);
  // Set back to 2 so that the check below sees the new present's own time. The first present
  // already stored a large value, which would pass the check even if the second stored nothing.
  folders[0].last_used_at = 2;
  save_saved_folders(app, folders);
  EXPECT_EQ(answer_text(present(key, "presenter")), "address " + url + "presenter");
  // The view's name is matched with its case: "Presenter" is not "presenter" and gets the deck's
  // plain address.
  EXPECT_EQ(answer_text(present(key, "Presenter")), "address " + url);
  EXPECT_EQ(local_logs(key, 0).next, total);
  EXPECT_GT(saved(key).last_used_at, 2u);
  app.main.pump();
  // The window from the first present is reused: each of the two presents navigates it, then
  // brings it forward, in that order.
  EXPECT_EQ(app.open["rera"]->log, (Strings{"navigate " + url + "presenter", "unminimize", "show", "focus",
                                            "navigate " + url, "unminimize", "show", "focus"}));

  // Stopped, its whole group ends; the next start installs nothing.
  stop_local_rera(app, key);
  EXPECT_TRUE(group_gone(server));
  // The address is trusted only while its server runs, so another program that later takes the
  // port doesn't inherit the trust.
  EXPECT_FALSE(is_trusted_loopback(*parsed));
  // Cleared so that phases_told() below reports the second start alone.
  main->log.clear();
  r = present(key);
  ASSERT_TRUE(std::holds_alternative<DeckAddress>(r)) << answer_text(r);
  EXPECT_EQ(phases_told(*main), (Strings{"starting", "running"}));
}

TEST_F(Decks, TheTrustQuestionIsAskedUntilTheUserOpens) {
  const std::string key = deck("untrusted", "", false);
  // Refuse first, then agree: the two presents below use these up in order.
  app.dialog.answers = {false, true};
  EXPECT_EQ(answer_text(present(key)), "Not opened.");
  // A refusal leaves no trace: the time stays at the 1 that deck() set, the folder stays untrusted
  // and nothing is logged.
  EXPECT_EQ(saved(key).last_used_at, 1u);
  EXPECT_FALSE(saved(key).trusted);
  EXPECT_TRUE(log_of(key).empty());
  Result r = present(key);
  ASSERT_TRUE(std::holds_alternative<DeckAddress>(r)) << answer_text(r);
  EXPECT_TRUE(saved(key).trusted);
  ASSERT_EQ(app.dialog.asked.size(), 2u);
  EXPECT_EQ(app.dialog.asked[1].title, "Open this deck folder?");
  EXPECT_EQ(app.dialog.asked[1].buttons, (Strings{"Open", "Cancel"}));
  // Trusted now: never asked again.
  EXPECT_EQ(answer_text(present(key)), answer_text(r));
  EXPECT_EQ(app.dialog.asked.size(), 2u);
}

TEST_F(Decks, ASecondStartMeanwhileIsRefused) {
  // During the trust question.
  const std::string asking = deck("asking", "", false);
  // `asked` tells the test that the question is up, `open` holds the answer back until the second
  // start was tried. Setting `asked` twice would throw, so the hook serves one question only.
  std::promise<void> asked, open;
  auto opened = open.get_future().share();
  app.dialog.on_ask = [&](const MessageDialog&) {
    asked.set_value();
    opened.wait();
    return true;
  };
  auto first = std::async(std::launch::async, [&] { return present(asking); });
  asked.get_future().wait();
  EXPECT_EQ(answer_text(present(asking)), "It's already starting \u2014 give it a moment.");
  open.set_value();
  EXPECT_TRUE(std::holds_alternative<DeckAddress>(first.get()));
  // The refused start didn't put a question of its own.
  EXPECT_EQ(app.dialog.asked_copy().size(), 1u);

  // Two starts arriving together (the tray and a page): one starts.
  const std::string both = deck("both", "listen_after_ms=1500");
  auto a = std::async(std::launch::async, [&] { return present(both); });
  auto b = std::async(std::launch::async, [&] { return present(both); });
  // Either thread may win, so the answers are compared without regard to order.
  std::multiset<std::string> answers;
  std::string url;
  for (auto* f : {&a, &b}) {
    Result r = f->get();
    if (auto* address = std::get_if<DeckAddress>(&r)) url = address->url;
    answers.insert(std::holds_alternative<DeckAddress>(r) ? "address" : std::get<std::string>(r));
  }
  EXPECT_EQ(answers, (std::multiset<std::string>{"address", "It's already starting \u2014 give it a moment."}));
  const Strings lines = log_of(both);
  // "$ bun install" doesn't match this prefix; only starts of the dev server are counted.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("$ bun run"); }),
            1);
  EXPECT_EQ(phase(both), FolderPhase::Running);
}

TEST_F(Decks, AStopOrForgetDuringTheInstallEndsTheStart) {
  for (const bool forget : {false, true}) {
    auto main = app.open_window("main", "app://localhost/index.html");
    const std::string key = deck(forget ? "forgotten" : "stopped", "install=hang");
    auto started = std::async(std::launch::async, [&] { return present(key); });
    // Waits until the install has really begun; a stop sent sooner would test a start with no tool
    // running yet.
    const pid_t install = group_of(key, "install");
    await_line(key, "resolving packages");
    EXPECT_EQ(phase(key), FolderPhase::Installing);
    if (forget) {
      local_forget(app, key);
    } else {
      stop_local_rera(app, key);
    }
    EXPECT_TRUE(group_gone(install)) << "the install goes with the stop";
    // get() also waits for the start's own thread, so what follows sees the state after both the
    // stop and the interrupted start are done.
    EXPECT_EQ(answer_text(started.get()), "Stopped before it was ready.");
    EXPECT_FALSE(std::filesystem::exists(key + "/dev.pgid")) << "no dev server was started";
    if (forget) {
      EXPECT_FALSE(has_entry(key));
      // The deck left is "stopped" from the first round: two were listed by now and one is
      // forgotten.
      EXPECT_TRUE(load_saved_folders(app).size() == 1u);
    } else {
      EXPECT_EQ(phase(key), FolderPhase::Stopped);
      // A stop asked for by the user is no error, so it leaves no message behind.
      EXPECT_EQ(message(key), std::nullopt);
      EXPECT_EQ(log_of(key).back(), "\u25a0 Stopped.");
      EXPECT_EQ(phases_told(*main), (Strings{"installing", "stopped"}));
      // And it can be started again.
      std::filesystem::remove(key + "/fake-runtime");
      // An empty configuration in place of "install=hang", or the new start would hang as the
      // first did.
      dir.file("stopped/fake-runtime", "");
      EXPECT_TRUE(std::holds_alternative<DeckAddress>(present(key)));
    }
    app.open.erase("main");
  }
}

TEST_F(Decks, AStartThatFailsEndsInError) {
  const std::string no_dev_package = R"({"name":"fake"})";
  struct Case {
    std::string name;
    std::string config;
    std::string package;
    std::string answer;
    std::string logged;  // the start of a line of the tools' output the log keeps
  };
  const std::string defaults = R"({"name":"fake","scripts":{"dev":"vessa-deck dev"}})";
  const Case cases[] = {
      {"install-fails", "install=fail", defaults, "bun install failed (exit status: 1) \u2014 see the log.",
       "error: no such package @vessa/rera"},
      {"exits", "dev=exit", defaults, "The dev server stopped before it was ready \u2014 see the log.",
       "error: something is wrong with this deck"},
      {"no-dev-script", "", no_dev_package, "This deck has no dev script to run.", "added 1 package"},
      // Another user's listener on the port is never taken for the deck.
      {"foreign", "dev=foreign", defaults, "The dev server stopped before it was ready \u2014 see the log.",
       "port "},
  };
  for (const Case& c : cases) {
    const std::string key = deck(c.name, c.config, true, c.package);
    // The same text must turn up in three places: the answer, the entry's message and, after a
    // cross, the log.
    Result r = present(key);
    EXPECT_EQ(answer_text(r), c.answer) << c.name;
    EXPECT_EQ(phase(key), FolderPhase::Error) << c.name;
    EXPECT_EQ(message(key), c.answer) << c.name;
    // The tools' last lines may reach the log after the failure's own line.
    EXPECT_TRUE(wait_until(
        [&] {
          const Strings lines = log_of(key);
          return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.logged); });
        },
        10))
        << c.name;
    EXPECT_TRUE(contains(log_of(key), "\u2717 " + c.answer)) << c.name;
    for (const auto& line : log_of(key)) EXPECT_FALSE(line.starts_with("\u2713 Running")) << c.name;
    stop_rera_child(key);
  }
  // A later present is no busy one: the packages are there now.
  const Strings before = log_of(dir / "no-dev-script");
  EXPECT_EQ(answer_text(present(dir / "no-dev-script")), "This deck has no dev script to run.");
  const Strings after = log_of(dir / "no-dev-script");
  EXPECT_FALSE(contains(Strings(after.begin() + static_cast<long>(before.size()), after.end()),
                        "Installing packages (first run only) \u2026"));

  // A node_modules that is a file counts as missing.
  const std::string file_modules = deck("file-modules", "dev=exit");
  // Written before the present: an empty file where the packages' folder would be, so a mere check
  // that the path exists would wrongly skip the install.
  dir.file("file-modules/node_modules", "");
  present(file_modules);
  EXPECT_TRUE(contains(log_of(file_modules), "Installing packages (first run only) \u2026"));

  // A server that never listens is stopped at the limit.
  const std::string never = deck("never", "dev=never");
  ReadinessTimings quick;
  // 1.5 s in place of the usual limit keeps the test short. The "two minutes" in the answer is
  // fixed text and doesn't follow this value.
  quick.limit = std::chrono::milliseconds(1500);
  EXPECT_EQ(answer_text(present(never, "rera", quick)), "The dev server didn't start within two minutes.");
  EXPECT_TRUE(group_gone(group_of(never, "dev")));
  EXPECT_EQ(phase(never), FolderPhase::Error);
}

TEST_F(Decks, FoldersThatAreNotListedOrGone) {
  const std::string gone = deck("gone");
  std::filesystem::remove_all(gone);
  EXPECT_EQ(answer_text(present(gone)), "That folder no longer exists.");
  // This folder doesn't exist either, yet the answer is about the list: being listed is checked
  // before being there.
  EXPECT_EQ(answer_text(present(dir / "unlisted")), std::string(kNotListed));
  EXPECT_FALSE(has_entry(gone));
  EXPECT_FALSE(has_entry(dir / "unlisted"));
}

TEST_F(Decks, CreatingADeck) {
  const std::string parent = dir.dir("projects");
  // A deck created through the link is expected under `parent` itself: the chosen folder is
  // resolved before it becomes the key.
  dir.link("via-link", parent);
  dir.file("projects/taken/file", "x");
  // An existing folder is accepted as long as it is empty; "taken" above has a file in it and is
  // refused.
  dir.dir("projects/empty-one");
  struct Case {
    std::string scaffold;
    std::string name;
    std::optional<std::string> chosen;
    std::string answer;  // "" for success
  } cases[] = {
      {"writes", "my-deck", dir / "via-link", ""},
      {"writes", "empty-one", parent, ""},
      {"nothing", "left-nothing", parent, "The scaffolder finished but left no package.json."},
      {"fails", "broken", parent, "bun x @vessa/create-deck@latest broken failed (exit status: 1) \u2014 see the log."},
      {"writes", "taken", parent, parent + "/taken already exists and isn't empty."},
      {"writes", "Bad Name", parent, "Use lowercase letters, digits and dashes for the deck's folder name."},
      {"writes", "cancelled", std::nullopt, "Cancelled."},
  };
  for (const Case& c : cases) {
    setenv("FAKE_SCAFFOLD", c.scaffold.c_str(), 1);
    const size_t picks = app.dialog.picked.size();
    // Queued before the call, as the chooser is answered from this list; nullopt stands for a
    // chooser closed without a choice.
    app.dialog.folders.push_back(c.chosen);
    const std::string key = parent + "/" + c.name;
    // Recorded before the outcome is known, so a creation that fails with an entry left behind is
    // cleaned up too.
    keys.push_back(key);
    auto created = create_rera(app, c.name);
    if (c.answer.empty()) {
      // The streamed std::get is evaluated only when the assertion fails, when `created` does hold
      // a string.
      ASSERT_TRUE(std::holds_alternative<FolderView>(created)) << std::get<std::string>(created);
      const FolderView& view = std::get<FolderView>(created);
      EXPECT_EQ(view.folder.path, key);
      EXPECT_EQ(view.folder.name, c.name);
      EXPECT_TRUE(view.folder.trusted);
      // Equal times: the deck was added but not presented since.
      EXPECT_EQ(view.folder.added_at, view.folder.last_used_at);
      EXPECT_EQ(view.phase, "idle");
      await_line(key, "scaffolding " + c.name);
      const Strings lines = log_of(key);
      EXPECT_EQ(without(lines, {"scaffolding " + c.name}),
                (Strings{"Creating " + key + " \u2026", "$ bun x @vessa/create-deck@latest " + c.name,
                         "\u2713 Created. Press Present to install its packages and start it."}));
      EXPECT_LT(index_of(lines, "$ bun x @vessa/create-deck@latest " + c.name), index_of(lines, "scaffolding " + c.name));
      EXPECT_EQ(saved(key).name, c.name);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(created)) << c.name;
    EXPECT_EQ(std::get<std::string>(created), c.answer);
    EXPECT_TRUE(std::holds_alternative<std::string>(require_listed_folder(app, key))) << c.name;
    // Among the refused cases, those with "writes" are turned down before the scaffolder runs and
    // leave no entry. "nothing" and "fails" do run it, so their entry stays, in Error and with its
    // log.
    if (c.scaffold == "writes") {
      EXPECT_FALSE(has_entry(key)) << c.name << ": nothing was begun";
    } else {
      EXPECT_EQ(phase(key), FolderPhase::Error);
      EXPECT_TRUE(contains(log_of(key), "\u2717 " + c.answer)) << c.name;
    }
    if (c.name == "Bad Name") {
      EXPECT_EQ(app.dialog.picked.size(), picks) << "no chooser for a bad name";
      // The name was refused before the chooser opened, so the folder queued for it is still
      // there; left in place, it would come ahead of the answer meant for "cancelled".
      app.dialog.folders.clear();
    }
  }
  EXPECT_EQ(app.dialog.picked.back(), "Where should the new deck go?");
}

TEST_F(Decks, RevealingAFolder) {
  const std::string log = testing::install_stub_opener();
  std::filesystem::remove(log);
  const std::string here = dir.dir("decks/here");
  const std::string file = dir.file("decks/now-a-file", "x");
  save_saved_folders(app, {{here, "here", true, 1, 1},
                           {file, "file", true, 1, 1},
                           {dir / "decks/gone", "gone", true, 1, 1}});
  struct Case {
    std::string path;
    std::optional<std::string> answer;
    bool opened;
  };
  const Case cases[] = {
      {here, std::nullopt, true},
      {dir / "decks/gone", std::nullopt, true},  // handed over all the same
      {file, "That folder no longer exists.", false},
      {dir / "decks/unlisted", std::string(kNotListed), false},
  };
  // The openers run side by side and may write in any order; a multiset ignores the order but
  // still notices a path opened twice.
  std::multiset<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(local_reveal(app, c.path), c.answer) << c.path;
    if (c.opened) expected.insert(c.path);
  }
  // The openers run on their own: wait for what they wrote.
  auto seen = [&] {
    std::multiset<std::string> lines;
    std::istringstream in(testing::read_text(log));
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  };
  EXPECT_TRUE(wait_until([&] { return seen().size() >= expected.size(); }, 10));
  // The wait above ends as soon as enough lines are there. This pause gives an opener that
  // shouldn't have run time to write its line, which the exact comparison then catches.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(seen(), expected);

  // Without an opener on PATH: the system's text for the failed start.
  setenv("PATH", dir.dir("no-opener").c_str(), 1);
  EXPECT_EQ(local_reveal(app, here), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vr
