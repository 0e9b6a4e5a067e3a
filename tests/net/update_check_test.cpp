// Update checks against the fake deck host with the real updater: the
// endpoint, the release record, the download with progress, the signature
// (packages signed at test time with the test variant's key, or a throwaway
// one), short time-outs and an injected clock.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/hooks.h"
#include "config/build_settings.h"
#include "net/http.h"
#include "support/base64.h"
#include "support/fake_deck_host.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "unit/fake_platform.h"
#include "updates/minisign.h"
#include "updates/updates.h"
#include "updates/versions.h"

namespace vr {
namespace {

using testing::base64;

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeDeckHost;
using testing::HostAnswer;
using testing::HostRequest;
using testing::HostWrite;

// The path that the harness's endpoint template turns into once its placeholders are filled,
// without the `?bundle=` query. Its last part has to match `settings.current_version` in
// `Harness`, and the first two tie these tests to an x86_64 Linux build; otherwise the checks
// would ask for a path that has no route.
const std::string kUpdatePath = "/api/desktop/update/linux/x86_64/0.3.1";

// Binary mode keeps the bytes as they are. A file that can't be opened reads as an empty string,
// not an error, so callers check the signer's exit status first.
std::string read_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The Base64 of the minisign signature file of `data` made with `key`.
std::string sign(const testing::TempDir& dir, const std::string& data, const std::string& key) {
  // Each call signs under the same file name, so the signature is read back before returning and
  // nothing refers to the files afterwards. The exit status is checked with EXPECT because ASSERT
  // needs a function that returns void.
  std::string file = dir.file("signed", data);
  testing::Child minisign({"/usr/bin/minisign", "-S", "-s", key, "-m", file, "-x", file + ".minisig", "-t", "0.4.0"});
  EXPECT_EQ(minisign.wait_exit(30), 0) << minisign.err();
  return base64(read_file_text(file + ".minisig"));
}

// The same size gives the same bytes, so a test can compare whole packages. Byte i is (i * 7 + 3)
// mod 256: 3, 10, 17 and so on, with byte 37 wrapping to 6. The pattern repeats every 256 bytes.
std::string package_of(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return data;
}

// Streams `data` in pieces of `piece` bytes, pausing before each.
std::function<void(const HostWrite&)> pieces_of(std::string data, size_t piece, std::chrono::milliseconds pause = 0ms) {
  // The closure owns its copy of the data, because the host runs it after the route handler has
  // returned. `piece` must not be 0, or the loop would never advance. The last piece may be
  // shorter, as `substr` stops at the end, and a failed write ends the stream.
  return [data = std::move(data), piece, pause](const HostWrite& write) {
    for (size_t at = 0; at < data.size(); at += piece) {
      std::this_thread::sleep_for(pause);
      if (!write(std::string_view(data).substr(at, piece))) return;
    }
  };
}

// Joins a real `Updates` and a real `Updater` to a fake app, clock and installer. The callbacks
// hold `this`, so a harness has to stay where it was built. Settings are read when `build_updater`
// runs, not when it is set, which lets a test change `settings` after construction and before its
// check.
struct Harness {
  explicit Harness(FakeDeckHost& host) {
    app.open_window("main");
    // The hooks are shared by the whole process and outlive the harness. The destructor clears
    // this one again, so two harnesses should not overlap.
    app_hooks().request_tray_rebuild = [](App&) {};
    settings.endpoint = host.url("/api/desktop/update/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}");
    settings.pubkey = std::string(build_settings().update_pubkey);
    settings.current_version = "0.3.1";
    settings.bundle_type = "appimage";
    settings.version_differs = [](std::string_view a, std::string_view b) { return version_differs(a, b); };
    // Short limits keep the failure tests quick: a silent endpoint is given up after 2 s and a
    // silent download after 1 s, while the fake host would hold either for up to 10 s.
    settings.connect_timeout = 5s;
    settings.check_timeout = 2s;
    settings.stall_timeout = 1s;
    settings.user_agent = user_agent();
    settings.extra_ca_file = std::string(build_settings().extra_ca_file);

    UpdateEnvironment env;
    // Background jobs are only queued. Nothing runs until the test calls it, so a test can first
    // check whether a job was scheduled at all.
    env.spawn_task = [this](std::function<void()> job) { tasks.push_back(std::move(job)); };
    env.spawn_thread = [this](std::function<void()> job) { threads.push_back(std::move(job)); };
    env.sleep = [](std::chrono::milliseconds) {};
    env.now_millis = [this] { return now; };
    // Passes a build failure on as its text. On success the concrete pointer is converted to the
    // interface's by hand, since the variant holds `UpdateSource` and not `Updater`.
    env.build_updater = [this]() -> std::variant<std::unique_ptr<UpdateSource>, std::string> {
      auto built = Updater::build(settings);
      if (auto* error = std::get_if<std::string>(&built)) return *error;
      return std::unique_ptr<UpdateSource>(std::move(std::get<std::unique_ptr<Updater>>(built)));
    };
    // Stands in for the installation: it notes the package bytes and reports success without
    // touching the disk. `kept_package` relies on this record.
    env.install = [this](const DownloadedUpdate& update) -> InstallOutcome {
      installed.push_back(update.package);
      return ReplacedInstallation{};
    };
    env.put_back = [](const ReplacedInstallation&) { return std::optional<std::string>(); };
    env.let_go = [](const ReplacedInstallation&) {};
    // An empty optional means no objection here and in the two callbacks below, so what stops an
    // update in these tests is the answer, the download or the signature.
    env.installation_refusal = [] { return std::optional<std::string>(); };
    env.check_package = [](const DownloadedUpdate&) { return std::optional<std::string>(); };
    env.try_package = [this](App&, const DownloadedUpdate& update) {
      tried.push_back(update.package);
      return std::optional<std::string>();
    };
    env.stop_all_local_decks = [] { return std::function<void(App&)>([](App&) {}); };
    env.updates_switched_off = [] { return false; };
    updates = std::make_unique<Updates>(std::move(env));
  }
  ~Harness() { app_hooks().request_tray_rebuild = nullptr; }

  std::vector<json> update_events() {
    // Each event is logged as a script call, prefix + JSON + ")". Cutting off the prefix and the
    // one closing character leaves the JSON, in the order the events were sent.
    const std::string prefix = R"(eval window.__reraShell&&window.__reraShell._emit("update",)";
    std::vector<json> out;
    for (const auto& line : app.open["main"]->log)
      if (line.rfind(prefix, 0) == 0)
        out.push_back(json::parse(line.substr(prefix.size(), line.size() - prefix.size() - 1)));
    return out;
  }
  // The package kept for the way out, if any.
  std::optional<std::string> kept_package() {
    // Asks by doing: it runs the real exit path and looks at what reached the fake `install`.
    // Earlier records are cleared so that only this run counts. As it acts on the state of
    // `updates`, tests call it after their other checks. What the exit path prints is captured and
    // dropped.
    installed.clear();
    ::testing::internal::CaptureStdout();
    updates->install_on_exit();
    ::testing::internal::GetCapturedStdout();
    if (installed.empty()) return std::nullopt;
    return installed[0];
  }

  testing::FakeApp app;
  UpdaterSettings settings;
  std::unique_ptr<Updates> updates;
  // Adding to a deque leaves references to its elements valid, so a job called in place may queue
  // another one.
  std::deque<std::function<void()>> tasks, threads;
  // In milliseconds. It stands still unless a test moves it, which is why the expected status
  // texts can contain this very number.
  uint64_t now = 1'700'000'000'000;
  std::vector<std::string> installed;
  std::vector<std::string> tried;  // packages started to try them
};

// The secret key that belongs to `build_settings().update_pubkey`. If the two stopped matching,
// the packages meant to verify would be refused.
const std::string kKey = std::string(VR_TEST_DATA) + "/update-key/test.key";

TEST(UpdateCheck, NoUpdateWhenTheHostHasNoneOrTheSameVersion) {
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  // The version decides before anything else is used: the second answer has an unreachable address
  // and a bad signature, the third has no packages at all, and both still count as up to date. A
  // leading "v" makes no difference.
  for (HostAnswer answer :
       {HostAnswer{204, ""}, HostAnswer{200, R"({"version":"0.3.1","url":"https://127.0.0.1:1/x","signature":"x"})"},
        HostAnswer{200, R"({"version":"v0.3.1","platforms":{}})"}}) {
    Harness h(host);
    std::vector<HostRequest> seen;
    host.route("GET", kUpdatePath, [&](const HostRequest& request) {
      seen.push_back(request);
      return answer;
    });
    UpdateStatus status = h.updates->check_for_update(h.app, false);
    EXPECT_EQ(update_status_to_json(status), R"({"current":"0.3.1","state":"upToDate","checkedAt":1700000000000,)"
                                             R"("lastCheck":1700000000000})")
        << answer.body;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, kUpdatePath + "?bundle=appimage");
    EXPECT_EQ(seen[0].headers["User-Agent"], "VessaRera/0.3.1");
    EXPECT_EQ(h.kept_package(), std::nullopt);
  }
}

TEST(UpdateCheck, ASignedUpdateIsDownloadedWithProgressToReady) {
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  testing::TempDir dir("update-net");
  struct Case {
    std::string name;
    std::string version;  // as the host writes it; the state shows "0.4.0"
    bool announce_size;
    bool platforms;
    bool legacy;
    // The least number of bytes between two progress events. With 65,536, a package of 600,000
    // bytes allows at most 9 steps after the initial 0.
    uint64_t step;
    std::chrono::milliseconds pause;  // between pieces
  } cases[] = {
      {"size announced, top-level package", "0.4.0", true, false, false, 65'536, 0ms},
      {"chunked, platform entry, legacy signature, leading v", "v0.4.0", false, true, true, 80'000, 0ms},
      // Slower in all than the stall time-out, but never silent that long.
      {"a slow line", "0.4.0", true, false, false, 65'536, 150ms},
  };
  for (const auto& c : cases) {
    Harness h(host);
    const std::string package = package_of(600'000);
    std::string signature;
    // The legacy form signs the file itself rather than a hash of it; both have to verify.
    if (c.legacy) {
      std::string file = dir.file("legacy", package);
      testing::Child minisign({"/usr/bin/minisign", "-S", "-l", "-s", kKey, "-m", file, "-x", file + ".sig"});
      ASSERT_EQ(minisign.wait_exit(30), 0);
      signature = base64(read_file_text(file + ".sig"));
    } else {
      signature = sign(dir, package, kKey);
    }
    json entry = {{"url", host.url("/pkg/vessa-rera-0.4.0.AppImage")}, {"signature", signature}};
    json record = {{"version", c.version}, {"notes", "Faster slides."}, {"pub_date", "2026-01-01T00:00:00Z"}};
    if (c.platforms) {
      // The "deb" entry is a decoy with a dead address and a bad signature. Choosing it instead of
      // the entry for target, arch and bundle type would end in an error.
      record["platforms"] = {{"linux-x86_64-deb", {{"url", "https://127.0.0.1:1/wrong"}, {"signature", "x"}}},
                             {"linux-x86_64-appimage", entry}};
    } else {
      record.update(entry);
    }
    host.route("GET", kUpdatePath, [&](const HostRequest&) { return HostAnswer{200, record.dump()}; });
    host.route("GET", "/pkg/vessa-rera-0.4.0.AppImage", [&](const HostRequest&) {
      HostAnswer answer{200, "", "application/octet-stream"};
      answer.stream = pieces_of(package, c.pause.count() ? 60'000 : 10'000, c.pause);
      if (c.announce_size) answer.length = package.size();
      return answer;
    });

    UpdateStatus status = h.updates->check_for_update(h.app, false);
    EXPECT_EQ(update_status_to_json(status),
              R"({"current":"0.3.1","state":"ready","version":"0.4.0","notes":"Faster slides.","mandatory":false,)"
              R"("deferred":false,"lastCheck":1700000000000})")
        << c.name;
    std::vector<uint64_t> progress;
    for (const auto& e : h.update_events()) {
      if (e["state"] != "downloading") continue;
      EXPECT_EQ(e["version"], json("0.4.0")) << c.name;
      // The first event is sent before the package's size is known, so its total is null even when
      // the host announces one. Without an announced size it stays null throughout.
      EXPECT_EQ(e["total"], progress.empty() || !c.announce_size ? json(nullptr) : json(package.size())) << c.name;
      progress.push_back(e["received"]);
    }
    ASSERT_GE(progress.size(), 4u) << c.name;
    EXPECT_EQ(progress[0], 0u);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i] - progress[i - 1], c.step) << c.name;
    // The last event may fall short of the full size, because a remainder smaller than a step need
    // not be reported.
    EXPECT_LE(progress.back(), package.size()) << c.name;
    EXPECT_EQ(h.update_events().back()["state"], "ready") << c.name;
    EXPECT_EQ(h.tried, std::vector<std::string>{package}) << c.name << ": tried once it verified";
    EXPECT_EQ(h.kept_package(), package) << c.name;
  }
}

TEST(UpdateCheck, FailuresEndInTheErrorState) {
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  testing::TempDir dir("update-net");
  // `-W` makes a key without a password; otherwise minisign would ask for one and the test would
  // hang on the prompt.
  testing::Child keygen({"/usr/bin/minisign", "-G", "-W", "-p", dir / "other.pub", "-s", dir / "other.key"});
  ASSERT_EQ(keygen.wait_exit(30), 0);
  const std::string package = package_of(200'000);
  const std::string good = sign(dir, package, kKey);
  const std::string other = sign(dir, package, dir / "other.key");
  std::string flipped = package;
  // One changed bit: byte 1234 goes from 0xC1 to 0xE1. The length stays the same, so only the
  // signature can tell the packages apart.
  flipped[1234] ^= 0x20;

  // A plain-http server that a redirect names: it must never be asked.
  httplib::Server plain;
  std::atomic<int> plain_hits = 0;
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.set_content("x", "text/plain");
  });
  // Binding before the thread starts makes the port known in time for `plain_url`.
  int plain_port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(plain_port, 0);
  std::thread plain_thread([&] { plain.listen_after_bind(); });
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain_port) + "/a";

  std::mutex mutex;
  std::condition_variable wake;
  // Keeps the silent handlers waiting until the check has returned, then lets them go, so that no
  // round has to sit out their full 10 s.
  bool released = false;
  auto record = [&](const std::string& url, const std::string& signature) {
    return json{{"version", "0.4.0"}, {"url", url}, {"signature", signature}}.dump();
  };
  const std::string pkg = host.url("/pkg/a");
  struct Case {
    std::string name;
    HostAnswer endpoint;
    // Null when the check should end before any download; the route would then answer 404.
    std::function<HostAnswer()> package;
    std::string message;  // the error's text, or its beginning when it ends with "…"
    std::function<void(UpdaterSettings&)> tune = [](UpdaterSettings&) {};
  } cases[] = {
      {"the endpoint fails", HostAnswer{500, "{}"}, nullptr, "The host answered 500 to the update check."},
      {"the endpoint answers 404", HostAnswer{404, "{}"}, nullptr, "The host answered 404 to the update check."},
      {"not JSON", HostAnswer{200, "<html>"}, nullptr, "The host's update answer didn't parse: it is not JSON"},
      {"no version", HostAnswer{200, R"({"url":"https://x.example/a","signature":"x"})"}, nullptr,
       "The host's update answer didn't parse: \"version\" is missing"},
      {"no package for this kind", HostAnswer{200, R"({"version":"0.4.0","platforms":{"linux-aarch64":{}}})"}, nullptr,
       "There is no update for this kind of installation."},
      {"a slow endpoint",
       HostAnswer{200,
                  "",
                  "application/json",
                  {},
                  [&](const HostWrite&) {
                    std::unique_lock lock(mutex);
                    wake.wait_for(lock, 10s, [&] { return released; });
                  }},
       nullptr, "The update check couldn't reach the host: Operation timed out…"},
      {"another key", HostAnswer{200, record(pkg, other)},
       [&] {
         return HostAnswer{200, package, "x/y"};
       },
       "The update to 0.4.0 didn't download: the package was signed with another key"},
      {"a flipped byte", HostAnswer{200, record(pkg, good)},
       [&] {
         return HostAnswer{200, flipped, "x/y"};
       },
       "The update to 0.4.0 didn't download: the package doesn't match its signature"},
      {"a signature that is no Base64", HostAnswer{200, record(pkg, "%%%")},
       [&] {
         return HostAnswer{200, package, "x/y"};
       },
       "The update to 0.4.0 didn't download: the signature isn't valid Base64"},
      {"the package fails", HostAnswer{200, record(pkg, good)},
       [&] {
         return HostAnswer{500, "oops", "text/plain"};
       },
       "The update to 0.4.0 didn't download: the host answered 500 Internal Server Error"},
      {"a stalled package", HostAnswer{200, record(pkg, good)},
       [&] {
         HostAnswer answer{200, "", "application/octet-stream"};
         answer.length = package.size();
         // This runs after the handler has returned, so it refers only to variables of the test
         // body, not to `answer`. It sends 1,000 of the announced 200,000 bytes and falls silent.
         answer.stream = [&](const HostWrite& write) {
           write(std::string_view(package).substr(0, 1000));
           std::unique_lock lock(mutex);
           wake.wait_for(lock, 10s, [&] { return released; });
         };
         return answer;
       },
       "The update to 0.4.0 didn't download: nothing arrived for 1 s"},
      {"a redirect to plain http", HostAnswer{200, record(pkg, good)},
       [&] {
         return HostAnswer{302, "", "text/plain", {{"Location", plain_url}}};
       },
       "The update to 0.4.0 didn't download: it led to an address that is not https"},
      {"a package too large", HostAnswer{200, record(pkg, good)},
       [&] {
         return HostAnswer{200, package, "x/y"};
       },
       "The update to 0.4.0 didn't download: the package is larger than 100000 bytes",
       [](UpdaterSettings& s) { s.max_package_bytes = 100'000; }},
      {"a key that is none", HostAnswer{204, ""}, nullptr, "The update key isn't a minisign public key.",
       [](UpdaterSettings& s) { s.pubkey = base64("untrusted comment: x\nRWQ=\n"); }},
  };
  for (auto& c : cases) {
    Harness h(host);
    // Has to come before the check, which builds the updater from these settings. In the last case
    // the endpoint's 204 alone would mean up to date, so the error shows that the bad key is not
    // passed over.
    c.tune(h.settings);
    {
      // The round before left this true, and a silent handler would then return at once instead of
      // running into the time-out.
      std::lock_guard lock(mutex);
      released = false;
    }
    host.route("GET", kUpdatePath, [&](const HostRequest&) { return c.endpoint; });
    host.route("GET", "/pkg/a", [&](const HostRequest&) { return c.package ? c.package() : HostAnswer{404, ""}; });
    auto started = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    UpdateStatus status = h.updates->check_for_update(h.app, false);
    std::string logged = ::testing::internal::GetCapturedStderr();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    {
      // Done before any assertion can leave the test, and under the mutex, so that a handler
      // between testing the flag and going to sleep can't miss the wake-up.
      std::lock_guard lock(mutex);
      released = true;
    }
    wake.notify_all();

    ASSERT_EQ(update_state_name(status.state), "error") << c.name;
    std::string message = std::get<UpdateError>(status.state).message;
    // The ellipsis is three bytes long in UTF-8. The text after the compared beginning may vary,
    // but there has to be some.
    if (c.message.size() >= 3 && c.message.substr(c.message.size() - 3) == "\u2026") {
      std::string start = c.message.substr(0, c.message.size() - 3);
      EXPECT_EQ(message.substr(0, start.size()), start) << c.name << ": " << message;
      EXPECT_GT(message.size(), start.size()) << c.name;
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
    // The whole of stderr is compared, so a failure logs exactly one line, with the same text as
    // the status. A failed check also counts as the last check.
    EXPECT_EQ(logged, "[deck] update check failed: " + message + "\n") << c.name;
    EXPECT_EQ(status.last_check, h.now) << c.name;
    EXPECT_LT(took, 10) << c.name << ": the time-outs are the short ones";
    for (const auto& e : h.update_events()) EXPECT_NE(e["state"], "ready") << c.name;
    EXPECT_TRUE(h.tried.empty()) << c.name << ": a package is started only once its signature verifies";
    EXPECT_EQ(h.kept_package(), std::nullopt) << c.name;
  }
  EXPECT_EQ(plain_hits, 0) << "a redirect to http is never followed";
  // Stopping makes `listen_after_bind` return; without it the join would wait forever.
  plain.stop();
  plain_thread.join();
}

TEST(UpdateCheck, AFocusChecksAgainOnlyAfterSixHours) {
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  Harness h(host);
  int asked = 0;
  host.route("GET", kUpdatePath, [&](const HostRequest&) {
    ++asked;
    return HostAnswer{204, ""};
  });
  h.updates->check_for_update(h.app, false);
  const uint64_t last = h.now;
  // The limit itself is still too early: a focus exactly UPDATE_RECHECK_MS after the last check
  // queues nothing, one millisecond later it queues a task. The host is asked only when the test
  // runs that task.
  h.now = last + UPDATE_RECHECK_MS;
  h.updates->on_focus_update_check(h.app, WindowEvent::Focused);
  EXPECT_TRUE(h.tasks.empty());
  h.now = last + UPDATE_RECHECK_MS + 1;
  h.updates->on_focus_update_check(h.app, WindowEvent::Focused);
  ASSERT_EQ(h.tasks.size(), 1u);
  h.tasks.front()();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(h.updates->update_status_snapshot().last_check, last + UPDATE_RECHECK_MS + 1);
}

TEST(UpdateCheck, OneCheckAtATime) {
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  Harness h(host);
  std::mutex mutex;
  std::condition_variable wake;
  bool released = false;
  int asked = 0;
  host.route("GET", kUpdatePath, [&](const HostRequest&) {
    std::unique_lock lock(mutex);
    // The condition variable works both ways: the handler reports that the request has arrived,
    // then waits for `released`. Waiting gives up the mutex, so the test can read `asked`
    // meanwhile.
    ++asked;
    wake.notify_all();
    wake.wait_for(lock, 20s, [&] { return released; });
    return HostAnswer{204, ""};
  });
  // Longer than the handler's 20 s wait, so the first check can't time out while the others are
  // tried. It is set before the thread starts, because the check reads it there.
  h.settings.check_timeout = 30s;
  std::thread first([&] { h.updates->check_for_update(h.app, false); });
  {
    std::unique_lock lock(mutex);
    // Once the host has been asked, the first check is certainly under way; calling sooner could
    // let the second one become the real check.
    ASSERT_TRUE(wake.wait_for(lock, 20s, [&] { return asked == 1; }));
  }
  // While the first waits for the host, others are answered at once.
  UpdateStatus second = h.updates->check_for_update(h.app, true);
  h.updates->on_focus_update_check(h.app, WindowEvent::Focused);
  EXPECT_EQ(update_state_name(second.state), "checking");
  EXPECT_TRUE(h.threads.empty() && h.tasks.empty());
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  wake.notify_all();
  // After the join no check is running, so the count and the final state can be read without the
  // mutex.
  first.join();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(update_state_name(h.updates->update_status_snapshot().state), "upToDate");
}

}  // namespace
}  // namespace vr
