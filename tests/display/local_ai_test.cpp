// The shim's local AI fetch from the launcher origin in a real web view: the
// answer streams from a fake model server through local_ai_start and
// local_ai_read, an abort reaches the server, and a refusal reaches the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/settings/settings.h"
#include "bridge/shim.h"
#include "commands/dispatcher.h"
#include "config/context.h"
#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/fake_model_server.h"
#include "support/test_framework.h"
#include "support/webview.h"

namespace vr {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::ModelConnection;
using testing::SeenRequest;

// Set once in main before the tests run and shared by them all; every window here is opened on it.
GtkFramework* framework = nullptr;
// Goes up before the dispatcher runs, so it counts calls that have arrived and not reads that were
// answered.
size_t reads_delivered = 0;  // local_ai_read calls the channel has handed to the dispatcher

// Threads of this process (the UI process) now.
size_t process_threads() {
  // The line looks like "Threads:" followed by a tab and a number. Dropping those 8 characters
  // leaves the tab, which stoul skips. Without such a line the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

std::shared_ptr<GtkWebWindow> open_main() {
  // The page that main serves defines no window.__reraShell, so the shim script passed here has to
  // bring it.
  return testing::reopen_window(*framework, "main", "app://localhost/index.html", shell_shim_script());
}

json js(const std::shared_ptr<GtkWebWindow>& w, const std::string& body) {
  return testing::run_js_json(w->web_view(), body);
}

// Pumps the main loop until the page's `expression` is true.
bool page_until(const std::shared_ptr<GtkWebWindow>& w, const std::string& expression) {
  // Up to 200 tries with a pause of 0.05 s after each, so about 10 s plus the time the scripts
  // take. Boolean() turns an undefined or an object into a plain true or false that can be
  // compared.
  for (int i = 0; i < 200; ++i) {
    if (js(w, "return Boolean(" + expression + ");") == true) return true;
    testing::pump_for(0.05);
  }
  return false;
}

TEST(LocalAiFetch, AnAnswerStreamsIntoThePage) {
  // The handler names the server it is being passed to. That works because it first runs when the
  // page sends a request, long after construction.
  FakeModelServer server(
      [&](const SeenRequest&, ModelConnection& c) {
        c.head(200, {{"Content-Type", "text/event-stream"}, {"X-Model", "fake"}, {"Set-Cookie", "s=1"}});
        c.chunk("data: one\n\n");
        // The handler stops here until the test posts the signal, which lets the test look at the
        // page halfway through the answer. If the wait fails, the handler returns without ending
        // the body.
        if (!server.signal.wait()) return;
        c.chunk("data: two\n\n");
        c.chunk(std::string(300000, 'x'));
        if (!server.signal.wait()) return;
        c.chunk("data: [DONE]\n\n");
        c.last_chunk();
      },
      11434);
  // The port is fixed because the page's script names it, so a port that is already taken has to
  // stop the test here.
  ASSERT_TRUE(server.listening());
  auto main = open_main();
  // The script leaves its promise in window.__done and returns 1 at once. Awaiting the answer here
  // would hang, since the server waits for a signal that the test posts only later. The host 127.1
  // is a short form of 127.0.0.1.
  EXPECT_EQ(js(main, R"js(
    window.__parts = [];
    window.__done = (async () => {
      const r = await window.__reraShell.localAi.fetch('http://127.1:11434/v1/chat/completions', {
        method: 'post',
        headers: { 'Content-Type': 'application/json', 'X-Custom': '1' },
        body: JSON.stringify({ stream: true }),
      });
      window.__head = { status: r.status, type: r.headers.get('content-type'), model: r.headers.get('x-model'),
                        cookie: r.headers.get('set-cookie') };
      const reader = r.body.getReader();
      const text = new TextDecoder();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        window.__parts.push(text.decode(value, { stream: true }));
      }
      return window.__parts.join('');
    })();
    return 1;
  )js"),
            1);
  // The first chunk reaches the page while the server still holds the rest.
  ASSERT_TRUE(page_until(main, "window.__parts.join('').includes('data: one')"));
  // Exact equality holds because the server has sent nothing after the first chunk yet.
  EXPECT_EQ(js(main, "return window.__parts.join('');"), "data: one\n\n");
  // Header names are found in any case, and the server's Set-Cookie reads as null in the page.
  EXPECT_EQ(js(main, "return window.__head;"),
            json({{"status", 200}, {"type", "text/event-stream"}, {"model", "fake"}, {"cookie", nullptr}}));
  server.signal.post();
  // "data: one" and "data: two" take 11 characters each with their two newlines, and the x's
  // 300000, which makes 300022. The last event is still held back by the second wait.
  ASSERT_TRUE(page_until(main, "window.__parts.join('').length >= 300022"));
  server.signal.post();
  // The promise resolves only when the reader reports done, so this also checks that the end of
  // the body arrives, with the chunks in order and nothing lost.
  EXPECT_EQ(js(main, "return await window.__done;"),
            "data: one\n\ndata: two\n\n" + std::string(300000, 'x') + "data: [DONE]\n\n");

  ASSERT_EQ(server.request_count(), 1u);
  SeenRequest seen = server.requests().front();
  // The page wrote the method in lowercase.
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // Content-Type is passed on but the page's own X-Custom is not; a header that was not received
  // reads as empty here.
  EXPECT_EQ(seen.header("x-custom"), "");
  EXPECT_EQ(seen.body, "{\"stream\":true}");
}

TEST(LocalAiFetch, AnAbortReachesTheServerAndRefusalsReachThePage) {
  // Written by the server's handler while the test polls it, hence atomic. Declared before the
  // server so that it is destroyed after it.
  std::atomic<bool> closed_by_client{false};
  FakeModelServer server(
      [&](const SeenRequest&, ModelConnection& c) {
        c.head(200, {{"Content-Type", "application/x-ndjson"}});
        c.chunk("{\"token\":1}\n");
        // Waits longer than the 20 s the test allows below, so a connection that stays open fails
        // the test before this wait runs out.
        closed_by_client = c.peer_closed(std::chrono::seconds(30));
      },
      11434);
  ASSERT_TRUE(server.listening());
  auto main = open_main();
  // One chunk is read before the abort, so the abort meets an answer that is already streaming.
  // The port 9 request uses a path that was accepted a moment earlier, which leaves the port as
  // the only reason to refuse it.
  auto r = js(main, R"js(
    const out = {};
    const abort = new AbortController();
    const answer = await window.__reraShell.localAi.fetch('http://localhost:11434/api/tags', { signal: abort.signal });
    const reader = answer.body.getReader();
    out.first = new TextDecoder().decode((await reader.read()).value);
    abort.abort();
    try { await window.__reraShell.localAi.fetch('http://localhost:11434/api/generate'); }
    catch (e) { out.path = e.message; }
    try { await window.__reraShell.localAi.fetch('http://localhost:9/api/tags'); }
    catch (e) { out.port = e.message; }
    return out;
  )js");
  EXPECT_EQ(r["first"], "{\"token\":1}\n");
  EXPECT_EQ(r["path"], "/api/generate isn't a model server's path.");
  EXPECT_EQ(r["port"], "Port 9 isn't allowed. Add it under AI keys \u2192 Models on this computer, then try again.");
  // The abort returns in the page before the server notices the closed connection, so the flag is
  // polled instead of read once.
  EXPECT_TRUE(testing::pump_until([&] { return closed_by_client.load(); }, 20));
}

// A page that reads one request many times at once: the reads wait their
// turns without a thread each, and every one is answered.
TEST(LocalAiFetch, ReadsThatWaitTogetherHoldNoThreadEach) {
  // One thread for each read would put the process above 1000, ten times the limit, so the check
  // leaves wide room for threads that have nothing to do with the reads.
  constexpr size_t kReads = 1000;
  constexpr size_t kMostThreads = 100;
  FakeModelServer server(
      [&](const SeenRequest&, ModelConnection& c) {
        c.head(200, {{"Content-Type", "text/event-stream"}});
        if (!server.signal.wait()) return;
        c.chunk("data: one\n\n");
        c.last_chunk();
      },
      11434);
  ASSERT_TRUE(server.listening());
  auto main = open_main();
  // Earlier tests read through the same channel, so the count must start again before the script
  // sends its first read.
  reads_delivered = 0;
  const size_t threads_before = process_threads();
  // Calls the commands directly to put many reads on one request. The script returns the id
  // without awaiting them, since none can get data until the signal is posted. Each answer is
  // split into its first byte, a number, and the rest as text.
  auto id = js(main, R"js(
    const ipc = window.__reraIpc;
    const head = await ipc.invoke('local_ai_start', { req: { url: 'http://127.0.0.1:11434/api/tags', method: 'GET' } });
    const text = new TextDecoder();
    const reads = [];
    for (let i = 0; i < )js" + std::to_string(kReads) + R"js(; i++) {
      reads.push(ipc.invoke('local_ai_read', { id: head.id }).then(
          (b) => { const u = new Uint8Array(b); return [u[0], text.decode(u.slice(1))]; }, (e) => 'ERR ' + e));
    }
    window.__reads = Promise.all(reads);
    return head.id;
  )js");
  ASSERT_TRUE(id.is_number()) << id;

  size_t most_threads = 0;
  ASSERT_TRUE(testing::pump_until(
      [&] {
        // Sampled at every check of the condition, so a peak while the reads are still arriving is
        // caught too.
        most_threads = std::max(most_threads, process_threads());
        return reads_delivered == kReads;
      },
      120));
  // One more sample once all reads are in, while the server still holds back the body they wait
  // for.
  most_threads = std::max(most_threads, process_threads());
  std::printf("threads before the reads %zu, at most %zu while %zu reads waited\n", threads_before, most_threads,
              kReads);
  EXPECT_LT(most_threads, kMostThreads);

  // The body arrives: one read carries it, and every other read is answered
  // with one of the pieces a page loops on or stops at.
  server.signal.post();
  auto answers = testing::run_js_json(main->web_view(), "return await window.__reads;", 120);
  ASSERT_TRUE(answers.is_array()) << answers;
  ASSERT_EQ(answers.size(), kReads);
  size_t with_data = 0, unexpected = 0;
  for (const auto& answer : answers) {
    if (answer == json::array({0, "data: one\n\n"})) {
      ++with_data;
    } else if (answer != json::array({0, ""}) && answer != json::array({1, ""}) &&
               answer != json::array({2, "This request is no longer open."})) {
      // Only the first odd answer is printed; the rest are just counted, so a broken run doesn't
      // print up to 1000 of them.
      if (++unexpected == 1) ADD_FAILURE() << answer;
    }
  }
  // The chunk goes to exactly one read: neither lost nor handed out twice.
  EXPECT_EQ(with_data, 1u);
  EXPECT_EQ(unexpected, 0u);
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.local_ai");
  if (!framework) return 1;
  load_settings(*framework);

  // Static, so the lambdas below can use these objects without capturing them and they outlive
  // every request. The order matters: the dispatcher takes the context, and the channel takes its
  // permissions and calls the dispatcher.
  static const AppContext context = app_context(builtin_launcher_assets());
  static const CommandHandler dispatch = make_dispatcher(*framework, context);
  static const CommandChannel channel(context.permissions, [](CommandCall& call) {
    if (call.name == "local_ai_read") ++reads_delivered;
    return dispatch(call);
  });
  framework->register_scheme("app", [](SchemeRequest, std::shared_ptr<SchemeResponder> out) {
    out->respond(SchemeResponse{200, "text/html", {}, "<!doctype html><title>t</title><body>t</body>"});
    return std::optional<BodyRead>();
  });
  framework->register_scheme("ipc", [](SchemeRequest req, std::shared_ptr<SchemeResponder> out) {
    return channel.handle(std::move(req), std::move(out));
  });
  return RUN_ALL_TESTS();
}
