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

// A release as the host offers it: its record and its package.
struct Offer {
  json record;
  std::string package;
};

struct UpdateHost {
  UpdateHost() : host(VR_TEST_TLS, VR_TEST_PORT) {}

  // The release 0.4.0: `package` signed with the test key (in `folder`),
  // listed under `platform`.
  Offer signed_offer(const fs::path& folder, const std::string& package,
                     const std::string& platform = "linux-x86_64-appimage") {
    fs::create_directories(folder);
    fs::path file = folder / "package";
    std::ofstream(file, std::ios::binary) << package;
    Child sign({"/usr/bin/minisign", "-S", "-s", std::string(VR_TEST_DATA) + "/update-key/test.key", "-m",
                file.string(), "-x", file.string() + ".minisig", "-t", "vessa-rera 0.4.0"});
    EXPECT_EQ(sign.wait_exit(30), 0) << sign.err();
    json record = {{"version", "0.4.0"},
                   {"pub_date", "2026-02-03T04:05:06Z"},
                   {"platforms",
                    {{platform,
                      {{"url", host.url("/downloads/Vessa_Rera-0.4.0.AppImage")},
                       {"signature", base64(read(file.string() + ".minisig"))}}}}}};
    return Offer{std::move(record), package};
  }

  void offer(const fs::path& folder, const std::string& package,
             const std::string& platform = "linux-x86_64-appimage") {
    serve(signed_offer(folder, package, platform));
  }

  // Offers this release from now on.
  void serve(Offer offer) {
    {
      std::lock_guard lock(mutex);
      current = std::move(offer);
    }
    host.route("GET", kUpdatePath, [this](const HostRequest& request) {
      std::lock_guard lock(mutex);
      update_requests.push_back({std::chrono::steady_clock::now(), request.target});
      return HostAnswer{200, current.record.dump()};
    });
    host.route("GET", "/downloads/Vessa_Rera-0.4.0.AppImage", [this](const HostRequest&) {
      std::string package;
      {
        std::lock_guard lock(mutex);
        ++downloads;
        package = current.package;
      }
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
      if (auto found = report(match)) return found;
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string answered = host.answered();
    std::lock_guard lock(mutex);
    ADD_FAILURE() << "reports so far: " << json(reports).dump() << "\n" << answered;
    return std::nullopt;
  }
  // A report for which `match` holds, if one has come.
  std::optional<json> report(const std::function<bool(const json&)>& match) {
    std::lock_guard lock(mutex);
    for (const auto& r : reports)
      if (match(r)) return r;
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
  Offer current;
  int downloads = 0;  // requests for the package
};

// The installed "AppImage": a script that would start the test variant.
fs::path install_appimage(const fs::path& folder) {
  fs::path appimage = folder / "Vessa_Rera.AppImage";
  std::ofstream(appimage) << "#!/bin/sh\nexec " << VR_APP_TEST << " \"$@\"\n";
  fs::permissions(appimage, fs::perms(0755));
  return appimage;
}

// The image the fake AppImage carries after its ELF part, naming its own
// length and `version`.
std::string image_of(const std::string& version) {
  const std::string head = "vessa-rera-image ";
  const std::string body = "\nversion " + version + "\n" + std::string(4096, '.');
  size_t length = head.size() + body.size();
  while (head.size() + std::to_string(length).size() + body.size() != length)
    length = head.size() + std::to_string(length).size() + body.size();
  return head + std::to_string(length) + body;
}

// The new version: an AppImage (the fake program with the type 2 mark in
// its ELF header and its image after its ELF part, where an AppImage has
// its files) that answers the version probe, or notes that it was started,
// then starts the test variant.
std::string new_version(const std::string& version = "0.4.0") {
  std::string image = read(VR_FAKE_APPIMAGE);
  image.replace(8, 3, std::string("AI\x02", 3));
  return image + image_of(version);
}

// A field of an ELF file's headers, in its class and byte order.
struct Elf {
  std::string& bytes;
  bool wide() const { return bytes[4] == 2; }
  size_t word() const { return wide() ? 8 : 4; }
  uint64_t get(size_t offset, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
      value = value << 8 | static_cast<unsigned char>(bytes[offset + (bytes[5] == 1 ? width - 1 - i : i)]);
    return value;
  }
  void set(size_t offset, size_t width, uint64_t value) {
    for (size_t i = 0; i < width; ++i)
      bytes[offset + (bytes[5] == 1 ? i : width - 1 - i)] = static_cast<char>(value >> (8 * i) & 0xFF);
  }
  // The file offset and size of the program interpreter's path.
  std::optional<std::pair<uint64_t, uint64_t>> interpreter() const {
    const uint64_t phoff = get(wide() ? 32 : 28, word());
    const uint64_t phentsize = get(wide() ? 54 : 42, 2), phnum = get(wide() ? 56 : 44, 2);
    for (uint64_t i = 0; i < phnum; ++i) {
      const uint64_t entry = phoff + i * phentsize;
      if (get(entry, 4) == 3)  // PT_INTERP
        return std::pair{get(entry + (wide() ? 8 : 4), word()), get(entry + (wide() ? 32 : 16), word())};
    }
    return std::nullopt;
  }
};

// The new version changed where its headers say.
std::string edited(const std::function<void(Elf&)>& change) {
  std::string image = new_version();
  Elf elf{image};
  change(elf);
  return image;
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
  EXPECT_FALSE(fs::exists(home.root / ".Vessa_Rera.AppImage.previous")) << "the new version let go of the old one";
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

// Signed packages that pass every look at their headers and still cannot
// start here. Each is started before it is announced: the check ends in
// `error`, nothing offers a restart for it, and the AppImage stays as it
// was. The good package, offered last, is still announced.
TEST(UpdateE2e, APackageThatDoesNotStartHereIsNeverAnnounced) {
  Installed setup;
  auto& [home, h, appimage, package] = setup;
  const std::string installed = read(appimage);
  const std::string missing = "/nonexistent/ld.so";
  struct Row {
    std::string name;
    std::string package;
    std::string message;  // after "The update didn't install: the package doesn't start here: "
  } rows[] = {
      {"relocatable", edited([](Elf& e) { e.set(16, 2, 1); }), "Exec format error (os error 8)"},
      {"no program headers", edited([](Elf& e) { e.set(e.wide() ? 56 : 44, 2, 0); }),
       "Exec format error (os error 8)"},
      {"a missing interpreter", edited([&](Elf& e) {
         auto interpreter = e.interpreter();
         ASSERT_TRUE(interpreter && interpreter->second > missing.size()) << "the fake AppImage has no interpreter";
         e.bytes.replace(interpreter->first, missing.size() + 1, missing + '\0');
       }),
       "No such file or directory (os error 2)"},
      // As a build cut off before it was signed: the ELF part whole, its
      // image not.
      {"an image cut short", new_version().substr(0, new_version().size() - 1000), "it ended with exit status: 1"},
      {"another version", new_version("0.3.9"), "it is version 0.3.9, not 0.4.0"},
      {"the good one", package, ""},
  };
  std::vector<Offer> offers;
  for (size_t i = 0; i < std::size(rows); ++i)
    offers.push_back(h.signed_offer(home.root / ("offer-" + std::to_string(i)), rows[i].package));
  size_t next = 0;
  std::mutex next_mutex;
  h.host.route("GET", "/next", [&](const HostRequest&) {
    std::lock_guard lock(next_mutex);
    if (next == offers.size()) return HostAnswer{204, ""};
    h.serve(offers[next]);
    return HostAnswer{200, rows[next++].name, "text/plain"};
  });
  h.host.page("/app/", dashboard(R"js(
    for (;;) {
      const next = await fetch('/next');
      if (next.status !== 200) break;
      const row = await next.text();
      await report({ row, check: await shell.checkForUpdate() });
    }
    await report({ done: true });)js"));

  Child app({VR_APP_TEST}, setup.env());
  ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
  ASSERT_TRUE(h.wait_report([](const json& r) { return r.contains("done"); }, 240)) << app.err();
  const fs::path tries = home.root / "data" / VR_IDENTIFIER_TEST / "update-try";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto report = h.wait_report([&](const json& r) { return r.value("row", "") == row.name; }, 1);
    ASSERT_TRUE(report);
    const json& check = (*report)["check"];
    if (row.message.empty()) {
      EXPECT_EQ(check["state"], "ready") << check.dump();
      continue;
    }
    EXPECT_EQ(check["state"], "error") << check.dump();
    EXPECT_EQ(check["message"], "The update didn't install: the package doesn't start here: " + row.message);
  }
  std::vector<json> ready;
  for (const auto& event : h.events())
    if (event["state"] == "ready") ready.push_back(event);
  EXPECT_EQ(ready.size(), 1u) << "announced: " << json(ready).dump();
  EXPECT_FALSE(fs::exists(tries)) << "the tries' folder is removed";

  EXPECT_TRUE(read(appimage) == installed) << "the AppImage was replaced";
  EXPECT_EQ(fs::status(appimage).permissions(), fs::perms(0755));
  for (const auto& entry : fs::directory_iterator(home.root))
    EXPECT_EQ(entry.path().filename().string().find("Vessa_Rera.AppImage."), std::string::npos) << entry.path();
  EXPECT_TRUE(app.running());
  // What waits for the way out is the good package.
  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(60), 0) << app.err();
  EXPECT_EQ(app.out(), kStartLine + "[deck] installing 0.4.0 on the way out\n");
  EXPECT_TRUE(read(appimage) == package) << "another package was kept for the way out";
}

// The new version is in place, and the restart into it fails: the AppImage
// it replaced is put back and the application carries on, with the state
// `error` and the reason. (The installed AppImage cannot be executed, so
// neither can the new file, which takes its mode; the package's own try,
// from a private file, starts.)
TEST(UpdateE2e, ARestartThatCannotStartTheNewVersionPutsThePreviousAppImageBack) {
  Installed setup;
  auto& [home, h, appimage, package] = setup;
  fs::permissions(appimage, fs::perms(0644));
  const std::string installed = read(appimage);
  h.host.page("/app/", dashboard(R"js(
    const settle = (p) => p.then((ok) => ({ ok: ok === undefined ? null : ok }),
                                 (e) => ({ err: String(e && e.message !== undefined ? e.message : e) }));
    await report({ check: await shell.checkForUpdate() });
    await report({ apply: await settle(shell.applyUpdate()) });
    await report({ after: await shell.updateStatus() });)js"));

  Child app({VR_APP_TEST}, setup.env());
  ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
  auto check = setup.checked();
  ASSERT_TRUE(check) << app.err();
  ASSERT_EQ((*check)["state"], "ready") << check->dump();
  auto after = [&] { return h.report([](const json& r) { return r.contains("after"); }); };
  ASSERT_TRUE(wait_until([&] { return after() || !app.running(); }, 60)) << app.err();
  EXPECT_TRUE(app.running()) << "the application ended: " << app.err();
  EXPECT_TRUE(read(appimage) == installed) << "the previous AppImage is not back";
  EXPECT_EQ(fs::status(appimage).permissions(), fs::perms(0644));
  for (const auto& entry : fs::directory_iterator(home.root))
    EXPECT_EQ(entry.path().filename().string().find("Vessa_Rera.AppImage."), std::string::npos) << entry.path();
  EXPECT_FALSE(fs::exists(home.root / "restarted")) << "no restart";

  const std::string failed =
      "The update didn't install: the package doesn't start here: Permission denied (os error 13)";
  ASSERT_TRUE(after()) << app.err();
  auto applied = h.wait_report([](const json& r) { return r.contains("apply"); }, 1);
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied)["apply"], json({{"err", failed}}));
  EXPECT_EQ((*after())["after"]["state"], "error");
  EXPECT_EQ((*after())["after"]["message"], failed);

  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(60), 0) << app.err();
  EXPECT_EQ(app.out(), kStartLine) << "nothing waits for the way out";
  EXPECT_TRUE(read(appimage) == installed);
}

// A copy not started from an AppImage can install no package: its check
// ends in `error` with that reason as soon as a release is offered, before
// any download.
TEST(UpdateE2e, ACopyNotStartedFromAnAppImageDownloadsNothing) {
  Installed setup;
  auto& [home, h, appimage, package] = setup;
  h.host.page("/app/", dashboard("await report({ check: await shell.checkForUpdate() });"));
  auto env = setup.env();
  env["APPIMAGE"] = std::nullopt;
  Child app({VR_APP_TEST}, env);
  ASSERT_TRUE(app.wait_out(kStartLine, 30)) << app.err();
  auto check = setup.checked();
  ASSERT_TRUE(check) << app.err();
  EXPECT_EQ((*check)["state"], "error") << check->dump();
  EXPECT_EQ((*check)["message"], "The update didn't install: this copy wasn't started from an AppImage");
  for (const auto& event : h.events()) EXPECT_NE(event["state"], "downloading") << event.dump();
  {
    std::lock_guard lock(h.mutex);
    EXPECT_EQ(h.update_requests.size(), 1u) << "the release was asked for";
    EXPECT_EQ(h.downloads, 0) << "the package was downloaded";
  }
  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(60), 0) << app.err();
}

// The version probe a copy that downloaded this program as an update starts
// it with: answered first thing, without a display, and nothing else
// happens (no start line, no settings, no running instance contacted).
TEST(UpdateE2e, TheProgramAnswersTheVersionProbeBeforeAnythingElse) {
  TempHome home("probe");
  auto env = home.env();
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["RERA_VERSION_FILE"] = (home.root / "version").string();
  Child app({VR_APP_TEST}, env);
  EXPECT_EQ(app.wait_exit(30), 0) << app.err();
  EXPECT_EQ(read(home.root / "version"), "0.3.1\n");
  EXPECT_EQ(app.out(), "");
  EXPECT_EQ(app.err(), "");
  for (const char* folder : {"home", "data", "config", "cache"})
    EXPECT_TRUE(fs::is_empty(home.root / folder)) << folder;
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
