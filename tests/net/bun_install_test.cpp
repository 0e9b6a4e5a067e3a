// Installing the pinned Bun from the test deck host, which serves small
// archives laid out like Bun's (tests/data/bun) over HTTPS at the test
// variant's release base.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "local/bun_install.h"
#include "local/runtimes.h"
#include "support/fake_deck_host.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "unit/fake_platform.h"
#include "util/digest.h"

namespace vr {
namespace {

using Strings = std::vector<std::string>;

// A file that can't be opened gives an empty string rather than an error, so a missing fixture
// shows up later as a failed comparison.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string& name) { return file_text(std::string(VR_TEST_DATA) + "/bun/" + name); }

// The route is matched on this exact path, so it has to change together with the pinned version;
// the first test checks that the real download URL ends in it.
const std::string kPath = "/bun-releases/bun-v1.4.3/bun-linux-x64-baseline.zip";

class BunInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.listening());
    app.data = dir.dir("data");
    // Only a path: nothing here creates the folder, and Failures relies on it being absent until
    // an install succeeds.
    managed = dir / ("data/runtime/bun-v1.4.3");
    saved_path = std::getenv("PATH");
    saved_home = std::getenv("HOME");
    // Only the managed Bun can be found.
    setenv("PATH", dir.dir("empty-bin").c_str(), 1);
    setenv("HOME", dir.dir("home").c_str(), 1);
  }
  void TearDown() override {
    // Comes first so that a download still held by the host is let go even when a test stops
    // early.
    release();
    setenv("PATH", saved_path.c_str(), 1);
    setenv("HOME", saved_home.c_str(), 1);
    // The runtimes map outlives each test. Without this, log lines and the phase from one test
    // would carry over into the next and upset the log count in InstallsTheExecutable.
    rera_runtimes().with([](ReraRuntimes& map) { map.erase(std::string(RUNTIME_KEY)); });
  }
  // Answers the download; a `held` answer waits for release() (or the end of
  // the test).
  void serve(std::string body, int status = 200, bool held = false) {
    // The handler runs while the test goes on, so it touches only the atomic counter and the
    // shared future. Failures calls serve() once per case and needs the newest route to be the one
    // that answers.
    host.route("GET", kPath, [this, body = std::move(body), status, held](const testing::HostRequest&) {
      ++hits;
      // The limit keeps a forgotten release() from hanging the run for good.
      if (held) released.wait_for(std::chrono::seconds(120));
      return testing::HostAnswer{status, body, "application/zip"};
    });
  }
  void release() {
    // OneAtATime calls this and TearDown calls it again; a second set_value() on the same promise
    // would throw.
    std::call_once(release_once, [this] { go.set_value(); });
  }
  // Flattens both outcomes to one string: the error text as it is, or the status as JSON. The base
  // comes from the build, and only the digest is chosen by the test. The ordered JSON type keeps
  // its keys in insertion order, which the exact text comparisons need.
  std::string install(const std::string& digest) {
    auto answer = install_bun(app, BunRelease{build_bun_release().base, digest});
    if (auto* text = std::get_if<std::string>(&answer)) return *text;
    return std::get<nlohmann::ordered_json>(answer).dump();
  }
  FolderPhase phase() {
    // at() throws when the key has no entry, so call this only after an install has been tried.
    return rera_runtimes().with([](ReraRuntimes& m) { return m.at(std::string(RUNTIME_KEY)).phase; });
  }
  Strings log() { return local_logs(RUNTIME_KEY, 0).lines; }
  int downloads() const { return hits; }

  // The members down to release_once are declared before host, so they are destroyed after it and
  // stay valid for its handlers.
  std::atomic<int> hits{0};
  std::promise<void> go;
  // Initialised from go, so it must stay below it.
  std::shared_future<void> released = go.get_future().share();
  std::once_flag release_once;
  testing::FakeDeckHost host{VR_TEST_TLS, VR_TEST_PORT};
  testing::TempDir dir{"vr-bun"};
  testing::FakeApp app;
  std::string managed, saved_path, saved_home;
};

TEST_F(BunInstall, TheTestVariantDownloadsFromTheTestHost) {
  EXPECT_EQ(bun_download_url(build_bun_release()),
            "https://127.0.0.1:" + std::to_string(VR_TEST_PORT) + kPath);
}

TEST_F(BunInstall, InstallsTheExecutable) {
  const std::string archive = fixture("good.zip");
  serve(archive);
  const std::string status = R"({"kind":"bun","path":")" + managed +
                             R"(/bun","managed":true,"bunVersion":"1.4.3","canInstall":true})";
  // One run logs exactly these three lines, in this order.
  const Strings lines = {"Downloading Bun 1.4.3 \u2026", "\u2713 SHA-256 matches Bun's published checksum.",
                         "\u2713 Bun is ready."};
  EXPECT_EQ(install(sha256_hex(archive)), status);
  EXPECT_EQ(log(), lines);
  EXPECT_EQ(phase(), FolderPhase::Idle);
  // Installed already: it runs again and replaces the file.
  EXPECT_EQ(install(sha256_hex(archive)), status);
  // A second run appends to the log instead of clearing it: 3 + 3 = 6 lines.
  EXPECT_EQ(log().size(), 6u);
  struct stat st;
  ASSERT_EQ(::stat((managed + "/bun").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(file_text(managed + "/bun"), "#!/bin/sh\n# a stand-in for the pinned Bun executable, for tests\necho 1.4.3\n");
  EXPECT_FALSE(std::filesystem::exists(managed + "/bun.download"));
  // Exactly one entry, so no leftover under any other name passes either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(managed), std::filesystem::directory_iterator()), 1);
  // The second install fetched the archive again rather than reusing the installed file.
  EXPECT_EQ(downloads(), 2);
}

TEST_F(BunInstall, Failures) {
  const std::string good = fixture("good.zip");
  const std::string url = "https://127.0.0.1:" + std::to_string(VR_TEST_PORT) + kPath;
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string digest;
    std::string answer;
    // Whether the host should see a request. The two unusable digests, empty and upper-case, are
    // refused before anything is fetched.
    bool downloaded;
  };
  // The damaged, other-top and not-a-zip bodies come with their own correct digest, so they pass
  // the checksum and fail at the archive step. The wrong-digest message quotes the digest of the
  // bytes received, not the expected one.
  const Case cases[] = {
      {"wrong digest", good, 200, sha256_hex("something else"),
       "The Bun download doesn't match its published SHA-256 (" + sha256_hex(good) + "); not installing it.", true},
      {"damaged", fixture("damaged.zip"), 200, sha256_hex(fixture("damaged.zip")), "Invalid checksum", true},
      {"other top folder", fixture("other-top.zip"), 200, sha256_hex(fixture("other-top.zip")),
       "The archive has no bun executable.", true},
      {"not a zip", "not a zip at all", 200, sha256_hex("not a zip at all"), "Bad archive: Not a zip archive", true},
      {"404", "missing", 404, sha256_hex(good),
       "Couldn't download Bun: HTTP status client error (404 Not Found) for url (" + url + ")", true},
      {"503", "", 503, sha256_hex(good),
       "Couldn't download Bun: HTTP status server error (503 Service Unavailable) for url (" + url + ")", true},
      {"no digest", good, 200, "",
       "This build can't install Bun: it has no checksum to check the download against.", false},
      {"upper-case digest", good, 200, "7E228FBD8580CFE4485CD8242BAF327860E871EE2D44073C884D51D201158672",
       "This build can't install Bun: it has no checksum to check the download against.", false},
  };
  for (const Case& c : cases) {
    serve(c.body, c.status);
    // The counter keeps growing over the cases, so each one is judged by the difference.
    const int before = downloads();
    EXPECT_EQ(install(c.digest), c.answer) << c.name;
    EXPECT_EQ(downloads() - before, c.downloaded ? 1 : 0) << c.name;
    EXPECT_EQ(phase(), FolderPhase::Error) << c.name;
    // The log also grows from case to case; the last line belongs to this one and repeats the
    // returned text after a cross.
    EXPECT_EQ(log().back(), "\u2717 " + c.answer) << c.name;
    EXPECT_FALSE(std::filesystem::exists(managed + "/bun")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(managed + "/bun.download")) << c.name;
  }
  // The digest is never computed over nothing: the wrong-digest case wrote
  // nothing at all.
  EXPECT_FALSE(std::filesystem::exists(dir / "data/runtime"));

  // A managed folder that cannot be made: the system's text.
  dir.file("data/runtime", "a file");
  // Archive and digest are both right here, so the only thing left to fail is making the folder
  // under a plain file.
  serve(good);
  EXPECT_EQ(install(sha256_hex(good)), "Not a directory (os error 20)");
  EXPECT_EQ(phase(), FolderPhase::Error);
}

TEST_F(BunInstall, OneAtATime) {
  const std::string archive = fixture("good.zip");
  serve(archive, 200, true);
  // The async policy forces a thread of its own. A deferred call would not start before get(), and
  // the wait below would run out with no hits.
  auto first = std::async(std::launch::async, [&] { return install(sha256_hex(archive)); });
  // The first install is under way: its download is held by the host.
  EXPECT_TRUE(testing::wait_until([&] { return hits > 0; }, 30));
  EXPECT_EQ(hits, 1);
  // This must return while the first download is still held, since release() comes only
  // afterwards.
  EXPECT_EQ(install(sha256_hex(archive)), "Bun is already being installed.");
  release();
  EXPECT_NE(first.get().find(R"("managed":true)"), std::string::npos);
  // The refused attempt sent no request of its own.
  EXPECT_EQ(downloads(), 1);
}

}  // namespace
}  // namespace vr
