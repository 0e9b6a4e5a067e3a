// Offline copies and models on this computer as a dashboard page of the fake
// deck host reaches them through window.__reraShell in the test variant of
// the executable: a deck saved file by file, listed, presented in the deck
// window from the loopback server and removed, with the answers, the
// "offline" events and "meta.json" in their exact texts; then a model's
// answer streamed to the page (the host itself stands in for the model
// server, on a port the page adds to the settings).
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/fake_deck_host.h"
#include "support/page_reports.h"
#include "support/process.h"
#include "support/text_file.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace vr::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Pixels of the X screen in one colour.
int screen_pixels(unsigned rgb) {
  // The root window is the whole screen, so the count covers whatever is visible there, in
  // whichever window it was drawn.
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  // A capture that fails counts as no pixels, so a caller polling through wait_until just tries
  // again.
  if (!pixbuf) return 0;
  // Rows may be padded, so the stride, not width times channels, leads from one row to the next;
  // there are 4 channels instead of 3 when the pixbuf has alpha.
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  int n = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
      // The cast makes the row offset a size_t product, which a large screen cannot overflow as it
      // could an int.
      const guchar* p = data + static_cast<size_t>(y) * stride + x * channels;
      // Bytes 2d, 7b, 4f pack to 0x2d7b4f, and the comparison adds 1 for an exact match. A blended
      // edge pixel adds 0, and alpha is ignored.
      n += ((unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]) == rgb;
    }
  // The pixel data belongs to the pixbuf, so it is released only after the loop has finished
  // reading.
  g_object_unref(pixbuf);
  return n;
}

// Must stay equal to the background in kStyle, or the check on the screen waits for a colour that
// is never drawn.
constexpr unsigned kDeckColour = 0x2d7b4f;
// The page has no colour of its own: green on the screen proves that the relative link to the
// stylesheet was served from the copy too.
const std::string kIndex =
    "<!doctype html><html><head><link rel=stylesheet href=\"style.css\"></head><body>saved deck</body></html>";
// Holds a single '#', which the dashboard swaps for '%' to damage the file: the size stays 60
// bytes and only the hash differs. Both texts are ASCII, so size() here equals the encoded length
// the page computes.
const std::string kStyle = "html, body { background: #2d7b4f; margin: 0; height: 100%; }";

// The dashboard: saves the deck, presents it, waits for the test's go,
// removes it and asks a model; every answer is reported as the page got it
// (objects as JSON text, so their key order shows).
std::string dashboard(uint16_t model_port) {
  // The texts go in as a JSON array, which is also a valid script literal, so their quotes need no
  // escaping by hand. Neither may contain a closing script tag, which would end the script early.
  // settle turns a rejection into an "ERR" text, so a failed step is reported and the script goes
  // on.
  return R"html(<!doctype html><html><head><title>Dashboard</title></head><body><script>
(async () => {
  const shell = window.__reraShell;
  let seq = 0;
  const report = (what) => navigator.sendBeacon('/report', JSON.stringify({ seq: seq++, ...what }));
  const settle = (p) => p.then((v) => JSON.stringify(v), (e) => 'ERR ' + e.message);
  const enc = new TextEncoder();
  const texts = )html" +
         json::array({kIndex, kStyle}).dump() + R"html(;
  const hex = async (t) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', enc.encode(t)))]
    .map((b) => b.toString(16).padStart(2, '0')).join('');
  const paths = ['index.html', 'style.css'], types = ['text/html', 'text/css'];
  const files = [];
  for (let i = 0; i < 2; ++i)
    files.push({ path: paths[i], size: enc.encode(texts[i]).length, sha256: await hex(texts[i]), type: types[i] });
  const id = 'dabcdefghij23';
  shell.on('offline', (list) => report({ event: JSON.stringify(list) }));
  report({ begin: await settle(shell.offline.begin({ id, handle: 'ana', slug: 'talk', title: 'Talk', version: 2,
                                                     publishedAt: 5, files })) });
  report({ damaged: await settle(shell.offline.put(id, 2, 'style.css', files[1].sha256,
                                                   enc.encode(texts[1].replace('#', '%')))) });
  for (let i = 0; i < 2; ++i)
    report({ ['put ' + paths[i]]: await settle(shell.offline.put(id, 2, paths[i], files[i].sha256, enc.encode(texts[i]))) });
  report({ commit: await settle(shell.offline.commit(id, 2)) });
  report({ list: await settle(shell.offline.list()) });
  report({ present: await settle(shell.offline.present(id)) });
  await fetch('/continue');
  report({ remove: await settle(shell.offline.remove(id)) });
  report({ after: await settle(shell.offline.list()) });

  report({ ports: await settle(shell.settings.set({ localAiPorts: [)html" +
         std::to_string(model_port) + R"html(] }).then((s) => s.localAiPorts)) });
  try {
    const r = await shell.localAi.fetch('https://127.0.0.1:)html" +
         std::to_string(model_port) + R"html(/v1/chat/completions', {
      method: 'post', headers: { 'Content-Type': 'application/json', 'X-Custom': 'no' }, body: '{"q":1}' });
    report({ model: { status: r.status, type: r.headers.get('content-type'), name: r.headers.get('x-model'),
                      cookie: r.headers.get('set-cookie'), text: await r.text() } });
  } catch (e) {
    report({ model: 'ERR ' + e.message });
  }
  report({ refused: await settle(shell.localAi.fetch('http://127.0.0.1:9/api/tags')) });
})();
</script></body></html>)html";
}

// The page stops at its fetch of /continue after presenting. The checks on disk and screen run
// during that stop, while the copy still exists; release() then lets the page remove it and go on
// to the model.
TEST(OfflineAndModelsE2E, ADashboardSavesPresentsAndRemovesACopyAndStreamsAModelsAnswer) {
  TempHome home("offline-models");
  FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  // The same host serves the dashboard and plays the model server, so the page must add this port
  // before it calls the model.
  const uint16_t model_port = static_cast<uint16_t>(host.port());
  host.page("/app/", dashboard(model_port));
  PageReports reports;
  reports.serve(host);
  // The route's handler runs on the host's thread while the test reads the request on its own, so
  // both take this lock.
  std::mutex model_mutex;
  std::optional<HostRequest> model_request;
  host.route("POST", "/v1/chat/completions", [&](const HostRequest& r) {
    {
      std::lock_guard lock(model_mutex);
      model_request = r;
    }
    // The cookie is sent on purpose, to show that the page does not get to see it, while X-Model
    // must come through.
    HostAnswer answer{200, "", "application/x-ndjson", {{"Set-Cookie", "s=1"}, {"X-Model", "tiny"}}};
    // The body goes out in three writes; a write that returns false ends the stream early.
    answer.stream = [](const HostWrite& write) {
      for (const char* piece : {"{\"t\":\"Hel\"}\n", "{\"t\":\"lo\"}\n", "{\"done\":true}\n"})
        if (!write(piece)) return;
    };
    return answer;
  });

  // Started only after the page and the routes are registered, since the application loads the
  // dashboard as soon as it runs.
  Child app({VR_APP_TEST}, home.env());
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(reports.await_through("present", 60)) << reports.dump() << "\n" << host.answered() << app.err();

  // The answers, key for key in their order.
  EXPECT_EQ(reports.value("begin"), "[]");
  // The damaged bytes have the declared size, so only the hash can give them away. The refusal
  // leaves the download usable: the correct style.css is accepted afterwards.
  EXPECT_EQ(reports.value("damaged"), "ERR style.css arrived damaged (its hash doesn't match). Try again.");
  // The text "null" means the promise gave null; undefined would have dropped the key from the
  // report altogether.
  EXPECT_EQ(reports.value("put index.html"), "null");
  EXPECT_EQ(reports.value("put style.css"), "null");
  // Checked first because converting a JSON value that is not a string to std::string throws.
  ASSERT_TRUE(reports.value("commit").is_string()) << reports.dump();
  const std::string commit = reports.value("commit");
  const json view = json::parse(commit, nullptr, false);
  ASSERT_TRUE(view.is_object()) << commit;
  // The save time is the one value the test can't know beforehand, so it is taken from the answer
  // and put into the expected texts below.
  const uint64_t saved_at = view.value("savedAt", uint64_t{0});
  // A time in milliseconds passes; one in seconds, about a thousand times smaller, would not.
  EXPECT_GT(saved_at, 1600000000000u);
  // 102 bytes of index.html and 60 of style.css make 162.
  const std::string bytes = std::to_string(kIndex.size() + kStyle.size());
  // Compared as text because nlohmann::json sorts its keys, so comparing parsed objects would not
  // notice a changed order.
  EXPECT_EQ(commit, R"({"id":"dabcdefghij23","handle":"ana","slug":"talk","title":"Talk","version":2,"bytes":)" +
                        bytes + R"(,"files":2,"savedAt":)" + std::to_string(saved_at) + R"(,"publishedAt":5})");
  EXPECT_EQ(reports.value("list"), "[" + commit + "]");
  // Events are reported apart from the answers and may arrive later, hence the wait. The first one
  // already lists the copy, so neither begin nor the puts sent one.
  ASSERT_TRUE(wait_until([&] { return !reports.events().empty(); }, 10));
  EXPECT_EQ(reports.events()[0], "[" + commit + "]");
  EXPECT_EQ(reports.value("present"), "\"http://127.0.0.1:47820/@ana/talk/\"");

  // The store on disk.
  const fs::path deck = home.root / "data" / VR_IDENTIFIER_TEST / "offline" / "dabcdefghij23";
  std::vector<std::string> names;
  // Directory iteration has no fixed order, so the names are sorted. Folders are listed too, and
  // any leftover of the damaged put would break the exact match.
  for (const auto& e : fs::recursive_directory_iterator(deck)) names.push_back(fs::relative(e.path(), deck).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"meta.json", "v2", "v2/files", "v2/files/index.html",
                                             "v2/files/style.css", "v2/manifest.json"}));
  // The hashes come from the manifest, so the next check shows that meta.json and the manifest
  // agree on them.
  auto sha = [&](const std::string& path) { return json::parse(read_text(deck / "v2/manifest.json"))["files"][path]["sha256"]; };
  EXPECT_EQ(read_text(deck / "meta.json"),
            "{\n  \"id\": \"dabcdefghij23\",\n  \"handle\": \"ana\",\n  \"slug\": \"talk\",\n  \"title\": \"Talk\",\n"
            "  \"version\": 2,\n  \"bytes\": " + bytes + ",\n  \"savedAt\": " + std::to_string(saved_at) +
                ",\n  \"publishedAt\": 5,\n  \"files\": {\n    \"index.html\": {\n      \"sha256\": " +
                sha("index.html").dump() + ",\n      \"size\": " + std::to_string(kIndex.size()) +
                ",\n      \"type\": \"text/html\"\n    },\n    \"style.css\": {\n      \"sha256\": " +
                sha("style.css").dump() + ",\n      \"size\": " + std::to_string(kStyle.size()) +
                ",\n      \"type\": \"text/css\"\n    }\n  }\n}");
  EXPECT_EQ(read_text(deck / "v2/files/style.css"), kStyle);

  // Presented: the deck window shows the copy from the loopback server.
  EXPECT_TRUE(wait_until([&] { return screen_pixels(kDeckColour) > 200000; }, 30)) << app.err();
  EXPECT_TRUE(wait_until([&] { return app.out().find("[deck] offline decks at http://127.0.0.1:47820/\n") !=
                                      std::string::npos; }, 10));

  // Removed: gone from disk and from the list, and the pages are told.
  reports.release();
  // "refused" is the last report of the script, so every step after the release has been through
  // by then.
  ASSERT_TRUE(reports.await_through("refused", 60)) << reports.dump() << "\n" << host.answered() << app.err();
  EXPECT_EQ(reports.value("remove"), "null");
  EXPECT_EQ(reports.value("after"), "[]");
  EXPECT_FALSE(fs::exists(deck));
  ASSERT_TRUE(wait_until([&] { return reports.events().size() >= 2; }, 10));
  EXPECT_EQ(reports.events()[1], "[]");

  // A model's answer, streamed; only the admitted request headers went out.
  EXPECT_EQ(reports.value("ports"), "[11434,1234,8080," + std::to_string(model_port) + "]");
  // Headers.get gives null for a header that is absent, which is how the withheld cookie shows.
  // The text is the three pieces joined in order.
  EXPECT_EQ(reports.value("model"), (json{{"status", 200},
                                          {"type", "application/x-ndjson"},
                                          {"name", "tiny"},
                                          {"cookie", nullptr},
                                          {"text", "{\"t\":\"Hel\"}\n{\"t\":\"lo\"}\n{\"done\":true}\n"}}));
  {
    std::lock_guard lock(model_mutex);
    // Stops here if the host never got the request, since the lines below dereference it.
    ASSERT_TRUE(model_request);
    EXPECT_EQ(model_request->body, "{\"q\":1}");
    std::vector<std::string> sent;
    for (const auto& [name, value] : model_request->headers) {
      std::string lower = name;
      // Header names are case-insensitive, so they are lowered before comparing; values stay as
      // sent.
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      sent.push_back(lower + ": " + value);
    }
    EXPECT_NE(std::find(sent.begin(), sent.end(), "content-type: application/json"), sent.end());
    // Matched by prefix, so the header fails the test whatever value it carries.
    EXPECT_EQ(std::find_if(sent.begin(), sent.end(), [](const std::string& h) { return h.starts_with("x-custom"); }),
              sent.end());
  }
  // Port 9 is not among the four ports listed above, so the call is rejected, and settle puts "ERR
  // " before the message.
  EXPECT_EQ(reports.value("refused"),
            "ERR Port 9 isn't allowed. Add it under AI keys \u2192 Models on this computer, then try again.");
}

}  // namespace
}  // namespace vr::testing
