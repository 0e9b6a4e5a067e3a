// The command channel with real web views: who may call, and what arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/run.h"
#include "bridge/scheme.h"
#include "commands/channel.h"
#include "config/context.h"
#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/soup_server.h"
#include "support/test_framework.h"
#include "support/webview.h"

namespace vr {
namespace {

GtkFramework* framework = nullptr;
testing::PageServer* server = nullptr;
std::vector<std::string> dispatched;
std::vector<std::string> bodies_read;  // addresses of requests whose body was read
int body_reads_ended = 0;              // of those, the reads that have ended
bool last_read_outlived_main = false;  // the main window was gone when the last read ended
bool close_on_body_read = false;       // the next body read closes the main window at once
int body_reads_started = 0;            // reads that waited for their turn and began
bool hold_puts = false;                // offline_put calls are kept unanswered in held_puts
std::vector<std::shared_ptr<CommandResponder>> held_puts;

const char* kBlank = "<!doctype html><html><head><title>t</title></head><body>t</body></html>";

bool handle_command(CommandCall& call) {
  dispatched.push_back(call.name);
  if (call.name == "settings_get") {
    call.responder->resolve({{"shortcutsEnabled", false}, {"version", "0.3.1"}});
  } else if (call.name == "local_stop") {
    call.responder->reject("That folder isn't running.");
  } else if (call.name == "local_ai_read") {
    call.responder->resolve_bytes(std::string("\x00\x01\x02\xff", 4));
  } else if (call.name == "offline_put" && hold_puts) {
    held_puts.push_back(call.responder);
  } else if (call.name == "offline_put") {
    auto* raw = std::get_if<RawBody>(&call.payload);
    call.responder->resolve({{"size", raw ? raw->bytes.size() : 0}, {"deck", call.headers["x-deck"]}});
  } else {
    return false;
  }
  return true;
}

std::shared_ptr<GtkWebWindow> open_window(const std::string& label, const std::string& url) {
  if (auto existing = framework->window(label)) {
    existing->navigate(url);
    auto w = std::static_pointer_cast<GtkWebWindow>(existing);
    EXPECT_TRUE(testing::wait_loaded(w->web_view(), url));
    return w;
  }
  WindowSpec spec;
  spec.label = label;
  spec.url = url;
  spec.title = label;
  auto made = framework->create_window(spec);
  auto w = std::static_pointer_cast<GtkWebWindow>(std::get<std::shared_ptr<Window>>(made));
  EXPECT_TRUE(testing::wait_loaded(w->web_view(), url));
  return w;
}

nlohmann::json js(const std::shared_ptr<GtkWebWindow>& w, const std::string& body) {
  return testing::run_js_json(w->web_view(), body);
}

const char* kCallAll = R"js(
  const r = { origin: location.origin };
  const ipc = window.__reraIpc;
  try { r.json = await ipc.invoke("settings_get", {}); } catch (e) { r.json = "ERR " + e; }
  try { await ipc.invoke('local_stop', { path: '/x' }); r.stop = 'resolved'; } catch (e) { r.stop = e; }
  try { r.bytes = Array.from(new Uint8Array(await ipc.invoke("local_ai_read", { id: 1 }))); } catch (e) { r.bytes = "ERR " + e; }
  try { r.put = await ipc.invoke("offline_put", new Uint8Array([1, 2, 3]), { headers: { "x-deck": "d1" } }); } catch (e) { r.put = "ERR " + e; }
  r.unknown = [];
  for (const name of ['Settings_get', 'settings_get ']) {
    try { await ipc.invoke(name, {}); r.unknown.push('answered'); } catch (e) { r.unknown.push(e); }
  }
  try { await ipc.invoke('desktop_sign_in', {}); } catch (e) { r.missing = e; }
  return r;
)js";

TEST(CommandChannel, TheLauncherOriginCallsCommands) {
  auto main = open_window("main", "app://localhost/test.html");
  auto r = js(main, kCallAll);
  EXPECT_EQ(r["origin"], "app://localhost");
  EXPECT_EQ(r["json"], (nlohmann::json{{"shortcutsEnabled", false}, {"version", "0.3.1"}}));
  EXPECT_EQ(r["stop"], "That folder isn't running.");
  EXPECT_EQ(r["bytes"], (nlohmann::json{0, 1, 2, 255}));
  EXPECT_EQ(r["put"], (nlohmann::json{{"deck", "d1"}, {"size", 3}}));
  EXPECT_EQ(r["unknown"], (nlohmann::json{"Command Settings_get not found", "Command settings_get  not found"}));
  EXPECT_EQ(r["missing"], "Command desktop_sign_in not found");
}

TEST(CommandChannel, TheBuiltInLauncherPageIsServed) {
  auto main = open_window("main", "app://localhost/index.html");
  auto r = js(main, "return [document.title, typeof window.__reraIpc.invoke];");
  EXPECT_EQ(r, (nlohmann::json{"Vessa Rera", "function"}));
}

std::string first_refusal(const std::shared_ptr<GtkWebWindow>& w) {
  auto r = js(w, R"js(
    try { await window.__reraIpc.invoke('settings_get', {}); return 'answered'; } catch (e) { return e; }
  )js");
  return r.is_string() ? r.get<std::string>() : r.dump();
}

// Names that are none of our commands, from a page no grant covers.
nlohmann::json unknown_names(const std::shared_ptr<GtkWebWindow>& w) {
  return js(w, R"js(
    const out = [];
    for (const name of ['Settings_get', 'settings_get ']) {
      try { await window.__reraIpc.invoke(name, {}); out.push('answered'); } catch (e) { out.push(e); }
    }
    return out;
  )js");
}

TEST(CommandChannel, PagesOfOtherOriginsAndWindowsAreRefused) {
  dispatched.clear();
  auto main = open_window("main", server->url("/page.html"));
  EXPECT_EQ(first_refusal(main), "Command settings_get not allowed by ACL");
  EXPECT_EQ(unknown_names(main),
            (nlohmann::json{"Command Settings_get not allowed by ACL", "Command settings_get  not allowed by ACL"}));

  auto rera = open_window("rera", "app://localhost/test.html");
  EXPECT_EQ(first_refusal(rera), "Command settings_get not allowed by ACL");
  rera->close();

  // A cross-origin frame inside a granted page.
  open_window("main", "app://localhost/test.html");
  auto r = js(main, "return await new Promise((resolve) => {"
                    "  window.addEventListener('message', (e) => resolve(e.data));"
                    "  const f = document.createElement('iframe');"
                    "  f.src = '" + server->url("/frame.html") + "';"
                    "  document.body.appendChild(f);"
                    "});");
  EXPECT_EQ(r, "Command settings_get not allowed by ACL");
  // The launcher page of an earlier case may still be calling its own
  // commands; none of the refused pages' calls got through.
  EXPECT_EQ(std::count(dispatched.begin(), dispatched.end(), "settings_get"), 0);
}

TEST(CommandChannel, ANavigationToTheChannelReachesNoCommand) {
  dispatched.clear();
  auto main = open_window("main", "app://localhost/test.html");
  main->navigate("ipc://localhost/settings_get");
  ASSERT_TRUE(testing::wait_loaded(main->web_view(), "ipc://"));
  auto text = js(main, "return document.body ? document.body.textContent : '';");
  EXPECT_NE(text.get<std::string>().find("not allowed by ACL"), std::string::npos) << text;
  EXPECT_EQ(std::count(dispatched.begin(), dispatched.end(), "settings_get"), 0);
}

// One byte more than any command or bridge request takes, posted by a page:
// WebKit holds the body; we read no more of it than the call can take.
const std::string kPostBig = "const big = new Uint8Array(" + std::to_string(kMaxRawCallBody + 1) + ");" + R"js(

  const answer = async (url) => {
    try {
      const r = await fetch(url, { method: 'POST', body: big, mode: 'cors' });
      return [r.status, await r.text()];
    } catch (e) { return ['failed', String(e)]; }
  };
  const out = {};
  if (withIpc) {
    try { await window.__reraIpc.invoke('offline_put', big); out.put = 'answered'; } catch (e) { out.put = e; }
  }
  out.bc = await answer('vdshell://localhost/bc');
  out.title = await answer('vdshell://localhost/title?t=Big+deck');
  return out;
)js";

TEST(RequestBodies, LargeBodiesAreCutOffAtTheirLimit) {
  bodies_read.clear();
  dispatched.clear();
  auto main = open_window("main", "app://localhost/test.html");
  // Each call sends tens of megabytes: a busy machine may take a while.
  auto r = testing::run_js_json(main->web_view(), "const withIpc = true;" + kPostBig, 180);
  EXPECT_EQ(r["put"], "The data sent with the command is too large.");
  // bc is not open to the main window: refused before anything is read.
  EXPECT_EQ(r["bc"], (nlohmann::json{403, R"({"error":"not from this window","ok":false})"}));
  EXPECT_EQ(r["title"], (nlohmann::json{200, R"({"ok":true})"}));
  EXPECT_EQ(bodies_read, std::vector<std::string>{"ipc://localhost/offline_put"});
  EXPECT_TRUE(dispatched.empty());

  bodies_read.clear();
  auto rera = open_window("rera", "app://localhost/test.html");
  r = testing::run_js_json(rera->web_view(), "const withIpc = false;" + kPostBig, 180);
  EXPECT_EQ(r["bc"], (nlohmann::json{403, R"({"error":"too large","ok":false})"}));
  EXPECT_EQ(r["title"], (nlohmann::json{200, R"({"ok":true})"}));
  EXPECT_TRUE(
      testing::pump_until([&] { return std::string(gtk_window_get_title(rera->gtk_window())) == "Big deck"; }, 60));
  EXPECT_EQ(bodies_read, std::vector<std::string>{"vdshell://localhost/bc"});
  rera->close();

  // A frame of another origin inside the launcher is refused without its
  // body being read.
  bodies_read.clear();
  const std::string frame = "return await new Promise((resolve) => {"
                            "  window.addEventListener('message', (e) => resolve(e.data));"
                            "  const f = document.createElement('iframe');"
                            "  f.src = '" + server->url("/big.html") + "';"
                            "  document.body.appendChild(f);"
                            "});";
  r = testing::run_js_json(main->web_view(), frame, 180);
  EXPECT_EQ(r, "Command offline_put not allowed by ACL");
  EXPECT_TRUE(bodies_read.empty());
  EXPECT_TRUE(dispatched.empty());
}

// A page that goes while its body is being read: the read runs to its end
// and the call is answered into a request nobody waits for any more; the
// channel goes on serving the next page.
TEST(RequestBodies, APageClosedWhileItsBodyIsReadLeavesTheNextOneServed) {
  bodies_read.clear();
  body_reads_ended = 0;
  auto main = open_window("main", "app://localhost/test.html");
  close_on_body_read = true;
  testing::run_js(main->web_view(), "window.__reraIpc.invoke('offline_put', new Uint8Array(" +
                                        std::to_string(kMaxRawCallBody) + ")); return true;");
  ASSERT_TRUE(testing::pump_until([] { return framework->window("main") == nullptr; }, 60));
  main.reset();
  ASSERT_TRUE(testing::pump_until([] { return body_reads_ended == 1; }, 60));
  EXPECT_TRUE(last_read_outlived_main);
  auto again = open_window("main", "app://localhost/test.html");
  EXPECT_EQ(js(again, "return await window.__reraIpc.invoke('settings_get', {});"),
            (nlohmann::json{{"shortcutsEnabled", false}, {"version", "0.3.1"}}));
}

size_t puts_read() { return std::count(bodies_read.begin(), bodies_read.end(), "ipc://localhost/offline_put"); }

// Answers the first file kept unanswered.
void answer_first_put() {
  held_puts.front()->resolve(nullptr);
  held_puts.erase(held_puts.begin());
}

// From now on files are kept unanswered, and the body reads are counted
// afresh.
void hold_puts_afresh() {
  hold_puts = true;
  held_puts.clear();
  bodies_read.clear();
  body_reads_ended = body_reads_started = 0;
}

// Files sent at once: the channel reads four at a time and the next once one
// is answered, whoever sends them; the page's own helper sends two at a time.
TEST(RequestBodies, FilesAreReadAFewAtATime) {
  hold_puts_afresh();
  auto main = open_window("main", "app://localhost/test.html");
  EXPECT_EQ(js(main, R"js(
    const put = () => fetch('ipc://localhost/offline_put', {
      method: 'POST', body: new Uint8Array(100000), headers: { 'Content-Type': 'application/octet-stream' },
    }).then((r) => r.status, (e) => String(e));
    window.__direct = Promise.all([put(), put(), put(), put(), put(), put()]);
    return 1;
  )js"),
            1);
  ASSERT_TRUE(testing::pump_until([] { return puts_read() == 6 && held_puts.size() == 4; }, 60));
  EXPECT_EQ(body_reads_started, 4);  // the other two wait unread
  answer_first_put();
  ASSERT_TRUE(testing::pump_until([] { return held_puts.size() == 4; }, 60));
  EXPECT_EQ(body_reads_started, 5);
  for (int answered = 1; answered < 6; ++answered) {
    ASSERT_TRUE(testing::pump_until([] { return !held_puts.empty(); }, 60));
    answer_first_put();
  }
  EXPECT_EQ(testing::run_js_json(main->web_view(), "return await window.__direct;", 60),
            (nlohmann::json{200, 200, 200, 200, 200, 200}));
  EXPECT_EQ(body_reads_started, 6);

  bodies_read.clear();
  EXPECT_EQ(js(main, R"js(
    window.__helped = Promise.all([1, 2, 3, 4].map(() => window.__reraIpc.invoke('offline_put', new Uint8Array(100000))));
    return 1;
  )js"),
            1);
  ASSERT_TRUE(testing::pump_until([] { return held_puts.size() == 2; }, 60));
  // A call made after those four, and answered, finds two of them sent.
  EXPECT_EQ(js(main, "return (await window.__reraIpc.invoke('settings_get', {})).version;"), "0.3.1");
  EXPECT_EQ(puts_read(), 2u);
  for (int answered = 0; answered < 4; ++answered) {
    ASSERT_TRUE(testing::pump_until([] { return !held_puts.empty(); }, 60));
    answer_first_put();
  }
  EXPECT_EQ(testing::run_js_json(main->web_view(), "return await window.__helped;", 60),
            (nlohmann::json{nullptr, nullptr, nullptr, nullptr}));
  EXPECT_EQ(puts_read(), 4u);
  hold_puts = false;
}

// Files whose requests end while they wait for their turn (the page
// cancelled them) are never read: the slots go to the next files sent.
TEST(RequestBodies, FilesWhoseRequestsEndedWhileWaitingAreNeverRead) {
  hold_puts_afresh();
  auto main = open_window("main", "app://localhost/test.html");
  EXPECT_EQ(js(main, R"js(
    window.__given_up = new AbortController();
    const put = () => fetch('ipc://localhost/offline_put', {
      method: 'POST', body: new Uint8Array(100000), headers: { 'Content-Type': 'application/octet-stream' },
      signal: window.__given_up.signal,
    }).then((r) => r.status, (e) => e.name);
    window.__puts = Promise.all([put(), put(), put(), put(), put(), put()]);
    return 1;
  )js"),
            1);
  ASSERT_TRUE(testing::pump_until([] { return puts_read() == 6 && held_puts.size() == 4; }, 60));
  EXPECT_EQ(body_reads_started, 4);
  EXPECT_EQ(testing::run_js_json(main->web_view(), "window.__given_up.abort(); return await window.__puts;", 60),
            (nlohmann::json{"AbortError", "AbortError", "AbortError", "AbortError", "AbortError", "AbortError"}));
  while (!held_puts.empty()) answer_first_put();
  hold_puts = false;
  // A file sent now is read next.
  EXPECT_EQ(js(main, "return await window.__reraIpc.invoke('offline_put', new Uint8Array(100));"),
            (nlohmann::json{{"deck", ""}, {"size", 100}}));
  EXPECT_EQ(body_reads_started, 5) << "the two files given up were read";
}

// A call given up on answers later, while the next call waits: that late
// answer must reach neither the next call nor memory that is gone.
TEST(PageCalls, AnAnswerAfterItsCallerGaveUpReachesNoLaterCall) {
  auto main = open_window("main", "app://localhost/test.html");
  EXPECT_EQ(testing::run_js(main->web_view(), "await new Promise((r) => { window.__release = r; }); return 'late';", 0),
            "ERROR: timed out");
  EXPECT_EQ(testing::run_js(main->web_view(), "window.__release(); await null; return 'next';"), "\"next\"");
  EXPECT_EQ(js(main, "return 'after';"), "after");
}

TEST(PageDialogs, AlertShowsNothingConfirmIsFalsePromptIsNull) {
  auto main = open_window("main", "app://localhost/test.html");
  auto r = js(main, "return [alert('hi') === undefined, confirm('Delete?'), prompt('Name?', 'x')];");
  EXPECT_EQ(r, (nlohmann::json{true, false, nullptr}));
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.channel");
  if (!framework) return 1;
  static const AppContext context = app_context(builtin_launcher_assets());
  static const CommandChannel channel(context.permissions, handle_command);
  framework->register_scheme("app", [](SchemeRequest req, std::shared_ptr<SchemeResponder> out) {
    if (req.uri.rfind("app://localhost/test.html", 0) == 0) {
      out->respond(SchemeResponse{200, "text/html", {}, kBlank});
    } else {
      out->respond(serve_launcher_asset(*context.assets, req));
    }
    return std::optional<BodyRead>();
  });
  // Both handlers note every request whose body they had read.
  framework->register_scheme("ipc", [](SchemeRequest req, std::shared_ptr<SchemeResponder> out) {
    std::string uri = req.uri;
    auto read = channel.handle(std::move(req), std::move(out));
    if (!read) return read;
    bodies_read.push_back(uri);
    if (close_on_body_read) {
      // Before the read's first step comes back: the window is destroyed at
      // once, as when its last reference goes.
      close_on_body_read = false;
      g_idle_add_full(
          G_PRIORITY_HIGH,
          [](gpointer) {
            if (auto w = vr::testing::gtk_window_of(*framework, "main")) gtk_widget_destroy(GTK_WIDGET(w->gtk_window()));
            return G_SOURCE_REMOVE;
          },
          nullptr, nullptr);
    }
    if (read->admit) {
      read->admit = [admit = std::move(read->admit)](std::function<void()> start) {
        admit([start = std::move(start)] {
          ++body_reads_started;
          start();
        });
      };
    }
    read->then = [then = std::move(read->then)](SchemeBody body) {
      ++body_reads_ended;
      last_read_outlived_main = framework->window("main") == nullptr;
      then(std::move(body));
    };
    return read;
  });
  static const SchemeHandler bridge = bridge_scheme_handler(*framework);
  framework->register_scheme("vdshell", [](SchemeRequest req, std::shared_ptr<SchemeResponder> out) {
    std::string uri = req.uri;
    auto read = bridge(std::move(req), std::move(out));
    if (read) bodies_read.push_back(uri);
    return read;
  });
  server = new vr::testing::PageServer();
  server->page("/page.html", kBlank);
  server->page("/big.html",
               "<!doctype html><script>window.__reraIpc.invoke('offline_put', new Uint8Array(" +
                   std::to_string(kMaxRawCallBody + 1) + "))"
               ".then(() => parent.postMessage('answered', '*'), (e) => parent.postMessage(e, '*'));</script>");
  server->page("/frame.html",
               "<!doctype html><script>window.__reraIpc.invoke('settings_get', {})"
               ".then(() => parent.postMessage('answered', '*'), (e) => parent.postMessage(e, '*'));</script>");
  return RUN_ALL_TESTS();
}
