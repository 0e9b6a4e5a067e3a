// The test variant updating itself from the fake deck host: it runs as an
// "AppImage" (a small script in a temporary folder); the host offers 0.4.0,
// a small program marked as an AppImage and signed at test time with the
// test variant's update key. The dashboard drives it through
// window.__reraShell and reports every "update" event to the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/base64.h"
#include "support/deck_folder.h"
#include "support/fake_deck_host.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/start_line.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace vr::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kUpdatePath = "/api/desktop/update/linux/x86_64/0.3.1";

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reports every "update" event, and runs `then` once the shim is there. A
// report is awaited until the host has it, so none is lost to a restart.
// Reports may overtake one another on their way: each carries its page's
// start time and a sequence number.
std::string dashboard(const std::string& then) {
  return R"html(<!doctype html><html><head><title>Dashboard</title></head><body><script>
const shell = window.__reraShell;
let seq = 0;
const report = (what) => fetch('/report', {
  method: 'POST', body: JSON.stringify({ ...what, page: performance.timeOrigin, seq: seq++ }),
});
shell.on('update', (payload) => report({ event: payload }));
(async () => {
  try { )html" +
         then + R"html( } catch (e) { report({ error: String(e && e.message || e) }); }
})();
</script></body></html>)html";
}

struct UpdateHost {
  UpdateHost() : host(VR_TEST_TLS, VR_TEST_PORT) {}

  // The release 0.4.0: `package` signed with the test key, listed under
  // `platform`.
  void offer(const fs::path& folder, const std::string& package,
             const std::string& platform = "linux-x86_64-appimage") {
    fs::path file = folder / "package";
    std::ofstream(file, std::ios::binary) << package;
    Child sign({"/usr/bin/minisign", "-S", "-s", std::string(VR_TEST_DATA) + "/update-key/test.key", "-m",
                file.string(), "-x", file.string() + ".minisig", "-t", "vessa-rera 0.4.0"});
    ASSERT_EQ(sign.wait_exit(30), 0) << sign.err();
    json record = {{"version", "0.4.0"},
                   {"pub_date", "2026-02-03T04:05:06Z"},
                   {"platforms",
                    {{platform,
                      {{"url", host.url("/downloads/Vessa_Rera-0.4.0.AppImage")},
                       {"signature", base64(read(file.string() + ".minisig"))}}}}}};
    host.route("GET", kUpdatePath, [this, record](const HostRequest& request) {
      std::lock_guard lock(mutex);
      update_requests.push_back({std::chrono::steady_clock::now(), request.target});
      return HostAnswer{200, record.dump()};
    });
    host.route("GET", "/downloads/Vessa_Rera-0.4.0.AppImage", [package](const HostRequest&) {
      HostAnswer answer{200, "", "application/octet-stream"};
      answer.length = package.size();
      answer.stream = [package](const HostWrite& write) {
        for (size_t at = 0; at < package.size(); at += 16384) write(std::string_view(package).substr(at, 16384));
      };
      return answer;
    });
    host.route("POST", "/report", [this](const HostRequest& request) {
      std::lock_guard lock(mutex);
      reports.push_back(json::parse(request.body, nullptr, false));
      return HostAnswer{204, ""};
    });
  }

  // Waits for a report for which `match` holds.
  std::optional<json> wait_report(const std::function<bool(const json&)>& match, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        for (const auto& r : reports)
          if (match(r)) return r;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string answered = host.answered();
    std::lock_guard lock(mutex);
    ADD_FAILURE() << "reports so far: " << json(reports).dump() << "\n" << answered;
    return std::nullopt;
  }
  // The events in the order the pages saw them.
  std::vector<json> events() {
    std::lock_guard lock(mutex);
    std::vector<json> sent;
    for (const auto& r : reports)
      if (r.contains("event")) sent.push_back(r);
    std::stable_sort(sent.begin(), sent.end(), [](const json& a, const json& b) {
      return std::make_pair(a["page"].get<double>(), a["seq"].get<int>()) <
             std::make_pair(b["page"].get<double>(), b["seq"].get<int>());
    });
    std::vector<json> out;
    for (const auto& r : sent) out.push_back(r["event"]);
    return out;
  }

  FakeDeckHost host;
  std::mutex mutex;
  std::vector<json> reports;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> update_requests;
};

// The installed "AppImage": a script that would start the test variant.
fs::path install_appimage(const fs::path& folder) {
  fs::path appimage = folder / "Vessa_Rera.AppImage";
  std::ofstream(appimage) << "#!/bin/sh\nexec " << VR_APP_TEST << " \"$@\"\n";
  fs::permissions(appimage, fs::perms(0755));
  return appimage;
}

// The new version: an AppImage (the fake program with the type 2 mark in
// its ELF header, the version after its end, where an AppImage has its
// files) that notes that it was started, then starts the test variant.
std::string new_version() {
  std::string image = read(VR_FAKE_APPIMAGE);
  image.replace(8, 3, std::string("AI\x02", 3));
  return image + "\nvessa-rera 0.4.0\n";
}

// A .deb of the new version: an ar archive whose first member is
// "debian-binary".
std::string new_deb() {
  return "!<arch>\ndebian-binary   1770000000  0     0     100644  4         `\n2.0\n"
         "control.tar.xz  1770000000  0     0     100644  14        `\nvessa-rera 0.4.0";
}

// A home, the host offering 0.4.0, and the installed AppImage.
struct Installed {
  explicit Installed(std::string offered = new_version(), const std::string& platform = "linux-x86_64-appimage") {
    EXPECT_TRUE(h.host.listening());
    appimage = install_appimage(home.root);
    package = std::move(offered);
    h.offer(home.root, package, platform);
  }
  // A start as this AppImage; the background checks are off unless asked for.
  std::map<std::string, std::optional<std::string>> env(bool background_checks = false) const {
    auto env = home.env("1");
    if (background_checks) env["RERA_NO_UPDATES"] = std::nullopt;
    env["APPIMAGE"] = appimage.string();
    env["VR_TEST_RESTARTED"] = (home.root / "restarted").string();
    return env;
  }
  // The dashboard's report of what update_check answered.
  std::optional<json> checked() {
    auto report = h.wait_report([](const json& r) { return r.contains("check"); }, 60);
    return report ? std::optional<json>((*report)["check"]) : std::nullopt;
  }

  TempHome home{"update"};
  UpdateHost h;
  fs::path appimage;
  std::string package;
};

// Asks the windows of `pid` (those titled `title`, when given) to close:
// 0 when it asked one, 1 when there was none.
int wm_close(pid_t pid, const std::string& title = "") {
  std::vector<std::string> args = {VR_WM_CLOSE, std::to_string(pid)};
  if (!title.empty()) args.push_back(title);
  Child closer(std::move(args));
  return closer.wait_exit(10).value_or(-1);
}

TEST(UpdateE2e, ACheckFromTheDashboardThenRestartToUpdateStartsTheNewVersion) {
  Installed setup;
  auto& [home, h, appimage, package] = setup;
  int dashboards = 0;
  h.host.route("GET", "/app/", [&](const HostRequest&) {
    // The first start checks and applies; the restarted one only listens.
    if (dashboards++ == 0)
      return HostAnswer{200,
                        dashboard("await report({ check: await shell.checkForUpdate() }); "
                                  "await report({ apply: await shell.applyUpdate() });"),
                        "text/html"};
    return HostAnswer{200, dashboard("report({ again: await shell.updateStatus() });"), "text/html"};
  });

  Child app({VR_APP_TEST}, setup.env());
  ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
  auto check = setup.checked();
  ASSERT_TRUE(check) << app.err();
  json ready = *check;
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["version"], "0.4.0");
  EXPECT_EQ(ready["mandatory"], false);
  EXPECT_EQ(ready["deferred"], false);
  EXPECT_EQ(ready["notes"], nullptr);
  EXPECT_GT(ready["lastCheck"].get<uint64_t>(), 0u);

  // The new version was installed over the AppImage and started in place of
  // this process: it prints the start line again, as the running instance.
  ASSERT_TRUE(h.wait_report([](const json& r) { return r.contains("again"); }, 60)) << app.out() << app.err();
  EXPECT_EQ(read(appimage), package);
  EXPECT_EQ(fs::status(appimage).permissions(), fs::perms(0755));
  EXPECT_EQ(read(home.root / "restarted"), "started \n");
  EXPECT_TRUE(app.running());
  std::string out = app.out();
  EXPECT_EQ(out, kStartLine + kStartLine) << "no install on the way out of a restart";
  EXPECT_EQ(app.err().find("CRITICAL"), std::string::npos) << app.err();

  // The events: checking, downloading from 0, then ready.
  auto events = h.events();
  std::vector<std::string> states;
  for (const auto& e : events) states.push_back(e["state"]);
  ASSERT_GE(states.size(), 3u) << json(events).dump();
  EXPECT_EQ(states[0], "checking");
  EXPECT_EQ(states[1], "downloading");
  EXPECT_EQ(events[1]["received"], 0);
  EXPECT_NE(std::find(states.begin(), states.end(), "ready"), states.end());
  std::lock_guard lock(h.mutex);
  ASSERT_EQ(h.update_requests.size(), 1u);
  EXPECT_EQ(h.update_requests[0].second, kUpdatePath + "?bundle=appimage");
}

// Presents `deck` and checks for an update; once the test lets it go on,
// asks for the restart to update and lists the deck folders. A test variant
// started by another test may load this page: it does nothing there.
std::string present_check_apply(const std::string& deck) {
  return dashboard("const deck = " + json(deck).dump() + R"js(;
    const settle = (p) => p.then((ok) => ({ ok: ok === undefined ? null : ok }),
                                 (e) => ({ err: String(e && e.message !== undefined ? e.message : e) }));
    const mine = await shell.local.list();
    if (!mine.some((f) => f.path === deck)) return;
    await report({ present: await settle(shell.local.present(deck)) });
    await report({ check: await shell.checkForUpdate() });
    await fetch('/continue');
    await report({ apply: await settle(shell.applyUpdate()) });
    await report({ list: await shell.local.list() });)js");
}

// Whether the dev server at "http://127.0.0.1:PORT/" answers a GET with its page.
bool answers(const std::string& address) {
  const auto port = static_cast<uint16_t>(std::atoi(address.c_str() + std::strlen("http://127.0.0.1:")));
  RawHttp http(port);
  auto response = http.request("GET", "/", "127.0.0.1:" + std::to_string(port));
  return response && response->status == 200 && response->body.find("Plain deck") != std::string::npos;
}

// Holds the page's "/continue" until the test lets it go (at the latest
// when the test ends).
struct Gate {
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [this] { return open; });
  }
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

// A signed package that cannot install here (a .deb listed under the key
// that every kind of installation falls back to): written over the
// AppImage, the installation would no longer start. It is refused as soon
// as it is verified, so nothing offers a restart for it, and the deck
// folders' dev servers are never stopped for it: the presented one still
// answers, listed "running". The AppImage stays as it was and the
// application keeps running.
TEST(UpdateE2e, ASignedPackageOfAnotherKindIsRefusedBeforeAnythingStops) {
  Installed setup(new_deb(), "linux-x86_64");
  auto& [home, h, appimage, package] = setup;
  const std::string installed = read(appimage);
  const std::string deck = trusted_deck_folder(home, fs::path(VR_E2E_DECK) / "plain", "plain", VR_IDENTIFIER_TEST);
  const std::string other = trusted_deck_folder(home, fs::path(VR_E2E_DECK) / "plain", "plain2", VR_IDENTIFIER_TEST);
  auto gate = std::make_shared<Gate>();
  h.host.route("GET", "/continue", [gate](const HostRequest&) {
    gate->wait();
    return HostAnswer{200, "go", "text/plain"};
  });
  struct LetGo {
    std::shared_ptr<Gate> gate;
    ~LetGo() { gate->let_go(); }
  } let_go_at_the_end{gate};
  h.host.page("/app/", present_check_apply(deck));

  auto env = setup.env();
  env["npm_config_update_notifier"] = "false";
  Child app({VR_APP_TEST}, env);
  ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
  auto presented = h.wait_report([](const json& r) { return r.contains("present"); }, 120);
  ASSERT_TRUE(presented) << app.err();
  ASSERT_TRUE((*presented)["present"].contains("ok")) << presented->dump();
  const std::string address = (*presented)["present"]["ok"];
  ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;

  const std::string failed = "The update didn't install: the package is a .deb package, not an AppImage";
  auto check = setup.checked();
  ASSERT_TRUE(check) << app.err();
  EXPECT_EQ((*check)["state"], "error") << check->dump();
  EXPECT_EQ((*check)["message"], failed);
  for (const auto& event : h.events()) EXPECT_NE(event["state"], "ready") << "announced: " << event.dump();
  EXPECT_TRUE(answers(address)) << "the dev server stopped";

  // The deck window closed, so that nothing is being presented.
  ASSERT_TRUE(wait_until([&] { return wm_close(app.pid(), "Plain deck") == 0; }, 30)) << "no deck window";
  ASSERT_TRUE(wait_until([&] { return wm_close(app.pid(), "Plain deck") == 1; }, 30)) << "the deck window stays";
  gate->let_go();
  auto listed = h.wait_report([](const json& r) { return r.contains("list"); }, 60);
  ASSERT_TRUE(listed) << app.err();
  auto applied = h.wait_report([](const json& r) { return r.contains("apply"); }, 1);
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied)["apply"], json({{"err", "No update has been downloaded yet."}})) << applied->dump();
  EXPECT_TRUE(answers(address)) << "the dev server stopped";
  std::map<std::string, std::string> phases;
  for (const auto& folder : (*listed)["list"]) phases[folder["path"]] = folder["phase"];
  EXPECT_EQ(phases, (std::map<std::string, std::string>{{deck, "running"}, {other, "idle"}}));

  EXPECT_EQ(read(appimage), installed);
  EXPECT_EQ(fs::status(appimage).permissions(), fs::perms(0755));
  for (const auto& entry : fs::directory_iterator(home.root))
    EXPECT_EQ(entry.path().filename().string().find(".update-"), std::string::npos) << entry.path();
  EXPECT_FALSE(fs::exists(home.root / "restarted")) << "no restart";
  EXPECT_TRUE(app.running());

  // Nothing waits for the way out.
  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(60), 0) << app.err();
  EXPECT_EQ(app.out(), kStartLine);
  EXPECT_EQ(read(appimage), installed);
}

TEST(UpdateE2e, TheLoopChecks15SecondsAfterTheStartAndQuittingInstalls) {
  Installed setup;
  auto& [home, h, appimage, package] = setup;
  h.host.page("/app/", dashboard("report({ listening: true });"));

  auto started = std::chrono::steady_clock::now();
  Child app({VR_APP_TEST}, setup.env(true));
  ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
  auto ready = h.wait_report([](const json& r) { return r.contains("event") && r["event"]["state"] == "ready"; }, 90);
  ASSERT_TRUE(ready) << app.err();
  EXPECT_EQ((*ready)["event"]["version"], "0.4.0");
  {
    std::lock_guard lock(h.mutex);
    ASSERT_EQ(h.update_requests.size(), 1u);
    double after = std::chrono::duration<double>(h.update_requests[0].first - started).count();
    EXPECT_GE(after, 14.9) << "the first check waits 15 seconds";
  }
  EXPECT_EQ(read(appimage).find("0.4.0"), std::string::npos) << "nothing installed before the quit";

  // Until the window is mapped and asked to close.
  ASSERT_TRUE(wait_until([&] { return wm_close(app.pid()) == 0; }, 30));
  EXPECT_EQ(app.wait_exit(60), 0) << app.err();
  EXPECT_EQ(app.out(), kStartLine + "[deck] installing 0.4.0 on the way out\n");
  EXPECT_EQ(read(appimage), package);
  EXPECT_FALSE(fs::exists(home.root / "restarted")) << "no restart";
}

TEST(UpdateE2e, AnEndingSignalInstallsADownloadedUpdateOnTheWayOut) {
  Installed setup;
  auto& [home, h, appimage, package] = setup;
  h.host.page("/app/", dashboard("await report({ check: await shell.checkForUpdate() });"));
  Child app({VR_APP_TEST}, setup.env());
  ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
  auto check = setup.checked();
  ASSERT_TRUE(check) << app.err();
  EXPECT_EQ((*check)["state"], "ready");

  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(60), 0) << app.err();
  EXPECT_EQ(app.out(), kStartLine + "[deck] installing 0.4.0 on the way out\n");
  EXPECT_EQ(read(appimage), package);
  EXPECT_FALSE(fs::exists(home.root / "restarted")) << "no restart";
}

}  // namespace
}  // namespace vr::testing
