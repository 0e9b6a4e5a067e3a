// The offline server against a raw-socket client: its start, the replies
// for every kind of request, the page script, and many clients while decks
// are committed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "app/hooks.h"
#include "app/windows/rera_url.h"
#include "app/windows/window_services.h"
#include "app/wiring.h"
#include "offline/server.h"
#include "support/offline_load.h"
#include "support/raw_http.h"
#include "support/wait.h"
#include "tray/tray.h"
#include "unit/offline_fixture.h"

namespace vr {
namespace {

using testing::ask_and_read;
using testing::DeckFile;
using testing::PlacesLoad;
using testing::PlacesSeen;
using testing::run_places_load;
using testing::Socket;
using testing::RawHttp;
using testing::RawResponse;
namespace fs = std::filesystem;

const std::string kJson = "application/json";

class OfflineServer : public testing::OfflineFixture {
 protected:
  // The server is started by a case's first present and stopped after it,
  // so every case starts as a fresh process would.
  void TearDown() override {
    stop_offline_server_for_tests();
    set_offline_idle_limit_for_tests(std::chrono::milliseconds(0));
    use_openat2_for_tests(true);
    app_hooks() = AppHooks{};
    OfflineFixture::TearDown();
  }
  // Presents a saved copy; the server's port.
  uint16_t present(const std::string& id) {
    auto presented = open_offline_rera(app, id, "rera");
    EXPECT_TRUE(presented.ok) << presented.text;
    return offline_server_port().value_or(0);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  uint16_t port = 0;
};

TEST_F(OfflineServer, StartsOnceOnItsPortTrustsItAndOpensTheCopy) {
  ASSERT_EQ(save("dabcdefghij23", 1, {{"index.html", "<p>x</p>", "text/html"}}).substr(0, 3), "ok ");
  app.main.pump();  // the commit's tray rebuild
  auto unknown = open_offline_rera(app, "dzzzzzzzzzzzz", "rera");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "That deck isn't saved on this computer.");
  EXPECT_FALSE(offline_server_port()) << "nothing started for a copy that is not saved";

  ::testing::internal::CaptureStdout();
  auto first = open_offline_rera(app, "dabcdefghij23", "rera");
  auto presenter = open_offline_rera(app, "dabcdefghij23", "presenter");
  auto other_view = open_offline_rera(app, "dabcdefghij23", "Presenter");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[deck] offline decks at http://127.0.0.1:47820/\n");
  EXPECT_EQ(first.text, "http://127.0.0.1:47820/@ana/talk/");
  EXPECT_EQ(presenter.text, "http://127.0.0.1:47820/@ana/talk/presenter");
  EXPECT_EQ(other_view.text, "http://127.0.0.1:47820/@ana/talk/");
  EXPECT_TRUE(is_trusted_loopback(*Url::parse("http://127.0.0.1:47820/@ana/talk/")));
  // The deck window is asked for from the main thread, three times.
  EXPECT_EQ(app.main.pump(), 3);
  ASSERT_TRUE(app.window("rera"));
  EXPECT_EQ(app.window("rera")->url(), "http://127.0.0.1:47820/@ana/talk/");
}

// In a process of its own, where no server has started yet.
TEST_F(OfflineServer, TakesAnyFreePortWhenItsOwnIsBusy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Something else holds the port (connections of earlier tests may
        // linger on it, closed).
        int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(OFFLINE_SERVER_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool held = ::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                          ::listen(busy, 1) == 0;
        std::string saved = save("dabcdefghij23", 1, {{"index.html", "<p>x</p>", "text/html"}});
        ::testing::internal::CaptureStdout();
        auto presented = open_offline_rera(app, "dabcdefghij23", "rera");
        const std::string out = ::testing::internal::GetCapturedStdout();
        port = offline_server_port().value_or(0);
        RawHttp client(port);
        auto r = client.request("GET", "/@ana/talk/", host());
        const std::string expected = "http://127.0.0.1:" + std::to_string(port) + "/";
        const bool ok = held && saved.rfind("ok ", 0) == 0 && presented.ok && port != 0 && port != OFFLINE_SERVER_PORT &&
                        out == "[deck] offline decks at " + expected + "\n" &&
                        presented.text == expected + "@ana/talk/" && r && r->status == 200;
        if (!ok)
          std::fprintf(stderr, "held %d, port %u, logged %s, answered %s\n", held, port, out.c_str(),
                       presented.text.c_str());
        std::fflush(nullptr);
        TearDown();  // the child ends here, before the fixture would
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(OfflineServer, AnswersEveryKindOfRequest) {
  const std::string index_a =
      "<!doctype html><html><head><meta charset=utf-8><title>A</title><SCRIPT src=\"assets/app.js\"></SCRIPT>"
      "</head><body>A</body></html>";
  const std::string app_js = "console.log('a')";
  ASSERT_EQ(save("dabcdefghij23", 1,
                 {{"index.html", index_a, "text/html; charset=utf-8"},
                  {"assets/app.js", app_js, "text/javascript"},
                  {"a/b.js", "ab", "text/javascript"},
                  {"weird.txt", "w", "text/plain\r\nX-Evil: 1"},
                  {"gone.js", "g", "text/javascript"}},
                 "ana", "talk")
                .substr(0, 3),
            "ok ");
  const std::string index_b = "<html><head><title>B</title></head><body>b</body></html>";
  ASSERT_EQ(save("dabcdefghij24", 1, {{"index.html", index_b, "text/html"}}, "bob", "head-only").substr(0, 3), "ok ");
  ASSERT_EQ(save("dabcdefghij25", 1, {{"index.html", "<p>bare\xff</p>", "text/html"}}, "cy", "bare").substr(0, 3),
            "ok ");
  // A copy made by hand whose record lists a path that leaves its folder.
  hand_made_copy("dabcdefghij26", "dabcdefghij26", 1, 1, 1, "hand", "made");
  {
    auto meta = *meta_from_bytes(*testing::file_text(store / "dabcdefghij26" / "meta.json"));
    meta.files["../../meta.json"] = FileEntry{std::string(64, 'a'), 1, "application/json"};
    testing::write_text(store / "dabcdefghij26" / "meta.json", meta_file_text(meta));
  }
  fs::remove(store / "dabcdefghij23" / "v1" / "files" / "gone.js");
  rescan_offline_copies(app);
  port = present("dabcdefghij23");
  ASSERT_NE(port, 0);

  const std::string script_a = offline_page_script("dabcdefghij23");
  const std::string served_a = "<!doctype html><html><head><meta charset=utf-8><title>A</title>" + script_a +
                               "<SCRIPT src=\"assets/app.js\"></SCRIPT></head><body>A</body></html>";
  const std::string served_b =
      "<html><head><title>B</title>" + offline_page_script("dabcdefghij24") + "</head><body>b</body></html>";
  const std::string served_c = offline_page_script("dabcdefghij25") + "<p>bare\xef\xbf\xbd</p>";
  const std::string not_found = R"({"error":"not found"})";
  const std::string not_saved = R"({"error":"not saved"})";
  const std::string bad_path = R"({"error":"bad path"})";
  const std::string html = "text/html; charset=utf-8";
  const std::string none = "-";  // no Content-Type header

  const std::string h = host();
  const struct {
    std::string method, target, host;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      // The Host header.
      {"GET", "/@ana/talk/", "localhost:" + std::to_string(port), 421, kJson, R"({"error":"wrong host"})"},
      {"GET", "/@ana/talk/", "127.0.0.1", 421, kJson, R"({"error":"wrong host"})"},
      {"GET", "/@ana/talk/", "127.0.0.1:" + std::to_string(port) + " ", 421, kJson, R"({"error":"wrong host"})"},
      {"GET", "/@ana/talk/", "127.0.0.1:0" + std::to_string(port), 421, kJson, R"({"error":"wrong host"})"},
      {"POST", "/__offline/api/x", "[::1]:" + std::to_string(port), 421, kJson, R"({"error":"wrong host"})"},
      // The deck's API.
      {"GET", "/__offline/api/decks/d234567abcdef/presenter", h, 200, kJson, R"({"required":false,"ok":true})"},
      {"GET", "/__offline/api/decks//presenter?x=1", h, 200, kJson, R"({"required":false,"ok":true})"},
      {"PUT", "/__offline/api/decks/d/presenter", h, 200, kJson, R"({"required":false,"ok":true})"},
      {"GET", "/__offline/api/decks/d234567abcdef/presenter/", h, 503, kJson, R"({"error":"offline"})"},
      {"GET", "/__offline/api/decks/d/other", h, 503, kJson, R"({"error":"offline"})"},
      {"GET", "/__offline/api/", h, 503, kJson, R"({"error":"offline"})"},
      {"POST", "/__offline/api/decks/d/presenter", h, 204, none, ""},
      {"post", "/__offline/api/anything/at/all", h, 204, none, ""},
      {"GET", "/__offline/api", h, 404, kJson, not_found},
      // Methods.
      {"DELETE", "/@ana/talk/", h, 405, none, ""},
      {"POST", "/@ana/talk/", h, 405, none, ""},
      {"OPTIONS", "/@ana/talk/", h, 405, none, ""},
      {"get", "/@ana/talk/assets/app.js", h, 200, "text/javascript", app_js},
      // Paths.
      {"GET", "/other", h, 404, kJson, not_found},
      {"GET", "/", h, 404, kJson, not_found},
      {"GET", "/@ana", h, 404, kJson, not_found},
      {"GET", "/@ana/talk", h, 200, html, served_a},
      {"GET", "/@ana/talk/", h, 200, html, served_a},
      {"GET", "/@ana/talk/index.html?x=1#y", h, 200, html, served_a},
      {"GET", "/@ana/talk/#frag", h, 200, html, served_a},
      {"GET", "/@ana/talk/slides/intro", h, 200, html, served_a},
      {"GET", "/@ana/talk/slides/", h, 200, html, served_a},
      {"GET", "/@ana/talk/page.html", h, 200, html, served_a},
      {"GET", "/@ana/talk/data.backup", h, 200, html, served_a},
      {"GET", "/@ana/talk/name.", h, 200, html, served_a},
      {"GET", "/@ana/talk/missing.png", h, 404, kJson, not_found},
      {"GET", "/@ana/talk/.js", h, 404, kJson, not_found},
      {"GET", "/@ana/talk/notes.ttf2x", h, 404, kJson, not_found},
      {"GET", "/@ana/talk/PAGE.HTML", h, 404, kJson, not_found},
      {"GET", "/@ana/talk/assets/app.js", h, 200, "text/javascript", app_js},
      {"GET", "/@ana/talk/a/b.js", h, 200, "text/javascript", "ab"},
      {"GET", "/@ana/talk/a%2Fb.js", h, 200, "text/javascript", "ab"},
      {"GET", "/@ana/talk/a%2fb.js", h, 200, "text/javascript", "ab"},
      {"GET", "/@ana/talk/%61ssets/app.js", h, 200, "text/javascript", app_js},
      {"GET", "/@ana/talk/%FF", h, 400, kJson, bad_path},
      {"GET", "/@ana/talk/a%C3", h, 400, kJson, bad_path},
      {"GET", "/@ana/talk/%00", h, 200, html, served_a},
      {"GET", "/@ana/talk/x%00.js", h, 404, kJson, not_found},
      {"GET", "/@ana/talk/..%2F..%2Fmeta.json", h, 404, kJson, not_found},
      {"GET", "/@ana/talk/../../meta.json", h, 404, kJson, not_found},
      {"GET", "/@ana/talk/%2e%2e/%2e%2e/meta", h, 200, html, served_a},
      {"GET", "/@ana/talk/weird.txt", h, 200, none, "w"},
      {"GET", "/@ana/talk/gone.js", h, 404, none, "missing"},
      // Handles and slugs are compared as sent.
      {"GET", "/@%61na/talk/", h, 404, kJson, not_saved},
      {"GET", "/@ANA/talk/", h, 404, kJson, not_saved},
      {"GET", "/@ana/Talk/", h, 404, kJson, not_saved},
      {"GET", "/@ana/", h, 404, kJson, not_saved},
      {"GET", "/@hand/made/..%2F..%2Fmeta.json", h, 400, kJson, bad_path},
      // The page script: before an upper-case <SCRIPT, before </head>, at the start.
      {"GET", "/@bob/head-only/", h, 200, "text/html", served_b},
      {"GET", "/@cy/bare/", h, 200, "text/html", served_c},
  };
  RawHttp client(port);
  ASSERT_TRUE(client.connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Host: " + c.host);
    auto r = client.request(c.method, c.target, c.host);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_FALSE(r->header("Date")) << "the server's own Date header is off";
    std::vector<std::string> names = {"Cache-Control", "X-Content-Type-Options"};
    if (c.type != none) names.insert(names.begin(), "Content-Type");
    EXPECT_EQ(r->names_but_framing(), names);
    if (c.type != none) {
      EXPECT_EQ(r->header("Content-Type"), c.type);
    }
    EXPECT_EQ(r->header("Cache-Control"), "no-cache");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  }

  // HEAD is GET without the body.
  auto head = client.request("HEAD", "/@ana/talk/assets/app.js", h);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(app_js.size()));
  EXPECT_EQ(head->header("Content-Type"), "text/javascript");
  // Header names in any letter case; the first Host header counts.
  auto upper = client.send("GET /@ana/talk/a/b.js HTTP/1.1\r\nHOST: " + h + "\r\n\r\n");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->status, 200);
  auto twice = client.send("GET /@ana/talk/a/b.js HTTP/1.1\r\nHost: localhost\r\nHost: " + h + "\r\n\r\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 421);
  // A body sent with a request is read and dropped; the connection goes on.
  auto posted = client.send("POST /__offline/api/log HTTP/1.1\r\nHost: " + h + "\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 204);
  auto after = client.request("GET", "/@ana/talk/a/b.js", h);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ab");
  // A request with a long head (a page's cookies) is still read.
  auto cookies = client.send("GET /@ana/talk/a/b.js HTTP/1.1\r\nHost: " + h + "\r\nCookie: k=" +
                             std::string(10000, 'c') + "\r\nUser-Agent: " + std::string(1000, 'u') + "\r\n\r\n");
  ASSERT_TRUE(cookies);
  EXPECT_EQ(cookies->status, 200);
  EXPECT_EQ(cookies->body, "ab");
  // Without any Host header, in HTTP/1.1 and 1.0.
  RawHttp bare11(port), bare10(port);
  auto no_host = bare11.send("GET /@ana/talk/ HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(no_host);
  EXPECT_EQ(no_host->status, 421);
  auto old = bare10.send("GET /@ana/talk/ HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 421);

  // A copy committed or removed after the start is served or refused at once.
  EXPECT_EQ(outcome(offline_remove(app, "dabcdefghij24")), "ok null");
  EXPECT_EQ(client.request("GET", "/@bob/head-only/", h)->status, 404);
}

TEST_F(OfflineServer, ManyClientsGetTheRightBytesWhileAnotherDeckCommits) {
  std::vector<DeckFile> deck = {{"index.html", "<html><head></head><body>deck</body></html>", "text/html"}};
  for (int i = 0; i < 20; ++i)
    deck.push_back({"f/" + std::to_string(i) + ".js", std::string(100 + i * 997, static_cast<char>('a' + i))});
  ASSERT_EQ(save("dabcdefghij23", 1, deck).substr(0, 3), "ok ");
  port = present("dabcdefghij23");
  ASSERT_NE(port, 0);

  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread committer([&] {
    // Another deck saved again and again.
    for (uint32_t v = 1; !stop; ++v) {
      std::vector<DeckFile> other = {{"index.html", "<p>" + std::to_string(v) + "</p>", "text/html"}};
      if (save("d222222222222", v, other, "other", "deck").substr(0, 3) == "ok ") ++commits;
    }
  });
  std::atomic<int> wrong{0}, answered{0};
  std::mutex failures_mutex;
  std::set<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < 32; ++c) {
    clients.emplace_back([&, c] {
      RawHttp client(port);
      for (int i = 0; i < 200; ++i) {
        const DeckFile& f = deck[1 + (c + i) % 20];
        auto r = client.request("GET", "/@ana/talk/" + f.path, host());
        if (r && r->status == 200 && r->body == f.bytes) {
          ++answered;
          continue;
        }
        ++wrong;
        std::lock_guard lock(failures_mutex);
        failures.insert(r ? std::to_string(r->status) + " " + r->body.substr(0, 40) : "no answer");
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  committer.join();
  EXPECT_EQ(answered, 32 * 200);
  EXPECT_EQ(wrong, 0) << *failures.begin();
  EXPECT_GT(commits, 0);
  std::printf("[ counts   ] %d commits of the other deck meanwhile\n", commits.load());
}

TEST_F(OfflineServer, ADeckBeingRecommittedIsServedWholeOldOrNewOrNotAtAll) {
  const std::vector<DeckFile> first = {{"index.html", "<p>one</p>", "text/html"},
                                       {"app.js", std::string(30000, '1'), "text/javascript"},
                                       {"style.css", std::string(5000, 'x'), "text/css"}};
  std::vector<DeckFile> second = first;
  second[1].bytes = std::string(42000, '2');
  second[2].bytes = std::string(7000, 'y');
  ASSERT_EQ(save("dabcdefghij23", 4, first).substr(0, 3), "ok ");
  port = present("dabcdefghij23");
  ASSERT_NE(port, 0);

  // Twelve commits of the same version with other bytes, every fifth a new
  // version; clients read all the while.
  std::atomic<bool> done{false};
  std::atomic<int> commits{0};
  std::thread committer([&] {
    for (int round = 0; round < 12; ++round) {
      const auto& files = round % 2 ? first : second;
      const uint32_t version = round % 5 == 4 ? 5 : 4;
      if (save("dabcdefghij23", version, files).substr(0, 3) == "ok ") ++commits;
    }
    done = true;
  });
  std::atomic<int> old_or_new{0}, missing{0}, wrong{0};
  std::mutex failures_mutex;
  std::string failure;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      RawHttp client(port);
      for (int i = 0; !done || i < 100; ++i) {
        const size_t which = 1 + (c + i) % 2;
        auto r = client.request("GET", "/@ana/talk/" + first[which].path, host());
        if (r && r->status == 200 && (r->body == first[which].bytes || r->body == second[which].bytes)) {
          ++old_or_new;
        } else if (r && r->status == 404) {
          ++missing;
        } else {
          ++wrong;
          std::lock_guard lock(failures_mutex);
          failure = r ? std::to_string(r->status) + " " + std::to_string(r->body.size()) : "no answer";
        }
      }
    });
  }
  committer.join();
  for (auto& t : clients) t.join();
  EXPECT_EQ(commits, 12);
  EXPECT_EQ(wrong, 0) << failure;
  EXPECT_GT(old_or_new, 0);
  std::printf("[ counts   ] %d whole, %d not found\n", old_or_new.load(), missing.load());
}

TEST_F(OfflineServer, TheTrayListsTheCopiesAndPresentsOne) {
  ASSERT_EQ(save("dabcdefghij23", 1, {{"index.html", "<p>1</p>", "text/html"}}, "ana", "first").substr(0, 3), "ok ");
  const uint64_t first_saved = now_millis();
  while (now_millis() == first_saved) std::this_thread::yield();  // a later savedAt for the second
  ASSERT_EQ(save("dabcdefghij24", 1, {{"index.html", "<p>2</p>", "text/html"}}, "ana", "second").substr(0, 3), "ok ");
  app.main.pump();
  wire_application();
  const MenuModel menu = build_tray_menu(app);
  std::vector<std::string> offline;
  for (const auto& entry : menu)
    if (entry.label == "Offline decks")
      for (const auto& item : entry.children) offline.push_back(item.id + " " + item.label);
  // Newest first, by title.
  EXPECT_EQ(offline, (std::vector<std::string>{"tray:offline:dabcdefghij24 Talk dabcdefghij24",
                                               "tray:offline:dabcdefghij23 Talk dabcdefghij23"}));
  handle_tray_menu_event(app, "tray:offline:dabcdefghij23");
  EXPECT_EQ(app.main.pump(), 1);
  ASSERT_TRUE(app.window("rera"));
  EXPECT_EQ(app.window("rera")->url(), "http://127.0.0.1:47820/@ana/first/");
}

TEST_F(OfflineServer, ALinkInACopysFilesIsServedAsAMissingFile) {
  ASSERT_EQ(save("dabcdefghij23", 1,
                 {{"index.html", "<p>x</p>", "text/html"},
                  {"a.js", "a", "text/javascript"},
                  {"sub/b.js", "b", "text/javascript"},
                  {"deep/er/c.js", "c", "text/javascript"},
                  {"d.js", "d", "text/javascript"}})
                .substr(0, 3),
            "ok ");
  // Listed files and folders replaced by links: to a file and a folder
  // outside the store, and to a file of the same copy.
  const fs::path files = store / "dabcdefghij23" / "v1" / "files";
  testing::write_text(base / "secret.txt", "secret");
  fs::create_directories(base / "outside" / "er");
  testing::write_text(base / "outside" / "b.js", "outside b");
  testing::write_text(base / "outside" / "er" / "c.js", "outside c");
  fs::remove(files / "a.js");
  fs::create_symlink(base / "secret.txt", files / "a.js");
  fs::remove_all(files / "sub");
  fs::create_directory_symlink(base / "outside", files / "sub");
  fs::remove_all(files / "deep" / "er");
  fs::create_directory_symlink(base / "outside" / "er", files / "deep" / "er");
  fs::remove(files / "index.html");
  fs::create_symlink("d.js", files / "index.html");

  // Copies whose files folder, version folder or deck folder is a link to a
  // folder outside the store that holds the same files with other bytes,
  // and one whose deck folder is a link to nothing (a folder outside that
  // is gone).
  const std::vector<DeckFile> linked = {{"index.html", "<p>y</p>", "text/html"}, {"a.js", "a", "text/javascript"}};
  const struct {
    std::string id, slug;
    fs::path place;  // below the store
  } above[] = {
      {"dabcdefghij24", "files-link", fs::path("dabcdefghij24") / "v1" / "files"},
      {"dabcdefghij25", "version-link", fs::path("dabcdefghij25") / "v1"},
      {"dabcdefghij26", "deck-link", fs::path("dabcdefghij26")},
      {"dabcdefghij27", "dangling-link", fs::path("dabcdefghij27")},
  };
  for (const auto& row : above) {
    ASSERT_EQ(save(row.id, 1, linked, "ana", row.slug).substr(0, 3), "ok ") << row.slug;
    if (row.slug == "deck-link") {
      // And a download of its next version, staged whole.
      ASSERT_EQ(begin(row.id, 2, linked, "ana", row.slug), "ok []");
      for (const auto& f : linked) ASSERT_EQ(put(row.id, 2, f), "ok null");
    }
    const fs::path outside = base / ("outside-" + row.slug);
    if (row.slug == "dangling-link") {
      fs::remove_all(store / row.place);
      fs::create_directory_symlink(outside, store / row.place);
      continue;
    }
    fs::rename(store / row.place, outside);
    for (const auto& entry : fs::recursive_directory_iterator(outside))
      if (entry.is_regular_file() && entry.path().filename() != "meta.json" &&
          entry.path().string().find(".partial") == std::string::npos)
        testing::write_text(entry.path(), "outside");
    fs::create_directory_symlink(outside, store / row.place);
  }
  port = present("dabcdefghij23");
  ASSERT_NE(port, 0);

  const std::string missing = "missing", not_saved = R"({"error":"not saved"})";
  // With the data folder as it is and reached through a link (which is no
  // part of a copy; the start-up read is run again then), and with files
  // opened a part at a time as on kernels without openat2.
  for (const std::string mode : {"as it is", "through a link", "a part at a time"}) {
    SCOPED_TRACE(mode);
    const bool read_again = mode != "as it is";
    if (mode == "through a link") {
      fs::rename(base / "data", base / "real-data");
      fs::create_directory_symlink(base / "real-data", base / "data");
      rescan_offline_copies(app);
    }
    if (mode == "a part at a time") use_openat2_for_tests(false);
    RawHttp client(port);
    const struct {
      std::string target, body;
    } rows[] = {
        {"/@ana/talk/a.js", missing},
        {"/@ana/talk/sub/b.js", missing},
        {"/@ana/talk/deep/er/c.js", missing},
        {"/@ana/talk/", missing},
        {"/@ana/talk/index.html", missing},
        {"/@ana/talk/slides/2", missing},
        // Links above the files folder: served as missing while the copy is
        // listed, and not saved once the store has been read again.
        {"/@ana/files-link/a.js", read_again ? not_saved : missing},
        {"/@ana/version-link/a.js", read_again ? not_saved : missing},
        {"/@ana/deck-link/", read_again ? not_saved : missing},
        {"/@ana/dangling-link/", read_again ? not_saved : missing},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.target);
      auto r = client.request("GET", row.target, host());
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 404);
      EXPECT_EQ(r->body, row.body);
      if (row.body == missing) {
        EXPECT_EQ(r->names_but_framing(), (std::vector<std::string>{"Cache-Control", "X-Content-Type-Options"}));
      }
    }
    // The file that is no link is served.
    auto plain = client.request("GET", "/@ana/talk/d.js", host());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->body, "d");
  }

  // The start-up read lists none of the copies behind a link and leaves
  // what they point to as it was; a download through a link writes and
  // commits nothing there, and a removal takes the link away, never what it
  // points to.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"dabcdefghij23"});
  for (const auto& row : above) {
    SCOPED_TRACE(row.slug);
    EXPECT_TRUE(fs::is_symlink(base / "real-data" / "offline" / row.place));
    const fs::path outside = base / ("outside-" + row.slug);
    if (row.slug == "dangling-link") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
      continue;
    }
    const fs::path a_js = row.slug == "files-link"     ? outside / "a.js"
                          : row.slug == "version-link" ? outside / "files" / "a.js"
                                                       : outside / "v1" / "files" / "a.js";
    EXPECT_EQ(testing::file_text(a_js), "outside");
  }
  const fs::path deck_target = base / "outside-deck-link";
  EXPECT_NE(begin("dabcdefghij26", 3, linked, "ana", "deck-link").substr(0, 3), "ok ");
  EXPECT_NE(put("dabcdefghij26", 2, linked[1]), "ok null");
  EXPECT_NE(commit("dabcdefghij26", 2).substr(0, 3), "ok ");
  EXPECT_FALSE(fs::exists(deck_target / "v3.partial"));
  EXPECT_FALSE(fs::exists(deck_target / "v2"));
  EXPECT_TRUE(fs::exists(deck_target / "v2.partial" / "manifest.json"));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"dabcdefghij23"});
  EXPECT_EQ(outcome(offline_remove(app, "dabcdefghij26")), "ok null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "real-data" / "offline" / "dabcdefghij26")));
  EXPECT_TRUE(fs::exists(deck_target / "meta.json"));
  EXPECT_EQ(testing::file_text(deck_target / "v1" / "files" / "a.js"), "outside");

  // A link to nothing in place of a deck's folder: a save of that deck is
  // refused and creates nothing where the link leads; a removal takes the
  // link away, and the next save starts clean.
  const fs::path dangling = base / "real-data" / "offline" / "dabcdefghij27";
  const fs::path nowhere = base / "outside-dangling-link";
  EXPECT_NE(save("dabcdefghij27", 2, linked, "ana", "dangling-link").substr(0, 3), "ok ");
  EXPECT_EQ(outcome(offline_remove(app, "dabcdefghij27")), "ok null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dangling))) << "the link is still in place of the deck's folder";
  const std::string resaved = save("dabcdefghij27", 2, linked, "ana", "dangling-link");
  EXPECT_EQ(resaved.substr(0, 3), "ok ") << resaved;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dangling)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere))) << "something was made where the link led";
  auto saved = RawHttp(port).request("GET", "/@ana/dangling-link/a.js", host());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(saved->body, "a");
}

TEST_F(OfflineServer, AnswersMalformedRequestsWithItsHeadersAndPlainText) {
  ASSERT_EQ(save("dabcdefghij23", 1, {{"index.html", "<p>x</p>", "text/html"}}).substr(0, 3), "ok ");
  port = present("dabcdefghij23");
  ASSERT_NE(port, 0);
  const std::string h = "Host: " + host() + "\r\n";
  const std::string api = "POST /__offline/api/log HTTP/1.1\r\n" + h;
  const struct {
    std::string name, request;
    int status;
    std::string body;
  } cases[] = {
      {"a request line without its version", "GET /@ana/talk/\r\n" + h + "\r\n", 400, "Bad Request"},
      {"a version in lower case", "GET /@ana/talk/ http/1.1\r\n" + h + "\r\n", 400, "Bad Request"},
      {"a header line without a colon", "GET /@ana/talk/ HTTP/1.1\r\n" + h + "NoColon\r\n\r\n", 400, "Bad Request"},
      {"a length that is no number", api + "Content-Length: abc\r\n\r\n", 400, "Bad Request"},
      {"a chunk size that is no number", api + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "Bad Request"},
      {"a length beyond any number", api + "Content-Length: 99999999999999999999999\r\n\r\n", 413,
       "Content Too Large"},
      {"a target of 70,000 bytes", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n" + h + "\r\n", 414,
       "URI Too Long"},
      {"a header of 70,000 bytes", "GET /@ana/talk/ HTTP/1.1\r\n" + h + "X: " + std::string(70000, 'a') + "\r\n\r\n",
       431, "Request Header Fields Too Large"},
      {"HTTP/2.0", "GET /@ana/talk/ HTTP/2.0\r\n" + h + "\r\n", 505, "HTTP Version Not Supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp client(port);
    auto r = client.send(c.request);
    ASSERT_TRUE(r) << "no whole answer";
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->names_but_framing(), (std::vector<std::string>{"Cache-Control", "X-Content-Type-Options"}));
    EXPECT_EQ(r->header("Cache-Control"), "no-cache");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  }
}

// Open files of this process.
size_t open_files() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Raises this process's limit of open files to at least `wanted`; false
// when the hard limit does not allow it.
bool allow_open_files(rlim_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) return false;
    files.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  }
  return true;
}

TEST_F(OfflineServer, AFloodOfIdleConnectionsNeitherStopsItNorStaysOpen) {
  // The flood's client ends, the server's ends (at most its cap) and the
  // rest of the process.
  constexpr size_t kFlood = 2000;
  if (!allow_open_files(kFlood + 1600)) GTEST_SKIP() << "the hard limit of open files is below " << kFlood + 1600;
  set_offline_idle_limit_for_tests(std::chrono::seconds(2));
  ASSERT_EQ(save("dabcdefghij23", 1, {{"index.html", "<p>x</p>", "text/html"}, {"a.js", "a", "text/javascript"}})
                .substr(0, 3),
            "ok ");
  port = present("dabcdefghij23");
  ASSERT_NE(port, 0);
  const size_t files_before = open_files();

  // Every other connection has sent half a request; then half of them,
  // either kind, are closed again and half stay open.
  const auto flood_start = std::chrono::steady_clock::now();
  const std::string half_head = "GET /@ana/talk/a.js HTTP/1.1\r\nHost: " + host() + "\r\n";
  std::vector<Socket> flood;
  flood.reserve(kFlood);
  for (size_t i = 0; i < kFlood; ++i) {
    flood.emplace_back(port);
    ASSERT_GE(flood.back().fd, 0) << "connection " << i << ": " << std::strerror(errno);
    if (i % 2) flood.back().send(half_head);
  }
  for (size_t i = 0; i < kFlood; i += 4) {
    flood[i].reset();
    flood[i + 1].reset();
  }

  // A new request is served at once.
  const auto asked = std::chrono::steady_clock::now();
  RawHttp client(port);
  auto served = client.request("GET", "/@ana/talk/a.js", host());
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(served) << "no answer after the flood";
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "a");
  EXPECT_LT(took, std::chrono::seconds(1));

  // Every connection of the flood left open is closed by the server within
  // 20 seconds of the flood.
  size_t open_left = 0;
  const auto deadline = flood_start + std::chrono::seconds(20);
  for (;;) {
    open_left = 0;
    for (auto& socket : flood) {
      if (socket.fd < 0) continue;
      if (socket.closed_by_server())
        socket.reset();
      else
        ++open_left;
    }
    if (open_left == 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(open_left, 0u) << "connections of the flood still open 20 s after it";
  // The server holds none of them either, and still serves.
  EXPECT_TRUE(testing::wait_until([&] { return open_files() <= files_before + 2; }, 10))
      << open_files() << " files open, " << files_before << " before the flood";
  RawHttp after(port);
  auto again = after.request("GET", "/@ana/talk/a.js", host());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(OfflineServer, ClosesAConnectionThatWaitsTooLongForAWholeRequest) {
  set_offline_idle_limit_for_tests(std::chrono::seconds(1));
  ASSERT_EQ(save("dabcdefghij23", 1, {{"index.html", "<p>x</p>", "text/html"}, {"a.js", "a", "text/javascript"}})
                .substr(0, 3),
            "ok ");
  port = present("dabcdefghij23");
  ASSERT_NE(port, 0);
  const std::string request = "GET /@ana/talk/a.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  const struct {
    std::string name;
    std::string sent;      // at once
    bool trickle = false;  // then the request a byte at a time, for longer than the limit
  } cases[] = {
      {"nothing sent", ""},
      {"half a head", "GET /@ana/talk/a.js HTTP/1.1\r\nHost: " + host() + "\r\n"},
      {"a head sent a byte at a time", "", true},
      {"a body short of its length",
       "POST /__offline/api/log HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 10\r\n\r\nhalf"},
      {"idle after an answer", request},
  };
  std::vector<Socket> sockets;
  for (const auto& c : cases) {
    sockets.emplace_back(port);
    ASSERT_GE(sockets.back().fd, 0);
    ASSERT_TRUE(c.sent.empty() || sockets.back().send(c.sent));
  }
  // Meanwhile a client that asks again and again, each time well within
  // the limit, keeps its connection for longer than the limit: ten requests,
  // one each quarter of a second, the last 2.25 s after the start at the
  // earliest, however late a busy machine wakes the loop.
  RawHttp busy(port);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::optional<double>> closed_after(std::size(cases));
  size_t trickled = 0, asked = 0, answered = 0;
  auto next_step = start;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < std::size(cases); ++i)
      if (!closed_after[i] && sockets[i].closed_by_server())
        closed_after[i] = std::chrono::duration<double>(now - start).count();
    if (now >= next_step) {
      next_step += std::chrono::milliseconds(250);
      for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].trickle && !closed_after[i] && trickled < request.size())
          sockets[i].send(std::string_view(request).substr(trickled, 1));
      ++trickled;
      if (asked < 10) {
        ++asked;
        auto r = busy.request("GET", "/@ana/talk/a.js", host());
        EXPECT_TRUE(r && r->status == 200) << "the busy client's request " << answered << " went unanswered";
        if (r) ++answered;
      }
    }
    bool all = true;
    for (const auto& closed : closed_after) all &= closed.has_value();
    if (all && asked == 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(closed_after[i]) << "still open after 10 s";
    if (closed_after[i]) std::printf("[ closed   ] %s after %.2f s\n", cases[i].name.c_str(), *closed_after[i]);
  }
  EXPECT_EQ(answered, 10u);
}

// The resident size of this process, in bytes.
size_t resident_bytes() {
  size_t pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Bytes that differ from place to place, so that a piece sent twice or out
// of order shows.
std::string patterned_bytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// The head of a response read from `fd` byte by byte (nothing of the body is
// taken): its status and Content-Length, or nullopt.
std::optional<std::pair<int, size_t>> read_head(int fd) {
  std::string head;
  char c;
  while (head.size() < 65536 && !head.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
    head += c;
  }
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return std::nullopt;
  size_t length = 0;
  const size_t at = head.find("\r\nContent-Length: ");
  if (at != std::string::npos) length = std::stoul(head.substr(at + 18));
  return std::pair<int, size_t>(std::stoi(head.substr(9, 3)), length);
}

TEST_F(OfflineServer, ReadersOfALargeFileHoldNoCopyOfItInMemory) {
  if (!allow_open_files(1024)) GTEST_SKIP() << "the hard limit of open files is below 1024";
  // A listed file of the largest size a deck may have, and an index.html
  // nearly as large whose page script goes in its middle (with a byte that
  // is no UTF-8 on either side of it).
  const std::string big = patterned_bytes(MAX_OFFLINE_FILE_BYTES, 7);
  std::string page = patterned_bytes(16 << 20, 11);
  for (char& c : page) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  page[1000] = '\xff';
  page.replace(page.size() / 2, 8, "<SCRIPT>");
  page[page.size() - 1000] = '\xc3';
  ASSERT_EQ(save("dabcdefghij23", 1,
                 {{"index.html", page, "text/html"},
                  {"big.bin", big, "application/octet-stream"},
                  {"small.js", "small", "text/javascript"}})
                .substr(0, 3),
            "ok ");
  const std::string served_page = with_page_script(page, "dabcdefghij23");
  port = present("dabcdefghij23");
  ASSERT_NE(port, 0);
  {
    RawHttp warm(port);
    auto r = warm.request("GET", "/@ana/talk/small.js", host());
    ASSERT_TRUE(r && r->status == 200);
  }
  auto request_of = [&](bool for_page) {
    return "GET /@ana/talk/" + std::string(for_page ? "" : "big.bin") + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  };

  // The resident size from here on, sampled until the readers are done.
  const size_t before = resident_bytes();
  std::atomic<size_t> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      const size_t now = resident_bytes();
      size_t seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  // 64 clients that ask and read nothing, and 64 that read 16 KiB a second;
  // half of each ask for the large file, half for the page.
  std::vector<Socket> idle, slow;
  for (int i = 0; i < 64; ++i) {
    idle.emplace_back(port);
    slow.emplace_back(port);
    ASSERT_TRUE(idle.back().fd >= 0 && idle.back().send(request_of(i % 2)));
    ASSERT_TRUE(slow.back().fd >= 0 && slow.back().send(request_of(i % 2)));
  }
  std::thread slow_reader([&] {
    std::vector<char> chunk(16384);
    while (!done) {
      for (auto& socket : slow) [[maybe_unused]] auto n = ::recv(socket.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Eight that read as fast as they can, each comparing what comes with
  // what the file holds, a piece at a time.
  std::atomic<int> whole{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> fast;
  for (int i = 0; i < 8; ++i) {
    fast.emplace_back([&, i] {
      const bool for_page = i % 2;
      const std::string& expected = for_page ? served_page : big;
      auto fail = [&](const std::string& why) {
        std::lock_guard lock(failures_mutex);
        failures.push_back((for_page ? "page: " : "big.bin: ") + why);
      };
      Socket socket(port);
      timeval limit{60, 0};
      ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (socket.fd < 0 || !socket.send(request_of(for_page))) return fail("no connection");
      auto head = read_head(socket.fd);
      if (!head || head->first != 200 || head->second != expected.size())
        return fail(head ? "status " + std::to_string(head->first) + ", length " + std::to_string(head->second)
                         : "no head");
      std::vector<char> chunk(65536);
      size_t got = 0;
      while (got < expected.size()) {
        const ssize_t n = ::recv(socket.fd, chunk.data(), std::min(chunk.size(), expected.size() - got), 0);
        if (n <= 0) return fail("ended after " + std::to_string(got) + " bytes");
        if (std::memcmp(chunk.data(), expected.data() + got, static_cast<size_t>(n)) != 0)
          return fail("differs within bytes " + std::to_string(got) + " to " + std::to_string(got + n));
        got += static_cast<size_t>(n);
      }
      ++whole;
    });
  }

  // Once every idle and slow client's answer has begun to arrive, a
  // newcomer asks for a small file.
  auto answered = [](const std::vector<Socket>& sockets) {
    for (const auto& socket : sockets) {
      int pending = 0;
      if (::ioctl(socket.fd, FIONREAD, &pending) != 0 || pending == 0) return false;
    }
    return true;
  };
  const bool all_answered = testing::wait_until([&] { return answered(idle) && answered(slow); }, 60);
  EXPECT_TRUE(all_answered) << "not every client's answer began within 60 s";
  const auto asked = std::chrono::steady_clock::now();
  RawHttp newcomer(port);
  auto small = newcomer.request("GET", "/@ana/talk/small.js", host());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, "small");
  EXPECT_LT(took, 1.0) << "the newcomer's small file";

  for (auto& t : fast) t.join();
  done = true;
  slow_reader.join();
  sampler.join();
  EXPECT_EQ(whole, 8) << (failures.empty() ? "" : failures.front());
  const double mib = 1024.0 * 1024.0;
  const double growth = (static_cast<double>(peak.load()) - static_cast<double>(before)) / mib;
  std::printf(
      "[ memory   ] resident %.0f MiB before, at most %.0f MiB while 136 clients read (growth %.0f MiB); "
      "the newcomer waited %.3f s\n",
      static_cast<double>(before) / mib, static_cast<double>(peak.load()) / mib, growth, took);
  EXPECT_LT(growth, 100.0) << "MiB of growth while 136 clients read a 25 MiB file or a 16 MiB page";
}

// What clients of the server saw, added up.
struct AnswerCounts {
  std::atomic<size_t> ok{0}, missing{0}, unavailable{0}, other{0}, unanswered{0};
  std::atomic<size_t> newcomers_asked{0}, newcomers_answered{0};
  std::atomic<size_t> newcomers_waited_ms{0};  // all told
};

void count_answer(AnswerCounts& counts, int status) {
  auto& counter = status == 200   ? counts.ok
                  : status == 404 ? counts.missing
                  : status == 503 ? counts.unavailable
                  : status == 0   ? counts.unanswered
                                  : counts.other;
  ++counter;
}

// 600 clients that ask again and again on their connections (a new one
// when the server closes theirs), and newcomers, one after another, each
// asking once on a connection of its own; until 50 newcomers have asked or
// 12 seconds have passed.
void run_busy_clients(uint16_t port, AnswerCounts& counts) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string targets[] = {"/@ana/talk/", "/@ana/talk/small.js", "/@ana/talk/large.bin"};
  auto request = [&](size_t i) { return "GET " + targets[i % 3] + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; };
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (size_t c = 0; c < 600; ++c) {
    busy.emplace_back([&, c] {
      for (size_t i = c; !stop;) {
        Socket socket(port);
        if (socket.fd < 0) continue;
        for (int status; !stop && (status = ask_and_read(socket.fd, request(i++))) != 0;) count_answer(counts, status);
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  for (size_t i = 0; i < 50 && std::chrono::steady_clock::now() < end; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    Socket socket(port);
    ++counts.newcomers_asked;
    const int status = socket.fd < 0 ? 0 : ask_and_read(socket.fd, request(i));
    count_answer(counts, status);
    if (!status) continue;
    ++counts.newcomers_answered;
    counts.newcomers_waited_ms += static_cast<size_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
  }
  stop = true;
  for (auto& t : busy) t.join();
}

// The server's cap of connections under a limit of 256 open files: half of
// them, less its own 32, for a socket and a file each.
constexpr size_t kCapUnder256Files = (256 / 2 - 32) / 2;

// Holders of places, cap + 12 of each kind: clients that ask for a file far
// larger than the sockets' buffers and read nothing of it, and clients that
// read 1 KiB of it every 2 seconds; each asks again on a new connection when
// the server closes its own. Among them a newcomer asks for a small file on
// a connection of its own each quarter of a second, for 20 seconds.
void run_holders(uint16_t port, PlacesSeen& seen) {
  PlacesLoad load;
  load.copy = "/@ana/talk/";
  load.non_readers = load.tricklers = kCapUnder256Files + 12;
  load.newcomers = 80;
  run_places_load(port, load, seen);
}

class OfflineServerUnderFewFiles : public OfflineServer {
 protected:
  // What went wrong, one thing after another.
  std::string failure;
  void fail(const std::string& why) { failure += (failure.empty() ? "" : "; ") + why; }

  // A copy with a page, a small file and one sent from its descriptor (and,
  // with `huge`, one far larger than the sockets' buffers).
  bool save_copy(bool huge = false) {
    std::vector<DeckFile> files = {{"index.html", "<p>x</p>", "text/html"},
                                   {"small.js", "small", "text/javascript"},
                                   {"large.bin", std::string(1 << 20, 'l'), "application/octet-stream"}};
    if (huge) files.push_back({"huge.bin", std::string(16 << 20, 'h'), "application/octet-stream"});
    const std::string saved = save("dabcdefghij23", 1, files);
    if (saved.rfind("ok ", 0) != 0) fail("not saved: " + saved);
    return failure.empty();
  }

  // The server under a limit of 256 open files and `clients` in a child
  // process with the limit this one had, given the server's port and counts
  // in memory both processes share; meanwhile this process opens a file
  // again and again, which must never fail. The counts once the clients
  // are done (nullptr when they could not run).
  template <typename Counts>
  Counts* serve_under_few_files(void (*clients)(uint16_t, Counts&)) {
    size_t threads = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++threads;
    if (threads != 1) fail(std::to_string(threads) + " threads before the fork");
    int port_pipe[2], counts_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(counts_pipe, O_CLOEXEC) != 0) fail("no pipes");
    Counts* counts = nullptr;
    pid_t child = -1;
    if (failure.empty()) {
      // The counts live in memory both processes share.
      void* shared = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      counts = new (shared) Counts;
      child = ::fork();
      if (child == 0) {
        ::close(port_pipe[1]);
        ::close(counts_pipe[0]);
        uint16_t client_port = 0;
        if (::read(port_pipe[0], &client_port, sizeof client_port) == sizeof client_port && client_port)
          clients(client_port, *counts);
        std::_Exit(0);  // closes the pipe: the counts are in
      }
    }
    ::close(port_pipe[0]);
    ::close(counts_pipe[1]);

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = 256;
    if (child < 0 || ::setrlimit(RLIMIT_NOFILE, &files) != 0) fail("no client process or no limit");
    if (failure.empty()) port = present("dabcdefghij23");
    [[maybe_unused]] const ssize_t sent = ::write(port_pipe[1], &port, sizeof port);
    ::close(port_pipe[1]);

    // Meanwhile this process opens a file again and again.
    std::atomic<bool> clients_done{false};
    std::atomic<size_t> opened{0}, not_opened{0};
    std::atomic<int> open_error{0};
    std::thread opener([&] {
      const std::string path = (base / "data" / "offline" / "dabcdefghij23" / "meta.json").string();
      while (!clients_done) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
          ++opened;
        } else {
          ++not_opened;
          open_error = errno;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    char drained;
    while (::read(counts_pipe[0], &drained, 1) > 0) {
    }
    clients_done = true;
    opener.join();
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    std::printf("[ opens    ] %zu plain opens, %zu failed\n", opened.load(), not_opened.load());
    if (not_opened) fail(std::to_string(not_opened) + " plain opens failed: " + std::strerror(open_error.load()));
    return counts;
  }

  void serve_busy_clients() {
    if (!save_copy()) return;
    const AnswerCounts* counts = serve_under_few_files(&run_busy_clients);
    if (!counts) return;
    const size_t newcomers = counts->newcomers_answered;
    std::printf(
        "[ counts   ] under 256 open files: %zu answered 200, %zu 404, %zu 503, %zu other, %zu cut off; "
        "%zu of %zu newcomers answered (%.2f s on average)\n",
        counts->ok.load(), counts->missing.load(), counts->unavailable.load(), counts->other.load(),
        counts->unanswered.load(), newcomers, counts->newcomers_asked.load(),
        newcomers ? static_cast<double>(counts->newcomers_waited_ms) / 1000.0 / static_cast<double>(newcomers) : 0.0);
    std::fflush(stdout);
    if (counts->missing) fail(std::to_string(counts->missing) + " listed files answered 404");
    if (counts->newcomers_answered == 0) fail("no newcomer was answered");
    if (counts->ok == 0) fail("nothing was served");
  }

  // Holders of every place with replies they do not take, and newcomers
  // among them: each newcomer is answered whole within a few seconds (the
  // library's own limit for a reply that makes no progress is 15).
  void serve_among_holders() {
    if (!save_copy(true)) return;
    const PlacesSeen* counts = serve_under_few_files(&run_holders);
    if (!counts) return;
    const std::vector<uint32_t> waits = counts->waits();
    std::printf(
        "[ holders  ] %zu holders asked, %zu of their connections closed by the server; %zu of %zu newcomers "
        "answered, %zu cut off, %zu otherwise; waits: median %u ms, p99 %u ms, longest %u ms\n",
        counts->holders_asked.load(), counts->holders_closed.load(), counts->newcomers_answered.load(),
        counts->newcomers_asked.load(), counts->newcomers_cut_off.load(), counts->newcomers_other.load(),
        testing::wait_at(waits, 0.5), testing::wait_at(waits, 0.99), waits.empty() ? 0u : waits.back());
    std::fflush(stdout);
    if (counts->newcomers_asked != 80) fail("not every newcomer asked");
    if (counts->newcomers_answered != counts->newcomers_asked)
      fail(std::to_string(counts->newcomers_asked - counts->newcomers_answered) + " newcomers not answered 200");
    constexpr uint32_t kBoundMs = 5000;
    if (!waits.empty() && waits.back() >= kBoundMs)
      fail("a newcomer waited " + std::to_string(waits.back()) + " ms for its answer");
  }

  // Requests for listed files while the process may open no file at all,
  // and once it may again.
  void answer_without_descriptors() {
    if (!save_copy()) return;
    port = present("dabcdefghij23");
    RawHttp client(port);
    auto first = client.request("GET", "/@ana/talk/small.js", host());
    if (!first || first->status != 200) return fail("the first request was not answered");
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlimit before = files;
    files.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return fail("no limit");
    for (const std::string target : {"/@ana/talk/small.js", "/@ana/talk/large.bin", "/@ana/talk/"}) {
      auto r = client.request("GET", target, host());
      if (!r) {
        fail(target + ": no answer");
      } else if (r->status != 503 || r->body != "Service Unavailable" ||
                 r->names_but_framing() != std::vector<std::string>{"Cache-Control", "X-Content-Type-Options"}) {
        fail(target + ": " + std::to_string(r->status) + " " + r->body.substr(0, 40));
      }
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
    auto again = client.request("GET", "/@ana/talk/small.js", host());
    if (!again || again->status != 200 || again->body != "small") fail("not served once files could be opened again");
  }

  // Ends the process a case runs in (before the fixture would), saying
  // what went wrong, if anything.
  [[noreturn]] void end_child() {
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    std::fflush(nullptr);
    TearDown();
    std::_Exit(failure.empty() ? 0 : 1);
  }
};

// In a process of its own, since the limit of open files is the whole
// process's.
TEST_F(OfflineServerUnderFewFiles, AListedFileIsNeverAnsweredMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        serve_busy_clients();
        end_child();
      },
      ::testing::ExitedWithCode(0), "");
}

// In a process of its own, as above.
TEST_F(OfflineServerUnderFewFiles, RepliesThatMakeNoProgressKeepNoNewcomerWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        serve_among_holders();
        end_child();
      },
      ::testing::ExitedWithCode(0), "");
}

// In a process of its own, as above.
TEST_F(OfflineServerUnderFewFiles, AListedFileThatCannotBeOpenedIsAServerError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        answer_without_descriptors();
        end_child();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OfflinePageScript, IsTheDecksJsonWithEveryLessThanEscaped) {
  EXPECT_EQ(offline_page_script("dabcdefghij23"),
            "<script>window.__VESSA_RERA__={\"api\":\"/__offline/api\",\"badge\":false,\"room\":\"dabcdefghij23\"};"
            "window.__VESSA_RERA_OFFLINE__=true</script>");
  EXPECT_EQ(offline_page_script("d<x>\"\\"),
            "<script>window.__VESSA_RERA__={\"api\":\"/__offline/api\",\"badge\":false,\"room\":\"d\\u003cx>\\\"\\\\\"};"
            "window.__VESSA_RERA_OFFLINE__=true</script>");
  const std::string s = offline_page_script("d");
  EXPECT_EQ(with_page_script("<HEAD></HEAD><ScRiPt>1</script>", "d"), "<HEAD></HEAD>" + s + "<ScRiPt>1</script>");
  EXPECT_EQ(with_page_script("<head></HEAD>", "d"), "<head>" + s + "</HEAD>");
  EXPECT_EQ(with_page_script("plain", "d"), s + "plain");
  EXPECT_EQ(with_page_script("", "d"), s);
}

}  // namespace
}  // namespace vr
