// The deck folders' live state: log paging, colour escapes, phase changes
// with their events and tray rebuilds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/hooks.h"
#include "fake_platform.h"
#include "local/runtimes.h"
#include "local/tools.h"

namespace vr {
namespace {

using testing::FakeApp;

bool has_entry(const std::string& key) {
  return rera_runtimes().with([&](ReraRuntimes& map) { return map.count(key) > 0; });
}

void forget_entry(const std::string& key) {
  rera_runtimes().with([&](ReraRuntimes& map) { map.erase(key); });
}

TEST(ReraLogs, PagesFollowTheCursorOverTheRetainedLines) {
  const std::string key = "/decks/paging";
  for (int i = 0; i < 2500; ++i) append_rera_log(key, "line " + std::to_string(i));

  struct Case {
    uint64_t since;
    size_t count;
    std::string first;
  };
  // 2500 lines appended, 2000 kept: numbers 500 to 2499.
  const Case cases[] = {
      {0, 2000, "line 500"},    {499, 2000, "line 500"}, {500, 2000, "line 500"}, {501, 1999, "line 501"},
      {2400, 100, "line 2400"}, {2499, 1, "line 2499"},  {2500, 0, ""},           {9999, 0, ""},
  };
  for (const Case& c : cases) {
    LogPage page = local_logs(key, c.since);
    EXPECT_EQ(page.lines.size(), c.count) << "since " << c.since;
    EXPECT_EQ(page.next, 2500u) << "since " << c.since;
    if (c.count > 0) {
      EXPECT_EQ(page.lines.front(), c.first) << "since " << c.since;
      EXPECT_EQ(page.lines.back(), "line 2499") << "since " << c.since;
    }
  }
  EXPECT_EQ(log_page_json(local_logs(key, 2498)).dump(), R"({"lines":["line 2498","line 2499"],"next":2500})");
  forget_entry(key);
}

TEST(ReraLogs, AKeyWithoutAnEntryAnswersNothingAndMakesNoEntry) {
  const std::string key = "/decks/never-used";
  LogPage page = local_logs(key, 7);
  EXPECT_TRUE(page.lines.empty());
  EXPECT_EQ(page.next, 0u);
  EXPECT_FALSE(has_entry(key));
  EXPECT_EQ(log_page_json(page).dump(), R"({"lines":[],"next":0})");
}

TEST(ReraLogs, ColourEscapesAreRemoved) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\x1b[32mgreen\x1b[0m", "green"},
      {"\x1b[1;31;4mbold red\x1b[K!", "bold red!"},
      {"ends in escape\x1b", "ends in escape"},
      {"title \x1b]0;name", "title ]0;name"},       // ESC before anything but "[" goes alone
      {"cut \x1b[12;", "cut "},                     // no letter: the rest goes
      {"wide \x1b[1\u00e9m after", "wide  after"},  // é is no ASCII letter: the sequence goes on to "m"
      {"\x1b\x1b[2Jtwice", "twice"},                // the second ESC starts a sequence of its own
      {"caf\u00e9 \u2713", "caf\u00e9 \u2713"},
      {"\x1b[1m\x1b[0m", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_colour_escapes(c.in), c.out) << c.in;

  // A line of escapes only is kept as an empty line, and counted.
  const std::string key = "/decks/escapes";
  append_rera_log(key, "\x1b[1m\x1b[0m");
  append_rera_log_str(key, "\x1b[33mwarn\x1b[0m");
  LogPage page = local_logs(key, 0);
  EXPECT_EQ(page.lines, (std::vector<std::string>{"", "warn"}));
  EXPECT_EQ(page.next, 2u);
  forget_entry(key);
}

// Every line of the log, whoever writes it, is cut where its text written in
// the answer's JSON would pass kMaxLogLineBytes, on a whole character, and
// then ends in "…"; the answer shows ill-formed UTF-8 as U+FFFD, and so
// does the log.
// A long text told by its size and its last bytes, written as JSON.
std::string told(const std::string& text) {
  const std::string end = text.substr(text.size() - std::min<size_t>(text.size(), 8));
  return std::to_string(text.size()) + " bytes ending " +
         nlohmann::json(end).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

TEST(ReraLogs, EveryLineIsCutByItsSizeInTheAnswer) {
  const std::string key = "/decks/cut";
  const std::string more = "\u2026";
  auto times = [](const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string in;
    std::string kept;  // the stored line
  };
  const size_t max = kMaxLogLineBytes;
  const Case cases[] = {
      {"short", "short \x01 \"line\"", "short \x01 \"line\""},
      {"ASCII at the cut", std::string(max, 'x'), std::string(max, 'x')},
      {"ASCII past it", std::string(max + 1, 'x'), std::string(max, 'x') + more},
      // 682 controls take 4,092 bytes as "\u0001" each; 683 take 4,098.
      {"controls at the cut", std::string(682, '\x01'), std::string(682, '\x01')},
      {"controls past it", std::string(683, '\x01'), std::string(682, '\x01') + more},
      {"quotes", std::string(3 * max, '"'), std::string(max / 2, '"') + more},
      {"backslashes and tabs", times("\\\t", max), times("\\\t", max / 4) + more},
      {"a short escape fits the room left", std::string(max - 2, 'x') + "\n" + "y",
       std::string(max - 2, 'x') + "\n" + more},
      {"a wide character does not", std::string(max - 2, 'x') + "\u20ac", std::string(max - 2, 'x') + more},
      {"ill-formed bytes", "bad \xff byte", "bad \ufffd byte"},
      {"continuation bytes alone", std::string(2 * max, '\x80'), times("\ufffd", max / 3) + more},
      {"colour escapes go before the cut", "\x1b[31m" + std::string(2 * max, '\x02') + "\x1b[0m",
       std::string(max / 6, '\x02') + more},
  };
  for (const Case& c : cases) {
    forget_entry(key);
    append_rera_log(key, c.in);
    const auto lines = local_logs(key, 0).lines;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // Compared whole; a difference is told by the sizes and the ends.
    EXPECT_TRUE(lines[0] == c.kept) << c.name << ": kept " << told(lines[0]) << ", expected " << told(c.kept);
  }
  forget_entry(key);
}

class ReraStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    main = app.open_window("main", "app://localhost/index.html");
    main->log.clear();
    app_hooks().request_tray_rebuild = [this](App&) { ++rebuilds; };
  }
  void TearDown() override {
    app_hooks().request_tray_rebuild = nullptr;
    forget_entry(key);
  }
  ReraRuntime snapshot() {
    return rera_runtimes().with([&](ReraRuntimes& map) {
      const ReraRuntime& rt = map.at(key);
      ReraRuntime copy;
      copy.log = rt.log;
      copy.log_total = rt.log_total;
      copy.message = rt.message;
      copy.port = rt.port;
      copy.phase = rt.phase;
      return copy;
    });
  }
  std::string event(const std::string& phase) const {
    return "eval window.__reraShell&&window.__reraShell._emit(\"local\",{\"path\":" + std::string("\"") + key +
           "\",\"phase\":\"" + phase + "\"})";
  }

  FakeApp app;
  std::shared_ptr<testing::FakeWindow> main;
  int rebuilds = 0;
  std::string key = "/decks/status";
};

TEST_F(ReraStatus, PhasesKeepThePortOnlyWhileStartingOrRunning) {
  struct Step {
    FolderPhase phase;
    bool port_before;  // set_rera_port(5173) first
    bool port_after;
  };
  const Step steps[] = {
      {FolderPhase::Starting, true, true},    {FolderPhase::Running, false, true},  {FolderPhase::Running, false, true},
      {FolderPhase::Stopped, false, false},   {FolderPhase::Error, true, false},    {FolderPhase::Idle, true, false},
      {FolderPhase::Installing, true, false}, {FolderPhase::Creating, true, false},
  };
  std::vector<std::string> expected_events;
  for (const Step& s : steps) {
    if (s.port_before) set_rera_port(key, 5173);
    set_rera_status(app, key, s.phase);
    ReraRuntime rt = snapshot();
    EXPECT_EQ(rt.phase, s.phase);
    EXPECT_EQ(rt.port.has_value(), s.port_after) << phase_text(s.phase);
    expected_events.push_back(event(std::string(phase_text(s.phase))));
  }
  // Every call tells the page and the tray, also when the phase stays.
  EXPECT_EQ(main->log, expected_events);
  EXPECT_EQ(rebuilds, static_cast<int>(std::size(steps)));
}

TEST_F(ReraStatus, AMessageIsStoredAndLoggedAndACallWithoutOneClearsIt) {
  append_rera_log(key, "$ bun install");
  set_rera_status(app, key, FolderPhase::Error, "bun install failed (exit status: 1) — see the log.");
  ReraRuntime rt = snapshot();
  EXPECT_EQ(rt.message, "bun install failed (exit status: 1) — see the log.");
  EXPECT_EQ(rt.log.back(), "✗ bun install failed (exit status: 1) — see the log.");
  EXPECT_EQ(rt.log_total, 2u);

  set_rera_status(app, key, FolderPhase::Idle);
  rt = snapshot();
  EXPECT_FALSE(rt.message.has_value());
  EXPECT_EQ(rt.log_total, 2u);
  // The message never reaches the event.
  EXPECT_EQ(main->log, (std::vector<std::string>{event("error"), event("idle")}));
}

TEST_F(ReraStatus, TheBunInstallerIsAnEntryLikeAnyOther) {
  key = std::string(RUNTIME_KEY);
  set_rera_status(app, key, FolderPhase::Installing);
  append_rera_log(key, "downloading");
  EXPECT_EQ(main->log, (std::vector<std::string>{event("installing")}));
  EXPECT_EQ(
      main->log.front(),
      "eval window.__reraShell&&window.__reraShell._emit(\"local\",{\"path\":\"runtime\",\"phase\":\"installing\"})");
  EXPECT_EQ(local_logs("runtime", 0).lines, std::vector<std::string>{"downloading"});
}

TEST_F(ReraStatus, WithoutAMainWindowThePhaseIsStillStored) {
  app.open.erase("main");
  set_rera_status(app, key, FolderPhase::Running);
  EXPECT_EQ(snapshot().phase, FolderPhase::Running);
  EXPECT_EQ(rebuilds, 1);
}

}  // namespace
}  // namespace vr
