// No stray processes: the test variant presents two deck folders (their dev
// servers running, with this machine's Node.js and npm, offline), a third
// whose package install never ends, and a saved offline copy; then it ends
// by a quit (every window closed), by SIGTERM and by SIGKILL. Each time, no
// process of any deck folder is left afterwards (their tools all honour
// SIGTERM), and nothing listens any more on the ports the dev servers and
// the offline server had taken. A deck folder whose dev script leaves its
// server running in the background leaves nothing either.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <set>
#include <sstream>
#include <vector>

#include "support/deck_folder.h"
#include "support/fake_deck_host.h"
#include "support/page_reports.h"
#include "support/proc_table.h"
#include "support/process.h"
#include "support/start_line.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace vr::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kCopyId = "dstrayscopyaa";

// Saves a one-file offline copy unless there is one, presents it (which
// starts the offline server), presents the two decks and reports, then
// presents the deck whose install never ends.
std::string dashboard(const std::string& talk, const std::string& talk2, const std::string& slow) {
  return R"html(<!doctype html><html><head><title>Dashboard</title></head><body><script>
(async () => {
  const shell = window.__reraShell;
  const settle = (p) => p.then((ok) => ({ ok: ok === undefined ? null : ok }),
                               (e) => ({ err: String(e && e.message !== undefined ? e.message : e) }));
  const report = (what) => fetch('/report', { method: 'POST', body: JSON.stringify(what) });
  const id = ')html" + std::string(kCopyId) + R"html(';
  const talk = )html" + json(talk).dump() + R"html(;
  // A test variant started by another test may load this page: it does
  // nothing there.
  const mine = await settle(shell.local.list());
  if (!mine.ok || !mine.ok.some((f) => f.path === talk)) return;
  const r = {};
  const listed = await settle(shell.offline.list());
  if (listed.ok && listed.ok.length === 0) {
    const bytes = new TextEncoder().encode('<!doctype html><title>Saved</title><p>saved</p>');
    const sha256 = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)),
                              (b) => b.toString(16).padStart(2, '0')).join('');
    r.begin = await settle(shell.offline.begin({ id, handle: 'strays', slug: 'saved', title: 'Saved', version: 1,
      publishedAt: 1, files: [{ path: 'index.html', size: bytes.length, sha256, type: 'text/html' }] }));
    r.put = await settle(shell.offline.put(id, 1, 'index.html', sha256, bytes));
    r.commit = await settle(shell.offline.commit(id, 1));
  }
  r.offline = await settle(shell.offline.present(id));
  r.talk = await settle(shell.local.present(talk));
  r.talk2 = await settle(shell.local.present()html" +
         json(talk2).dump() + R"html());
  shell.local.present()html" +
         json(slow).dump() + R"html().then((v) => report({ slow: v }), (e) => report({ slow: String(e) }));
  await report(r);
})();
</script></body></html>)html";
}

// The port of an address "http://127.0.0.1:N/…".
uint16_t port_of(const json& answer) {
  if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_string()) return 0;
  const std::string address = answer["ok"];
  const size_t colon = address.find(':', 7);
  return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1));
}

// A process id written into a file by a deck's tool, once it is there.
pid_t pid_in(const fs::path& file) { return static_cast<pid_t>(std::atol(read_text(file).c_str())); }

// The processes of deck folders below the application: those in a group led
// by our runner.
std::map<pid_t, pid_t> deck_processes(pid_t app) {
  std::map<pid_t, pid_t> found;
  for (const auto& [pid, group] : descendants_of(app))
    if (read_proc_file("/proc/" + std::to_string(group) + "/cmdline").value_or("").find("vessa-deck-runner") !=
        std::string::npos)
      found[pid] = group;
  return found;
}

enum class Ending { Quit, Term, Kill };

TEST(NoStrays, NoDeckProcessOrListenerOutlivesTheApplicationHoweverItEnds) {
  TempHome home("no-strays");
  const fs::path decks = home.root / "decks";
  fs::create_directories(decks);
  for (const char* part : {"fake-engine", "talk", "slow"})
    fs::copy(fs::path(VR_E2E_DECK) / part, decks / part, fs::copy_options::recursive);
  fs::copy(decks / "talk", decks / "talk2", fs::copy_options::recursive);
  const std::string talk = fs::canonical(decks / "talk"), talk2 = fs::canonical(decks / "talk2"),
                    slow = fs::canonical(decks / "slow");
  const fs::path data = home.root / "data" / VR_IDENTIFIER_TEST;
  fs::create_directories(data);
  json folders = json::array();
  for (const std::string& path : {talk, talk2, slow})
    folders.push_back({{"path", path}, {"name", fs::path(path).filename()}, {"trusted", true}, {"addedAt", 1},
                       {"lastUsedAt", 1}});
  std::ofstream(data / "local.json") << json{{"folders", folders}}.dump(2);

  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  host.page("/app/", dashboard(talk, talk2, slow));
  PageReports reports;
  reports.serve(host);
  auto env = home.env();
  env["npm_config_offline"] = "true";
  env["npm_config_update_notifier"] = "false";

  const std::pair<Ending, const char*> endings[] = {
      {Ending::Quit, "quit"}, {Ending::Term, "SIGTERM"}, {Ending::Kill, "SIGKILL"}};
  for (const auto& [ending, name] : endings) {
    SCOPED_TRACE(name);
    reports.clear();
    // The install starts over each time.
    fs::remove_all(decks / "slow" / "node_modules");
    fs::remove(decks / "slow" / "install.pid");
    Child app({VR_APP_TEST}, env);
    ASSERT_TRUE(app.wait_out(kStartLine, 60)) << app.err();

    // Two dev servers running, the offline server started, an install under
    // way.
    ASSERT_TRUE(wait_until([&] { return reports.find("talk2").has_value(); }, 120)) << app.err();
    const json r = *reports.find_report("talk2");
    const uint16_t offline_port = port_of(r["offline"]), talk_port = port_of(r["talk"]),
                   talk2_port = port_of(r["talk2"]);
    ASSERT_TRUE(offline_port && talk_port && talk2_port) << r.dump();
    ASSERT_TRUE(wait_until([&] { return alive(pid_in(decks / "slow" / "install.pid")); }, 60)) << app.err();
    const pid_t installing = pid_in(decks / "slow" / "install.pid");
    const pid_t servers[] = {pid_in(decks / "talk" / "dev-server.pid"), pid_in(decks / "talk2" / "dev-server.pid")};

    // Every process of the three folders, each in a group its runner leads.
    const std::map<pid_t, pid_t> processes = deck_processes(app.pid());
    std::set<pid_t> groups;
    for (const auto& [pid, group] : processes) groups.insert(group);
    EXPECT_EQ(groups.size(), 3u) << "two dev servers and one install";
    for (pid_t pid : {installing, servers[0], servers[1]})
      EXPECT_TRUE(processes.count(pid)) << "process " << pid << " is not among the deck processes";
    const std::set<uint16_t> ports = {offline_port, talk_port, talk2_port};
    auto listening = [&] {
      std::set<uint16_t> out;
      for (const LoopbackListener& l : loopback_listeners())
        if (ports.count(l.port)) out.insert(l.port);
      return out;
    };
    EXPECT_EQ(listening(), ports);
    // Ours: the offline server in the application, each dev server in its
    // deck's group.
    for (const LoopbackListener& l : loopback_listeners()) {
      if (l.port == offline_port) {
        EXPECT_EQ(l.owners, std::vector<pid_t>{app.pid()});
      } else if (l.port == talk_port || l.port == talk2_port) {
        for (pid_t owner : l.owners) EXPECT_TRUE(processes.count(owner)) << "port " << l.port << " is held by " << owner;
      }
    }
    EXPECT_FALSE(reports.find("slow").has_value()) << "the install is still under way";

    switch (ending) {
      case Ending::Quit: {
        // Every window closed, as a window manager would.
        Child closer({VR_WM_CLOSE, std::to_string(app.pid())});
        EXPECT_EQ(closer.wait_exit(10), 0);
        EXPECT_EQ(app.wait_exit(30), 0) << app.err();
        break;
      }
      case Ending::Term:
        ::kill(app.pid(), SIGTERM);
        EXPECT_EQ(app.wait_exit(30), 0) << app.err();
        break;
      case Ending::Kill:
        ::kill(app.pid(), SIGKILL);
        EXPECT_EQ(app.wait_exit(30), 128 + SIGKILL);
        break;
    }

    auto left = [&] {
      std::vector<pid_t> out;
      for (const auto& [pid, group] : processes)
        if (alive(pid)) out.push_back(pid);
      for (pid_t group : groups)
        if (members_of(group) > 0) out.push_back(-group);
      return out;
    };
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] { return left().empty(); }, 10))
        << left().size() << " processes (negative: a group's) of deck folders are left, e.g. "
        << (left().empty() ? 0 : left().front());
    printf("[strays] %s: %zu processes in %zu groups, gone %.2f s after the application ended\n", name,
           processes.size(), groups.size(),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count());
    fflush(stdout);
    EXPECT_TRUE(wait_until([&] { return listening().empty(); }, 10))
        << "still listening on " << (listening().empty() ? 0 : *listening().begin());
    for (pid_t pid : processes | std::views::keys) ::kill(pid, SIGKILL);  // whatever a failure left
  }
}

// Presents the folder, waits for the test's go, presents it again.
std::string present_twice(const std::string& deck) {
  return R"html(<!doctype html><html><head><title>Dashboard</title></head><body><script>
(async () => {
  const shell = window.__reraShell;
  const settle = (p) => p.then((ok) => ({ ok }), (e) => ({ err: String(e) }));
  const report = (what) => fetch('/report', { method: 'POST', body: JSON.stringify(what) });
  const path = )html" +
         json(deck).dump() + R"html(;
  const mine = await settle(shell.local.list());
  if (!mine.ok || !mine.ok.some((f) => f.path === path)) return;
  await report({ first: await settle(shell.local.present(path)) });
  await fetch('/continue');
  await report({ second: await settle(shell.local.present(path)) });
})();
</script></body></html>)html";
}

// Live processes whose working folder is `folder`.
std::vector<pid_t> working_in(const fs::path& folder) {
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    std::error_code error;
    if (alive(pid) && fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error) == folder) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> out;
  std::istringstream lines(read_text(file));
  for (long pid; lines >> pid;) out.push_back(static_cast<pid_t>(pid));
  return out;
}

// A dev script that starts its server in the background and ends 4 seconds
// later: what it leaves ends with it, and nothing of the folder outlives the
// application, however it ends.
TEST(NoStrays, AServerItsScriptLeftBehindEndsWithTheScriptAndTheApplication) {
  TempHome home("backgrounded");
  const std::string path =
      trusted_deck_folder(home, fs::path(VR_E2E_DECK) / "backgrounded", "backgrounded", VR_IDENTIFIER_TEST);
  const fs::path deck = path;

  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  host.page("/app/", present_twice(path));
  PageReports reports;
  reports.serve(host);
  auto env = home.env();
  env["npm_config_update_notifier"] = "false";

  for (const auto& [ending, name] : {std::pair{Ending::Term, "SIGTERM"}, std::pair{Ending::Kill, "SIGKILL"}}) {
    SCOPED_TRACE(name);
    reports.clear();
    fs::remove(deck / "server.pids");
    Child app({VR_APP_TEST}, env);
    ASSERT_TRUE(app.wait_out(kStartLine, 60)) << app.err();

    ASSERT_TRUE(wait_until([&] { return reports.find("first").has_value(); }, 120)) << app.err();
    ASSERT_TRUE(port_of(*reports.find("first"))) << reports.find("first")->dump();
    ASSERT_EQ(pids_in(deck / "server.pids").size(), 1u);
    const pid_t first = pids_in(deck / "server.pids")[0];
    // The group's top process (npm, running the script) ends with the
    // script; its runner, the group's leader, with it.
    const pid_t runner = group_of(first);
    ASSERT_GT(runner, 0);
    EXPECT_TRUE(wait_until([&] { return !alive(runner); }, 60)) << "the script did not end";
    EXPECT_TRUE(wait_until([&] { return !alive(first); }, 10)) << "the server outlived its script";

    reports.release();
    ASSERT_TRUE(wait_until([&] { return reports.find("second").has_value(); }, 120)) << app.err();
    ASSERT_TRUE(port_of(*reports.find("second"))) << reports.find("second")->dump();
    const std::vector<pid_t> servers = pids_in(deck / "server.pids");
    EXPECT_EQ(servers.size(), 2u);

    ::kill(app.pid(), ending == Ending::Term ? SIGTERM : SIGKILL);
    EXPECT_EQ(app.wait_exit(30), ending == Ending::Term ? 0 : 128 + SIGKILL) << app.err();
    EXPECT_TRUE(wait_until([&] { return working_in(deck).empty(); }, 10))
        << working_in(deck).size() << " processes of the folder are left, e.g. "
        << (working_in(deck).empty() ? 0 : working_in(deck).front());
    for (pid_t server : servers) EXPECT_FALSE(alive(server)) << "server " << server;
    for (pid_t pid : working_in(deck)) ::kill(pid, SIGKILL);  // whatever a failure left
  }
}

}  // namespace
}  // namespace vr::testing
