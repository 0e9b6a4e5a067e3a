// The update state machine with fakes around it: an update source that
// answers what the test says, a clock, sleeping that only records, tasks and
// dialog threads that run when the test says so, and an installer that
// records what it was given.
#include "updates/updates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>

#include "app/hooks.h"
#include "unit/fake_platform.h"

namespace vr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeApp;

// Thrown by the fake sleep to end the update loop.
struct StopLoop {};

// Answers checks and downloads as the harness says.
struct ScriptedSource : UpdateSource {
  // Both functions are filled in by `build_updater` before the source is handed over. Calling an
  // empty `std::function` would throw `std::bad_function_call`, so a source made elsewhere has to
  // set both itself.
  std::function<UpdateCheckResult()> on_check;
  std::function<DownloadResult(const DownloadProgress&)> on_download;
  UpdateCheckResult check() const override { return on_check(); }
  // The release is ignored, so a test can't tell from here which one was asked for. The progress
  // callback is passed on unchanged, which lets a test report pieces from inside the download.
  DownloadResult download(const Release&, const DownloadProgress& progress) const override {
    return on_download(progress);
  }
};

// Builds a release record. `raw` is what decides whether the update is required: a JSON `true`
// under `mandatory`, or a `minimum_version` above the running 0.3.1. The version itself plays no
// part in that.
Release release(const std::string& version, json raw = json::object(), std::optional<std::string> notes = {}) {
  Release r;
  r.version = version;
  r.notes = std::move(notes);
  r.url = "https://cdn.example/pkg";
  r.raw = std::move(raw);
  return r;
}

// The log line of a window starts with this text, then comes the JSON payload and one closing
// parenthesis. The prefix ends in the comma before the payload, so changing the emitted script
// means changing this constant too.
const std::string kEmit = R"(eval window.__reraShell&&window.__reraShell._emit("update",)";

// Holds the fakes, the recorded calls and the `Updates` object under test. The lambdas in the
// environment capture `this`, so a harness has to stay where it was built: a copy or a move would
// leave them pointing at the old object. They read the fields when called, so a test can change an
// answer between a check and an install.
struct Harness {
  Harness() {
    app.open_window("main");
    // This hook is global and captures this harness, so two harnesses alive at once would count
    // each other's rebuilds. The tables below therefore build one per pass and let it end before
    // the next.
    app_hooks().request_tray_rebuild = [this](App&) { ++rebuilds; };
    UpdateEnvironment env;
    // Jobs are queued and not run, so a test can look at the state between the moment a job is
    // started and the moment it does its work.
    env.spawn_task = [this](std::function<void()> job) { tasks.push_back(std::move(job)); };
    env.spawn_thread = [this](std::function<void()> job) { threads.push_back(std::move(job)); };
    // Sleeping takes no real time: it moves the fake clock on by the pause, so waits and the age
    // of the last check agree. A pause of 600 s adds 600,000 to `now`.
    env.sleep = [this](std::chrono::milliseconds pause) {
      sleeps.push_back(pause);
      now += static_cast<uint64_t>(pause.count());
      // Runs after the clock has moved and before the limit is tested, so the last sleep is seen
      // by the test as well. With a limit of 4, `on_wake` runs four times.
      if (on_wake) on_wake();
      // The throw is how a test gets out of `update_loop`. `StopLoop` has no base class, so a
      // handler for `std::exception` does not swallow it. With a limit of 45, exactly 45 sleeps
      // are recorded and nothing after the last one runs.
      if (sleeps.size() >= sleep_limit) throw StopLoop{};
    };
    env.now_millis = [this] { return now; };
    // Gives either a source or the reason there is none. The count goes up before the error is
    // looked at, so failed builds are included and an unchanged count proves that no check got
    // this far.
    env.build_updater = [this]() -> std::variant<std::unique_ptr<UpdateSource>, std::string> {
      ++builds;
      if (build_error) return *build_error;
      auto source = std::make_unique<ScriptedSource>();
      // Forwards to the harness field of the same name and looks it up on each call, so a test may
      // replace `on_check` even after the source exists.
      source->on_check = [this] {
        ++checks;
        return on_check();
      };
      source->on_download = [this](const DownloadProgress& progress) {
        ++downloads;
        return on_download(progress);
      };
      return std::unique_ptr<UpdateSource>(std::move(source));
    };
    // Writes the event before it looks for a failure, so a failed install still shows up in
    // `events`. The two paths returned on success are the ones the expected events and messages
    // spell out.
    env.install = [this](const DownloadedUpdate& update) -> InstallOutcome {
      events.push_back("install " + update.release.version + " " + update.package);
      if (install_failure) return *install_failure;
      return ReplacedInstallation{"/opt/Vessa.AppImage", "/opt/.Vessa.AppImage.previous"};
    };
    // An empty result means the previous installation is back in place; a string is the reason it
    // isn't, which ends up in the error message after the reason for the failed start.
    env.put_back = [this](const ReplacedInstallation& replaced) {
      events.push_back("put back " + replaced.previous);
      return put_back_failure;
    };
    env.let_go = [this](const ReplacedInstallation& replaced) { events.push_back("let go of " + replaced.previous); };
    env.installation_refusal = [this] { return installation_refusal; };
    env.check_package = [this](const DownloadedUpdate&) { return check_refusal; };
    // Recorded before the result is given, so a package that doesn't start still counts as tried.
    env.try_package = [this](App&, const DownloadedUpdate& update) {
      tried.push_back(update.release.version + " " + update.package);
      return start_failure;
    };
    // Stopping and marking are two separate steps: the call stops the decks and returns a function
    // that marks them stopped later. Each leaves its own event, so the tests can see that the
    // marking happens only when the application carries on after a failed install or restart.
    env.stop_all_local_decks = [this] {
      events.push_back("stop decks");
      return std::function<void(App&)>([this](App&) { events.push_back("mark decks stopped"); });
    };
    env.updates_switched_off = [this] { return switched_off; };
    // Comes last because the environment is moved away here: a callback set on `env` after this
    // line would not reach `updates`.
    updates = std::make_unique<Updates>(std::move(env));
  }
  // The hook outlives the harness. Left in place, it would write to `rebuilds` of a destroyed
  // object at the next status change.
  ~Harness() { app_hooks().request_tray_rebuild = nullptr; }

  // Runs queued tasks and threads, and what they queue, until none is left.
  void run_queued() {
    // Tasks go before threads, and the choice is made anew for each job. A check queued as a task
    // therefore finishes first, and the dialog it starts on a thread is run in the same call.
    while (!tasks.empty() || !threads.empty()) {
      auto& queue = !tasks.empty() ? tasks : threads;
      // The job is taken off its queue before it runs, so the queue holds only outstanding work
      // while the job adds to it or if it throws.
      auto job = std::move(queue.front());
      queue.pop_front();
      job();
    }
  }

  // The "update" payloads the main window was sent, in order.
  std::vector<nlohmann::ordered_json> update_events() {
    // Expects the main window to be open. `ordered_json` keeps the keys in the order they were
    // sent, which lets a test compare `dump()` with an exact string; plain `json` would sort them.
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : app.open["main"]->log)
      if (line.rfind(kEmit, 0) == 0)
        out.push_back(nlohmann::ordered_json::parse(line.substr(kEmit.size(), line.size() - kEmit.size() - 1)));
    return out;
  }
  std::vector<std::string> dialog_titles() {
    std::vector<std::string> out;
    for (const auto& d : app.dialog.asked) out.push_back(d.title);
    return out;
  }
  std::string state() { return std::string(update_state_name(updates->update_status_snapshot().state)); }

  // A check that finds `version` (with the release record `raw`) and
  // downloads "PKG".
  UpdateStatus download(const std::string& version, json raw = json::object(), bool interactive = false) {
    // Captures by copy because the lambda stays in `on_check` after this method has returned. Both
    // scripts remain set, so later checks on the same harness find the same release.
    on_check = [=] { return UpdateCheckResult(release(version, raw)); };
    on_download = [](const DownloadProgress&) { return DownloadResult(std::string("PKG")); };
    // The check runs to its end inside this call, download included. A dialog it starts is only
    // queued and needs `run_queued` to appear.
    return updates->check_for_update(app, interactive);
  }

  // Declared before `updates`, so it is destroyed after it.
  FakeApp app;
  std::unique_ptr<Updates> updates;
  std::deque<std::function<void()>> tasks, threads;
  std::vector<std::chrono::milliseconds> sleeps;
  // High enough to stay out of the way, yet a loop test that sets no limit of its own still ends.
  size_t sleep_limit = 1000;
  std::function<void()> on_wake;
  // Milliseconds, moved only by the fake sleep and by the tests. It isn't 0, because `lastCheck`
  // is 0 until a check has finished and the two must stay distinguishable.
  uint64_t now = 1'700'000'000'000;
  int builds = 0, checks = 0, downloads = 0, rebuilds = 0;
  // When set, building the updater fails with this text and neither `on_check` nor `on_download`
  // is called.
  std::optional<std::string> build_error;
  std::function<UpdateCheckResult()> on_check = [] { return UpdateCheckResult(NoUpdate{}); };
  // A test that reaches a download it didn't script ends in the error state with this reason
  // instead of passing by accident.
  std::function<DownloadResult(const DownloadProgress&)> on_download = [](const DownloadProgress&) {
    return DownloadResult(DownloadFailure{"not expected"});
  };
  std::optional<std::string> installation_refusal;  // why this copy can install nothing
  std::optional<std::string> check_refusal;         // why the package cannot install here
  std::optional<std::string> start_failure;         // why it doesn't start here
  // Set, the installer reports this reason and nothing counts as replaced, so neither "put back"
  // nor "let go" may follow.
  std::optional<std::string> install_failure;
  std::optional<std::string> put_back_failure;
  bool switched_off = false;
  // One list for stopping, installing, putting back and letting go, so comparing it checks their
  // order as well as their presence.
  std::vector<std::string> events;
  std::vector<std::string> tried;  // the packages started to try them
};

TEST(Updates, AStatusChangeReachesThePagesAndTheMenus) {
  Harness h;
  // Before the first check the time is 0, and the idle state adds no fields of its own.
  EXPECT_EQ(update_status_to_json(h.updates->update_status_snapshot()),
            R"({"current":"0.3.1","state":"idle","lastCheck":0})");

  // A single change sends a single script with the whole status in it, so a page needs no earlier
  // one to make sense of it. The unknown size travels as `null`, not as a missing key.
  h.updates->set_update_state(h.app, UpdateDownloading{"0.4.0", 10, std::nullopt});
  ASSERT_EQ(h.app.open["main"]->log.size(), 1u);
  EXPECT_EQ(h.app.open["main"]->log[0],
            kEmit + R"({"current":"0.3.1","state":"downloading","version":"0.4.0","received":10,"total":null,)"
                    R"("lastCheck":0}))");
  EXPECT_EQ(h.rebuilds, 1);

  // Without a main window the menus are still rebuilt.
  h.app.open.erase("main");
  h.updates->set_update_state(h.app, UpdateError{"x"});
  EXPECT_EQ(h.rebuilds, 2);
}

// The two readers split the states: a version is offered only while an update is ready, whether or
// not it is required or deferred, and busy holds only while checking or downloading. An error is
// neither, so the menu can start a new check.
TEST(Updates, WhatTheMenusReadOfEachState) {
  Harness h;
  struct Case {
    UpdateState state;
    std::optional<std::string> ready;
    bool busy;
  } cases[] = {
      {UpdateIdle{}, std::nullopt, false},
      {UpdateChecking{}, std::nullopt, true},
      {UpdateUpToDate{1}, std::nullopt, false},
      {UpdateDownloading{"0.4.0", 0, 5}, std::nullopt, true},
      {UpdateReady{"0.4.0", std::nullopt, false, false}, "0.4.0", false},
      {UpdateReady{"0.4.1", std::nullopt, true, true}, "0.4.1", false},
      {UpdateError{"no"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    h.updates->set_update_state(h.app, c.state);
    EXPECT_EQ(h.updates->ready_update_version(), c.ready) << update_state_name(c.state);
    EXPECT_EQ(h.updates->update_busy(), c.busy) << update_state_name(c.state);
  }
}

TEST(Updates, ChecksEndInTheStateOfTheirOutcome) {
  // Two rows pin down what makes a release required. The string "true" under `mandatory` is not
  // enough, only the JSON value is. A `minimum_version` of 0.3.2 is, since 0.3.1 lies below it,
  // even though the release offered there is the older 0.2.0.
  struct Case {
    std::string name;
    std::optional<std::string> build_error;
    UpdateCheckResult found;
    DownloadResult downloaded;
    std::string end;  // the final status; "@" stands for the check's time
    std::string logged;
    std::optional<std::string> installation_refusal = {};  // this copy can install nothing
  } cases[] = {
      {"no update", std::nullopt, NoUpdate{}, DownloadFailure{""},
       R"({"current":"0.3.1","state":"upToDate","checkedAt":@,"lastCheck":@})", ""},
      {"no updater", "There is no update endpoint.", NoUpdate{}, DownloadFailure{""},
       R"({"current":"0.3.1","state":"error","message":"There is no update endpoint.","lastCheck":@})",
       "[deck] update check failed: There is no update endpoint.\n"},
      {"check failed", std::nullopt, std::string("The host answered 500 to the update check."), DownloadFailure{""},
       R"({"current":"0.3.1","state":"error","message":"The host answered 500 to the update check.","lastCheck":@})",
       "[deck] update check failed: The host answered 500 to the update check.\n"},
      {"download failed", std::nullopt, release("0.4.0"), DownloadFailure{"the package doesn't match its signature"},
       R"({"current":"0.3.1","state":"error","message":"The update to 0.4.0 didn't download: the package doesn't )"
       R"(match its signature","lastCheck":@})",
       "[deck] update check failed: The update to 0.4.0 didn't download: the package doesn't match its signature\n"},
      {"optional release", std::nullopt, release("0.4.0", {{"mandatory", "true"}}, "Notes"), std::string("PKG"),
       R"({"current":"0.3.1","state":"ready","version":"0.4.0","notes":"Notes","mandatory":false,"deferred":false,)"
       R"("lastCheck":@})",
       ""},
      {"required release", std::nullopt, release("0.2.0", {{"minimum_version", "0.3.2"}}), std::string("PKG"),
       R"({"current":"0.3.1","state":"ready","version":"0.2.0","notes":null,"mandatory":true,"deferred":false,)"
       R"("lastCheck":@})",
       ""},
      // Known before the download: nothing is downloaded.
      {"a release for a copy that can install nothing", std::nullopt, release("0.4.0"), std::string("PKG"),
       R"({"current":"0.3.1","state":"error","message":"The update didn't install: this copy wasn't started from )"
       R"(an AppImage","lastCheck":@})",
       "[deck] update check failed: The update didn't install: this copy wasn't started from an AppImage\n",
       "this copy wasn't started from an AppImage"},
  };
  for (const auto& c : cases) {
    // A fresh harness for each row, as a package kept from the row before would stop the next
    // check from starting.
    Harness h;
    h.build_error = c.build_error;
    h.on_check = [&] { return c.found; };
    h.on_download = [&](const DownloadProgress&) { return c.downloaded; };
    h.installation_refusal = c.installation_refusal;
    ::testing::internal::CaptureStderr();
    UpdateStatus end = h.updates->check_for_update(h.app, false);
    std::string logged = ::testing::internal::GetCapturedStderr();
    std::string expected = c.end;
    // The fake clock stands still during a check, so one value fits both `checkedAt` and
    // `lastCheck`. The loop ends because the digits put in contain no "@".
    for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, std::to_string(h.now));
    EXPECT_EQ(update_status_to_json(end), expected) << c.name;
    EXPECT_EQ(logged, c.logged) << c.name;
    // An automatic check shows a dialog only for a required update.
    EXPECT_EQ(h.threads.size(), c.name == "required release" ? 1u : 0u) << c.name;

    // Pages saw "checking" first and the end last; a release is downloaded
    // only for a copy that can install it, and a package is tried once it
    // has verified.
    auto events = h.update_events();
    // Stops the test here if events are missing, since `front()` and `back()` below need a list
    // that isn't empty.
    ASSERT_GE(events.size(), 2u) << c.name;
    EXPECT_EQ(events.front()["state"], "checking") << c.name;
    EXPECT_EQ(events.back().dump(), expected) << c.name;
    // A release in the table counts only if the updater could be built; otherwise the source is
    // never asked for it.
    const bool offered = std::holds_alternative<Release>(c.found) && !c.build_error;
    EXPECT_EQ(h.downloads, offered && !c.installation_refusal ? 1 : 0) << c.name;
    const bool announced =
        std::any_of(events.begin(), events.end(), [](const auto& e) { return e["state"] == "downloading"; });
    // The "downloading" state has to match a real download: a copy that can install nothing goes
    // from checking straight to the error, without a flash of progress on the pages.
    EXPECT_EQ(announced, h.downloads == 1) << c.name;
    // A `DownloadResult` holding a string is the package itself; the other alternative is the
    // failure. All three conditions are needed for something to be left for the way out.
    bool kept = std::holds_alternative<std::string>(c.downloaded) && offered && !c.installation_refusal;
    const std::string version = offered ? std::get<Release>(c.found).version : "";
    EXPECT_EQ(h.tried, kept ? std::vector<std::string>{version + " PKG"} : std::vector<std::string>{}) << c.name;

    // Only a downloaded package is kept, for the way out; nothing is kept
    // of what it replaces, since no restart follows.
    h.events.clear();
    ::testing::internal::CaptureStdout();
    // Used as a probe for the kept package: it installs whatever the check left behind and does
    // nothing if there is none. Its output is captured only to keep it out of the test log.
    h.updates->install_on_exit();
    ::testing::internal::GetCapturedStdout();
    const std::vector<std::string> installed = {"install " + version + " PKG",
                                                "let go of /opt/.Vessa.AppImage.previous"};
    EXPECT_EQ(h.events, kept ? installed : std::vector<std::string>{}) << c.name;
  }
}

TEST(Updates, ACheckThatFailsUnexpectedlyStillEnds) {
  Harness h;
  // The return type is spelled out because a lambda that only throws would otherwise be deduced as
  // returning `void`.
  h.on_check = []() -> UpdateCheckResult { throw std::bad_alloc(); };
  ::testing::internal::CaptureStderr();
  UpdateStatus status = h.updates->check_for_update(h.app, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[deck] update check failed: The update check failed: std::bad_alloc\n");
  EXPECT_EQ(std::get<UpdateError>(status.state).message, "The update check failed: std::bad_alloc");
  // Moves just past the recheck interval. The check is due again only if the failed one both
  // cleared its running mark and recorded its time; with either left undone, no automatic check
  // would ever become due.
  h.now += UPDATE_RECHECK_MS + 1;
  EXPECT_TRUE(h.updates->update_check_due()) << "the check no longer counts as running";
}

TEST(Updates, DownloadProgressIsEmittedInSteps) {
  struct Case {
    std::optional<uint64_t> total;
    // The size of one piece, not a running total: the updater adds the pieces up. In the first row
    // 13 pieces of 50,000 make 650,000, and the last 50,000 are not emitted because they fall
    // short of another step.
    uint64_t piece;
    int pieces;
    std::vector<uint64_t> emitted;  // the received counts of the progress emissions
  } cases[] = {
      {10'000'000, 50'000, 13, {200'000, 400'000, 600'000}},  // step 200,000
      {1'000'000, 30'000, 7, {90'000, 180'000}},              // step 65,536
      {std::nullopt, 30'000, 9, {90'000, 180'000, 270'000}},  // step 80,000
      {std::nullopt, 100'000, 3, {100'000, 200'000, 300'000}},
      {std::nullopt, 79'999, 1, {}},
  };
  // The step is counted from the last emitted value, not in fixed multiples. With a step of 65,536
  // and pieces of 30,000, the first emission is at 90,000. At 150,000 only 60,000 have been added,
  // so the next comes at 180,000. Multiples would have emitted at 150,000, where 131,072 is
  // passed.
  for (const auto& c : cases) {
    Harness h;
    h.on_check = [] { return UpdateCheckResult(release("0.4.0")); };
    h.on_download = [&](const DownloadProgress& progress) {
      for (int i = 0; i < c.pieces; ++i) progress(c.piece, c.total);
      return DownloadResult(std::string("PKG"));
    };
    h.updates->check_for_update(h.app, false);
    std::vector<uint64_t> emitted;
    bool first = true;
    for (const auto& e : h.update_events()) {
      if (e["state"] != "downloading") continue;
      // The first "downloading" event announces the start and comes before any piece, so it is
      // checked on its own and left out of the compared counts.
      if (first) {
        EXPECT_EQ(e["received"], 0) << "the download starts at 0, its size not yet known";
        EXPECT_EQ(e["total"], nullptr);
        first = false;
        continue;
      }
      EXPECT_EQ(e["total"], c.total ? json(*c.total) : json(nullptr));
      emitted.push_back(e["received"]);
    }
    EXPECT_EQ(emitted, c.emitted) << c.piece << " x " << c.pieces;
    // Pieces that never reached a step make no difference to the outcome: in the last row 79,999
    // bytes stay silent and the update is still ready.
    EXPECT_EQ(h.state(), "ready");
  }
}

TEST(Updates, OneCheckAtATimeAndNoneWhileAPackageWaits) {
  Harness h;
  UpdateStatus during;
  // The nested call comes from inside the running check on the same thread. It has to return at
  // once; a non-recursive lock held while the source is asked would hang here.
  h.on_check = [&] {
    // A second start while this check runs: the current status, no check.
    during = h.updates->check_for_update(h.app, true);
    EXPECT_FALSE(h.updates->update_check_due());
    return UpdateCheckResult(release("0.4.0"));
  };
  h.on_download = [&](const DownloadProgress& progress) {
    progress(1, std::nullopt);
    // By now the source has answered and the download is under way. The refusal must cover this
    // second phase too, or a second download could start beside the first.
    EXPECT_EQ(update_state_name(h.updates->check_for_update(h.app, true).state), "downloading");
    return DownloadResult(std::string("PKG"));
  };
  h.updates->check_for_update(h.app, false);
  EXPECT_EQ(update_state_name(during.state), "checking");
  EXPECT_EQ(h.checks, 1);
  EXPECT_TRUE(h.threads.empty()) << "an interactive start refused while checking or downloading shows nothing";

  // A package waits: no check starts, an interactive one shows the ready dialog.
  EXPECT_EQ(h.state(), "ready");
  // Enough time has passed for a recheck, so the waiting package is the only thing left that keeps
  // the check from being due.
  h.now += UPDATE_RECHECK_MS + 1;
  EXPECT_FALSE(h.updates->update_check_due());
  h.updates->check_for_update(h.app, false);
  h.updates->check_for_update(h.app, true);
  // Neither call even built an updater; the count is still that of the first check.
  EXPECT_EQ(h.builds, 1);
  h.run_queued();
  // One dialog for two calls: the automatic one shows nothing for an optional update.
  EXPECT_EQ(h.dialog_titles(), std::vector<std::string>{"Update ready"});
}

TEST(Updates, AnAutomaticCheckIsDueSixHoursAfterTheLastOne) {
  Harness h;
  // With no earlier check there is no age to measure, so this stays false however late it is. The
  // first check comes from the loop, after its opening 15 s, and not from this test of age.
  EXPECT_FALSE(h.updates->update_check_due()) << "no check has finished yet";
  h.updates->check_for_update(h.app, false);
  const uint64_t last = h.now;
  struct Case {
    int64_t age;  // ms since the last check; negative: the clock went back
    // The limit itself is excluded: 21,600,000 ms is exactly six hours and not due, one more is.
    // The row with -5 guards the unsigned subtraction, where a clock set back would otherwise look
    // like an enormous age.
    bool due;
  } cases[] = {{0, false}, {21'600'000, false}, {21'600'001, true}, {100'000'000, true}, {-5, false}};
  for (const auto& c : cases) {
    // The sum is unsigned, so a negative age wraps around and yields the intended earlier time,
    // `last` minus 5.
    h.now = last + c.age;
    EXPECT_EQ(h.updates->update_check_due(), c.due) << c.age;
  }
}

TEST(Updates, TheMainWindowGainingTheFocusChecksWhenDue) {
  Harness h;
  h.updates->on_focus_update_check(h.app, WindowEvent::Focused);
  EXPECT_TRUE(h.tasks.empty()) << "right after the start nothing is due";
  h.updates->check_for_update(h.app, false);
  // From here on a check is due, so the empty queue below is owed to the kind of event and to the
  // switch, not to the time.
  h.now += UPDATE_RECHECK_MS + 1;

  for (WindowEvent other : {WindowEvent::Unfocused, WindowEvent::CloseRequested, WindowEvent::Destroyed})
    h.updates->on_focus_update_check(h.app, other);
  h.switched_off = true;
  h.updates->on_focus_update_check(h.app, WindowEvent::Focused);
  EXPECT_TRUE(h.tasks.empty());

  h.switched_off = false;
  h.updates->on_focus_update_check(h.app, WindowEvent::Focused);
  // The focus handler only queues the check and returns; running it in place would hold up the
  // window event for a whole check and download.
  ASSERT_EQ(h.tasks.size(), 1u);
  h.run_queued();
  EXPECT_EQ(h.checks, 2);
  EXPECT_TRUE(h.app.dialog.asked.empty()) << "not a check the user asked for";
}

TEST(Updates, TheLoopChecksAfter15SecondsThenLooksEvery600) {
  // Time passes only through the sleeps, so the limit fixes the number of checks. The second one
  // falls after sleep 38 and a third would need another 37 sleeps, to 75, well past 45.
  Harness h;
  // 15 s, then 600 s looks; at the 40th look more than six hours have passed.
  h.sleep_limit = 45;
  std::vector<size_t> checked_after;  // sleeps done before each check
  h.on_check = [&] {
    checked_after.push_back(h.sleeps.size());
    return UpdateCheckResult(NoUpdate{});
  };
  EXPECT_THROW(h.updates->update_loop(h.app), StopLoop);
  ASSERT_GE(h.sleeps.size(), 2u);
  EXPECT_EQ(h.sleeps[0], 15s);
  for (size_t i = 1; i < h.sleeps.size(); ++i) EXPECT_EQ(h.sleeps[i], 600s);
  // 36 looks of 600 s are exactly 6 hours: not yet due; the 37th is.
  EXPECT_EQ(checked_after, (std::vector<size_t>{1, 38}));
}

TEST(Updates, TheLoopRemindsOfARequiredUpdateAtEveryLook) {
  // A required update that waits stops further checks, so reminding is all the loop has left to do
  // at each look.
  Harness h;
  h.on_check = [] { return UpdateCheckResult(release("0.5.0", {{"mandatory", true}})); };
  h.on_download = [](const DownloadProgress&) { return DownloadResult(std::string("PKG")); };
  h.sleep_limit = 4;
  std::vector<size_t> shown;  // dialogs on screen at each wake
  // The queue is run first and the dialogs are counted after that, so each entry includes the
  // dialog started since the previous wake. The first is 0 because the loop sleeps before its
  // first check.
  h.on_wake = [&] {
    h.run_queued();
    shown.push_back(h.app.dialog.asked.size());
  };
  EXPECT_THROW(h.updates->update_loop(h.app), StopLoop);
  // The first check prompts at its end; each later look prompts again once
  // the dialog before was answered ("In a minute").
  EXPECT_EQ(shown, (std::vector<size_t>{0, 1, 2, 3}));
  // The package from the first check is still waiting, so the later looks prompt without asking
  // the source again.
  EXPECT_EQ(h.checks, 1);
  for (const auto& d : h.app.dialog.asked) {
    EXPECT_EQ(d.title, "Update required");
    EXPECT_EQ(d.text,
              "This version of Vessa Rera is no longer supported. Version 0.5.0 has been downloaded; restart to finish "
              "updating.");
    EXPECT_EQ(d.kind, MessageKind::Warning);
    EXPECT_EQ(d.buttons, (std::vector<std::string>{"Restart now", "In a minute"}));
  }
}

TEST(Updates, TheDialogAtTheEndOfACheck) {
  struct Case {
    std::string name;
    // Prepares the harness before the check starts. Doing nothing leaves the default answer, which
    // is that there is no update.
    std::function<void(Harness&)> outcome;
    bool interactive;
    // Empty when no dialog may appear. That holds for every automatic check in the table except
    // the one that finds a required update.
    std::optional<MessageDialog> dialog;
  } cases[] = {
      {"up to date, asked", [](Harness&) {}, true,
       MessageDialog{"You're up to date", "Vessa Rera 0.3.1 is the newest version.", MessageKind::Info, {"OK"}}},
      {"up to date, automatic", [](Harness&) {}, false, std::nullopt},
      {"optional, asked",
       [](Harness& h) {
         h.on_check = [] { return UpdateCheckResult(release("0.4.0")); };
         h.on_download = [](const DownloadProgress&) { return DownloadResult(std::string("PKG")); };
       },
       true,
       MessageDialog{"Update ready",
                     "Vessa Rera 0.4.0 is ready. Restart now to finish updating, or keep working \u2014 it installs "
                     "the next time you quit.",
                     MessageKind::Info,
                     {"Restart now", "Later"}}},
      {"optional, automatic",
       [](Harness& h) {
         h.on_check = [] { return UpdateCheckResult(release("0.4.0")); };
         h.on_download = [](const DownloadProgress&) { return DownloadResult(std::string("PKG")); };
       },
       false, std::nullopt},
      {"required, automatic",
       [](Harness& h) {
         h.on_check = [] { return UpdateCheckResult(release("0.4.0", {{"mandatory", true}})); };
         h.on_download = [](const DownloadProgress&) { return DownloadResult(std::string("PKG")); };
       },
       false,
       MessageDialog{"Update required",
                     "This version of Vessa Rera is no longer supported. Version 0.4.0 has been downloaded; restart "
                     "to finish updating.",
                     MessageKind::Warning,
                     {"Restart now", "In a minute"}}},
      {"failed, asked", [](Harness& h) { h.build_error = "There is no update endpoint."; }, true,
       MessageDialog{"Update check failed",
                     "Couldn't check for updates.\n\nThere is no update endpoint.",
                     MessageKind::Warning,
                     {"OK"}}},
      {"failed, automatic", [](Harness& h) { h.build_error = "There is no update endpoint."; }, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h;
    c.outcome(h);
    ::testing::internal::CaptureStderr();
    h.updates->check_for_update(h.app, c.interactive);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(h.app.dialog.asked.empty()) << c.name << ": the dialog runs on a thread of its own";
    h.run_queued();
    // Asserts and doesn't just expect, because `asked[0]` is read below and must exist.
    ASSERT_EQ(h.app.dialog.asked.size(), c.dialog ? 1u : 0u) << c.name;
    if (!c.dialog) continue;
    const MessageDialog& shown = h.app.dialog.asked[0];
    EXPECT_EQ(shown.title, c.dialog->title) << c.name;
    EXPECT_EQ(shown.text, c.dialog->text) << c.name;
    EXPECT_EQ(shown.kind, c.dialog->kind) << c.name;
    EXPECT_EQ(shown.buttons, c.dialog->buttons) << c.name;
  }
}

// A verified package that cannot install here (of another kind than the
// installation, not runnable on this machine, or one that doesn't start
// when tried) ends the check in `error` with the reason an install would
// give: it is never announced ready, no dialog or menu offers to restart
// for it, and nothing is kept to install now or on the way out.
TEST(Updates, APackageThatCannotInstallHereIsNeverAnnounced) {
  struct Source {
    // A pointer to the harness field to fill, so one test body covers both ways a package can be
    // refused after its download.
    std::optional<std::string> Harness::*field;
    std::string refusal;
    // Zero for the first source shows the order: `check_package` is asked before `try_package`,
    // and its refusal ends the matter without starting the package.
    size_t tries;  // a package of another kind is never started
  } sources[] = {
      {&Harness::check_refusal, "the package is an AppImage for another machine", 0},
      {&Harness::start_failure, "the package doesn't start here: Exec format error (os error 8)", 1},
  };
  for (const auto& [field, refusal, tries] : sources) {
    for (bool mandatory : {false, true}) {
      for (bool interactive : {false, true}) {
        SCOPED_TRACE(refusal + (mandatory ? ", required" : ", optional") + (interactive ? ", asked" : ", automatic"));
        const std::string text = "The update didn't install: " + refusal;
        Harness h;
        // Set before the download, since both questions are asked while the check is still
        // running.
        h.*field = refusal;
        ::testing::internal::CaptureStderr();
        h.download("0.4.0", {{"mandatory", mandatory}}, interactive);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[deck] update check failed: " + text + "\n");
        EXPECT_EQ(h.state(), "error");
        // Looks at each event and not only the last: even a short "ready" would have let a page
        // offer the restart.
        for (const auto& e : h.update_events()) EXPECT_NE(e["state"], "ready") << e.dump();
        EXPECT_EQ(h.update_events().back()["message"], text);
        EXPECT_EQ(h.updates->ready_update_version(), std::nullopt) << "no menu offers the restart";
        h.run_queued();
        // Being required changes nothing here. An automatic check stays silent, because a required
        // update that can't install must not prompt for a restart.
        EXPECT_EQ(h.dialog_titles(),
                  interactive ? std::vector<std::string>{"Update check failed"} : std::vector<std::string>{});
        if (interactive) {
          EXPECT_EQ(h.app.dialog.asked[0].text, "Couldn't check for updates.\n\n" + text);
        }

        EXPECT_EQ(h.tried.size(), tries);

        // The menu item checks again; "update_apply" has nothing to install.
        (h.*field).reset();
        EXPECT_EQ(h.updates->install_update_now(h.app), std::string(kNothingDownloaded));
        ::testing::internal::CaptureStdout();
        h.updates->install_on_exit();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(h.events.empty()) << "no deck stopped, nothing installed";
      }
    }
  }
}

TEST(Updates, InstallingNow) {
  struct Case {
    std::string name;
    bool downloaded;
    std::string window;  // open while installing: "rera", "share" or none
    std::optional<std::string> check_refusal;
    std::optional<std::string> install_failure;
    // The text `install_update_now` returns. Empty means that it got as far as the restart without
    // a failure.
    std::optional<std::string> answer;
    std::vector<std::string> events;
    std::string state_after;
    // How many times a restart was asked for, successful or not. `FakeApp` records one as exit
    // code -1.
    int restarts;
    std::optional<std::string> restart_failure = {};  // the new version didn't start
    std::optional<std::string> put_back_failure = {};
  } cases[] = {
      {"presenting a deck", true, "rera", std::nullopt, std::nullopt, std::string(kPresentingRefusal), {}, "ready", 0},
      {"sharing", true, "share", std::nullopt, std::nullopt, std::string(kPresentingRefusal), {}, "ready", 0},
      {"presenting, nothing downloaded",
       false,
       "rera",
       std::nullopt,
       std::nullopt,
       std::string(kPresentingRefusal),
       {},
       "upToDate",
       0},
      {"nothing downloaded", false, "", std::nullopt, std::nullopt, std::string(kNothingDownloaded), {}, "upToDate", 0},
      // The installation changed since the download: refused before any
      // deck stops.
      {"the package no longer fits",
       true,
       "",
       "this copy wasn't started from an AppImage",
       std::nullopt,
       "The update didn't install: this copy wasn't started from an AppImage",
       {},
       "error",
       0},
      // The decks were stopped for it: each is marked stopped.
      {"the installer fails",
       true,
       "",
       std::nullopt,
       "dpkg -i ended with exit status: 1",
       "The update didn't install: dpkg -i ended with exit status: 1",
       {"stop decks", "install 0.4.0 PKG", "mark decks stopped"},
       "error",
       0},
      // The restart returns only when the process was not replaced: what
      // the install replaced is let go of once the new version stands.
      {"installed",
       true,
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"stop decks", "install 0.4.0 PKG", "let go of /opt/.Vessa.AppImage.previous"},
       "ready",
       1},
      // The new version didn't start in place of this process: the previous
      // one is put back and the application carries on.
      {"the new version doesn't start",
       true,
       "",
       std::nullopt,
       std::nullopt,
       "The update didn't install: the package doesn't start here: Exec format error (os error 8)",
       {"stop decks", "install 0.4.0 PKG", "put back /opt/.Vessa.AppImage.previous", "mark decks stopped"},
       "error",
       1,
       "Exec format error (os error 8)"},
      {"the new version doesn't start, nor can the previous one be put back",
       true,
       "",
       std::nullopt,
       std::nullopt,
       "The update didn't install: the package doesn't start here: Exec format error (os error 8); couldn't put "
       "/opt/Vessa.AppImage back: Read-only file system (os error 30)",
       {"stop decks", "install 0.4.0 PKG", "put back /opt/.Vessa.AppImage.previous", "mark decks stopped"},
       "error",
       1,
       "Exec format error (os error 8)",
       "couldn't put /opt/Vessa.AppImage back: Read-only file system (os error 30)"},
  };
  // The rows also fix the order of the refusals. Presenting is tested before the package, so an
  // open deck gives the same answer with nothing downloaded. The package is then checked again
  // before any deck stops, which is why that row has no events.
  for (const auto& c : cases) {
    Harness h;
    if (c.downloaded) {
      h.download("0.4.0");
    } else {
      h.updates->check_for_update(h.app, false);
    }
    if (!c.window.empty()) h.app.open_window(c.window);
    // Set only after the download: a refusal in place earlier would have ended the check in the
    // error state, and there would be no package to install.
    h.check_refusal = c.check_refusal;
    h.install_failure = c.install_failure;
    h.app.restart_failure = c.restart_failure;
    h.put_back_failure = c.put_back_failure;
    size_t before = h.update_events().size();
    EXPECT_EQ(h.updates->install_update_now(h.app), c.answer) << c.name;
    EXPECT_EQ(h.events, c.events) << c.name;
    EXPECT_EQ(h.state(), c.state_after) << c.name;
    EXPECT_EQ(std::count(h.app.exits.begin(), h.app.exits.end(), -1), c.restarts) << c.name;
    auto events = h.update_events();
    if (c.answer == std::string(kPresentingRefusal)) {
      // The refusal emits one status even when there is nothing to defer. Without a package that
      // status has no `deferred` field, so the default `false` is what gets compared.
      ASSERT_EQ(events.size(), before + 1) << c.name << ": the deferral is emitted";
      EXPECT_EQ(events.back().value("deferred", false), c.downloaded) << c.name;
    }
    if (c.state_after == "error") {
      EXPECT_EQ(events.back()["message"], *c.answer) << c.name;
    }

    // After a failed install or a restart the package is gone; a refusal
    // keeps it for later.
    h.app.open.erase(c.window);
    h.events.clear();
    bool kept = c.downloaded && c.answer == std::string(kPresentingRefusal);
    // A second install shows whether the package is still held. After a restart the state still
    // reads "ready" in this fake, where the process lives on, yet the package has been used up and
    // can't be installed twice.
    EXPECT_EQ(h.updates->install_update_now(h.app),
              kept ? std::nullopt : std::optional(std::string(kNothingDownloaded)))
        << c.name;
  }
}

TEST(Updates, TheWayOutInstallsAWaitingPackageWithoutARestart) {
  struct Case {
    bool downloaded;
    // The refusal given on the way out, after the check during the download had passed. It
    // prevents the install altogether, whereas `failure` comes from the installer itself.
    std::optional<std::string> refusal;  // of the check made again
    std::optional<std::string> failure;
    std::string out, err;
  } cases[] = {
      {true, std::nullopt, std::nullopt, "[deck] installing 0.4.0 on the way out\n", ""},
      {true, std::nullopt, "couldn't replace /opt/Vessa.AppImage: Read-only file system (os error 30)",
       "[deck] installing 0.4.0 on the way out\n",
       "[deck] the update didn't install on quit: couldn't replace /opt/Vessa.AppImage: Read-only file system (os "
       "error 30)\n"},
      {true, "this copy wasn't started from an AppImage", std::nullopt, "[deck] installing 0.4.0 on the way out\n",
       "[deck] the update didn't install on quit: this copy wasn't started from an AppImage\n"},
      {false, std::nullopt, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.downloaded) h.download("0.4.0");
    h.app.open_window("rera");  // presenting makes no difference on the way out
    h.check_refusal = c.refusal;
    h.install_failure = c.failure;
    size_t emitted = h.update_events().size();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    h.updates->install_on_exit();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    // A refused package leaves no event, a failed install leaves one, and a successful install
    // leaves two, since what it replaced is dropped at once. No deck is stopped in any of them.
    std::vector<std::string> expected;
    if (c.downloaded && !c.refusal) expected.push_back("install 0.4.0 PKG");
    if (c.downloaded && !c.refusal && !c.failure) expected.push_back("let go of /opt/.Vessa.AppImage.previous");
    EXPECT_EQ(h.events, expected);
    EXPECT_TRUE(h.app.exits.empty());
    EXPECT_EQ(h.update_events().size(), emitted) << "no state change, no emission";
    // Even a failed install keeps "ready" here: the application is leaving, so the failure goes to
    // the error output and not to the pages. Without a download no check has run, so the state is
    // still "idle".
    EXPECT_EQ(h.state(), c.downloaded ? "ready" : "idle");
  }
}

TEST(Updates, TheMenuItemInstallsAReadyUpdateOrChecks) {
  Harness h;
  // Nothing ready: a check the user asked for, as a task.
  h.updates->update_menu_action(h.app);
  // The menu action returns before the check has begun, so the menu isn't blocked while the source
  // is asked.
  EXPECT_EQ(h.checks, 0);
  h.run_queued();
  EXPECT_EQ(h.checks, 1);
  EXPECT_EQ(h.dialog_titles(), std::vector<std::string>{"You're up to date"});

  // Ready while a deck is presented: the refusal in a message dialog.
  h.download("0.4.0");
  h.app.open_window("rera");
  h.updates->update_menu_action(h.app);
  EXPECT_TRUE(h.events.empty()) << "the install runs on a thread of its own";
  h.run_queued();
  // The first dialog is the one from the check above. The download in between was automatic and
  // optional and added none, so the second is the refusal.
  ASSERT_EQ(h.app.dialog.asked.size(), 2u);
  EXPECT_EQ(h.app.dialog.asked[1].title, "Vessa Rera");
  EXPECT_EQ(h.app.dialog.asked[1].text, kPresentingRefusal);
  EXPECT_EQ(h.app.dialog.asked[1].kind, MessageKind::Info);
  EXPECT_EQ(h.app.dialog.asked[1].buttons, std::vector<std::string>{"OK"});

  // Ready, deferred, and the deck closed: installed and restarted.
  h.app.open.erase("rera");
  h.updates->update_menu_action(h.app);
  h.run_queued();
  EXPECT_EQ(h.events,
            (std::vector<std::string>{"stop decks", "install 0.4.0 PKG", "let go of /opt/.Vessa.AppImage.previous"}));
  EXPECT_EQ(h.app.exits, std::vector<int>{-1});
  // A successful install shows no message: the restart is the answer.
  EXPECT_EQ(h.app.dialog.asked.size(), 2u);
}

TEST(Updates, RemindersOfARequiredUpdate) {
  Harness h;
  h.download("0.5.0", {{"mandatory", true}});
  // The check's own reminder and a second one while it is on screen: one
  // dialog.
  h.updates->prompt_required_update(h.app);
  // The mark that a reminder is on screen is set when its thread is queued, not when the dialog
  // appears. Without that, two reminders before the first run would stack two dialogs.
  EXPECT_EQ(h.threads.size(), 1u);
  h.run_queued();  // "In a minute"
  EXPECT_EQ(h.app.dialog.asked.size(), 1u);

  // While presenting: none, and the update is deferred.
  h.app.open_window("share");
  h.updates->prompt_required_update(h.app);
  EXPECT_TRUE(h.threads.empty());
  // No dialog covers a presentation. The attempt is still recorded as a deferral, so the pages
  // learn that the update is waiting.
  EXPECT_EQ(h.update_events().back()["deferred"], true);
  h.app.open.erase("share");

  // After "In a minute" the next reminder shows it again; "Restart now" that
  // is refused because a deck opened meanwhile lets the reminders resume.
  h.updates->prompt_required_update(h.app);
  // Opened after the reminder was queued and before it is answered, so the refusal has to come
  // from the install itself and not from the reminder's own test.
  h.app.open_window("rera");
  h.app.dialog.answers = {true};
  h.run_queued();
  // The refusal adds no second message here, unlike the one from the menu item, so the count rises
  // only by the reminder.
  EXPECT_EQ(h.app.dialog.asked.size(), 2u);
  EXPECT_TRUE(h.events.empty()) << "refused while presenting";
  h.app.open.erase("rera");
  // Works only if the refused restart cleared the mark of the open dialog; otherwise this reminder
  // and all later ones would be dropped.
  h.updates->prompt_required_update(h.app);
  h.app.dialog.answers = {true};
  h.run_queued();
  EXPECT_EQ(h.app.dialog.asked.size(), 3u);
  EXPECT_EQ(h.events,
            (std::vector<std::string>{"stop decks", "install 0.5.0 PKG", "let go of /opt/.Vessa.AppImage.previous"}));
  EXPECT_EQ(h.app.exits, std::vector<int>{-1});
}

TEST(Updates, TheReadyDialogsRestartButton) {
  for (bool restart : {true, false}) {
    Harness h;
    // Interactive, because an optional update shows its dialog only to a user who asked for the
    // check.
    h.download("0.4.0", json::object(), true);
    h.app.dialog.answers = {restart};
    h.run_queued();
    EXPECT_EQ(h.dialog_titles(), std::vector<std::string>{"Update ready"});
    EXPECT_EQ(h.app.exits, restart ? std::vector<int>{-1} : std::vector<int>{});
    // Both buttons end in the same state: "Later" keeps the package waiting, and after "Restart
    // now" the fake restart returns without changing it.
    EXPECT_EQ(h.state(), "ready");
  }
}

}  // namespace
}  // namespace vr
