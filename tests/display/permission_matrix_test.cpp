// Who may call which command, in real web views: each of the 28 commands
// from every kind of caller (the launcher origin, the deck host's dashboard,
// a loopback page, frames of the same and of another origin, the deck and
// share windows), through the real command channel and dispatcher. A caller
// the grants cover must reach the command (every command with arguments is
// sent a wrong one, so the argument error comes back); any other caller must
// get the refusal, and the dispatcher must never see its call. The launcher
// page itself, which holds every grant, loads in a frame of its own origin
// only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "app/run.h"
#include "app/settings/settings.h"
#include "app/state.h"
#include "app/windows/window_services.h"
#include "app/windows/windows.h"
#include "app/wiring.h"
#include "bridge/scheme.h"
#include "commands/dispatcher.h"
#include "commands/names.h"
#include "config/build_settings.h"
#include "config/context.h"
#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/fake_deck_host.h"
#include "support/soup_server.h"
#include "support/stub_opener.h"
#include "support/test_framework.h"
#include "support/webview.h"
#include "unit/fake_platform.h"
#include "updates/release.h"
#include "updates/updates.h"

namespace vr {
namespace {

using nlohmann::json;

// The real GTK layer with one change: every dialog is cancelled (the folder
// chooser picks nothing, a question is answered with its second button).
class CancellingDialogsApp final : public App {
 public:
  explicit CancellingDialogsApp(GtkFramework& real) : real_(real) {}
  MainThread& main_thread() override { return real_.main_thread(); }
  std::shared_ptr<Window> window(std::string_view label) override { return real_.window(label); }
  std::vector<std::shared_ptr<Window>> windows() override { return real_.windows(); }
  bool can_place_windows() override { return real_.can_place_windows(); }
  std::variant<std::shared_ptr<Window>, std::string> create_window(WindowSpec spec) override {
    return real_.create_window(std::move(spec));
  }
  std::optional<std::string> data_dir() override { return real_.data_dir(); }
  std::optional<std::string> config_dir() override { return real_.config_dir(); }
  std::variant<std::shared_ptr<MenuBarHandle>, std::string> install_app_menu(const MenuModel& model,
                                                                             const AboutDetails& about) override {
    return real_.install_app_menu(model, about);
  }
  void add_menu_event_handler(std::function<void(const std::string&)> handler) override {
    real_.add_menu_event_handler(std::move(handler));
  }
  std::variant<std::shared_ptr<TrayHandle>, std::string> create_tray(const TraySpec& spec) override {
    return real_.create_tray(spec);
  }
  void set_default_icon(const unsigned char* rgba, int width, int height) override {
    real_.set_default_icon(rgba, width, height);
  }
  Dialogs& dialogs() override { return dialogs_; }
  void exit(int status) override { exits.push_back(status); }
  std::optional<std::string> restart() override {
    restarts += 1;
    return std::nullopt;
  }

  testing::FakeDialogs dialogs_;  // answers nothing: every dialog is cancelled
  std::vector<int> exits;
  int restarts = 0;

 private:
  GtkFramework& real_;
};

GtkFramework* framework = nullptr;
CancellingDialogsApp* app = nullptr;
testing::FakeDeckHost* host = nullptr;
testing::PageServer* loopback = nullptr;
testing::FakeDeckHost* other_host = nullptr;  // https on another loopback port

// Every call that reached the dispatcher: window, origin, command.
struct Reached {
  std::string window;
  std::string origin;
  std::string command;
};
std::mutex reached_mutex;
std::vector<Reached> reached;

std::vector<Reached> take_reached() {
  std::lock_guard lock(reached_mutex);
  return std::exchange(reached, {});
}

// Every request of the launcher origin, by address (the scheme is served on
// the main thread, where the tests run too).
std::vector<std::string> app_requests;

// --- the pages ---------------------------------------------------------------

// Every page and frame of the test carries this: `runMatrix(calls)` posts each
// [command, args] to the command channel at once, as any script of the page
// can, and answers [status, answer] per call; a frame runs it when its parent
// asks by message, and tells its parent when it is ready.
const char* kRunner = R"js(
window.runMatrix = (calls) => Promise.all(calls.map(async ([command, args]) => {
  try {
    const r = await fetch('ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST', body: JSON.stringify(args), headers: { 'Content-Type': 'application/json' },
      mode: 'cors', credentials: 'omit', cache: 'no-store',
    });
    const text = await r.text();
    let answer = text;
    try { answer = JSON.parse(text); } catch (e) {}
    return [r.status, answer];
  } catch (e) {
    return ['failed', String(e)];
  }
}));
window.addEventListener('message', async (e) => {
  if (e.data && e.data.matrix) e.source.postMessage({ answers: await window.runMatrix(e.data.matrix) }, '*');
});
if (window.parent !== window) window.parent.postMessage({ ready: true }, '*');
)js";

std::string page(const std::string& title, const std::string& body = "") {
  return "<!doctype html><html><head><title>" + title + "</title><script>" + kRunner + "</script></head><body>" + body +
         "</body></html>";
}

// The launcher origin's page: a frame of its own origin, one of another
// origin, and one of its own address in a sandbox (an opaque origin).
std::string launcher_page() {
  return page("matrix",
              "<script>window.readyFrames = [];"
              "window.addEventListener('message', (e) => {"
              "  if (!e.data || !e.data.ready) return;"
              "  for (const f of document.querySelectorAll('iframe'))"
              "    if (f.contentWindow === e.source) window.readyFrames.push(f.id);"
              "});</script>"
              "<iframe id=same src='app://localhost/frame.html'></iframe>"
              "<iframe id=cross src='" +
                  loopback->url("/frame.html") +
                  "'></iframe>"
                  "<iframe id=sandboxed sandbox='allow-scripts' src='app://localhost/frame.html'></iframe>");
}

// --- the commands --------------------------------------------------------------

// An answer: [status, JSON answer or rejection text].
using Check = std::function<bool(const json& answer)>;

Check rejected(const std::string& text) {
  return [text](const json& a) { return a == json{400, text}; };
}
Check resolved(const json& value) {
  return [value](const json& a) { return a == json{200, value}; };
}
// Resolved with an object that has these members (the rest depends on this
// machine: the runtimes on PATH, the time of a check).
Check resolved_with(const json& members) {
  return [members](const json& a) {
    if (a.size() != 2 || a[0] != 200 || !a[1].is_object()) return false;
    for (const auto& [key, value] : members.items())
      if (!a[1].contains(key) || (!value.is_null() && a[1][key] != value)) return false;
    return true;
  };
}

struct Row {
  std::string command;
  json args;
  Check granted;
};

std::string bad(const std::string& command, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}
std::string missing(const std::string& command, const std::string& key) {
  return bad(command, key, "command " + command + " missing required key " + key);
}

// Without a digest the Bun install stops before anything is downloaded; a
// build that has one fetches from the fake deck host, which has no archive.
Check bun_install_answer() {
  if (build_arch() != "x86_64") return rejected("Bun's pinned build runs only on x86-64.");
  if (build_settings().bun_digest.empty())
    return rejected("This build can't install Bun: it has no checksum to check the download against.");
  return [](const json& a) { return a.size() == 2 && a[0] == 400 && a[1].is_string(); };
}

// What each command is sent, and what a caller the grants cover gets back.
// The commands without arguments run in an environment that keeps them
// harmless: the deck host has no update (update_check finds none, so
// update_apply has nothing to install) and refuses to start a sign-in (none
// is ever pending, no browser is opened), the folder chooser is cancelled.
std::vector<Row> rows() {
  const json null;
  return {
      {"desktop_sign_in", json::object(), rejected("The host answered 404 Not Found to the sign-in.")},
      {"desktop_sign_in_cancel", json::object(), resolved(null)},
      {"desktop_sign_in_reopen", json::object(), rejected("There is no sign-in in progress.")},
      {"launcher_state", json::object(),
       resolved_with({{"reraHost", host->url("")}, {"online", true}, {"version", nullptr}})},
      {"local_ai_cancel",
       {{"id", "x"}},
       rejected(bad("local_ai_cancel", "id", "invalid type: string \"x\", expected u64"))},
      {"local_ai_read",
       {{"id", -1}},
       rejected(bad("local_ai_read", "id", "invalid value: integer `-1`, expected u64"))},
      {"local_ai_start",
       {{"req", 1}},
       rejected(bad("local_ai_start", "req", "invalid type: integer `1`, expected struct Request"))},
      {"local_create",
       {{"name", 7}},
       rejected(bad("local_create", "name", "invalid type: integer `7`, expected a string"))},
      {"local_forget",
       {{"path", nullptr}},
       rejected(bad("local_forget", "path", "invalid type: null, expected a string"))},
      {"local_list", json::object(), resolved(json::array())},
      {"local_logs", {{"path", "/x"}}, rejected(missing("local_logs", "since"))},
      {"local_open", json::object(), resolved(null)},
      {"local_present",
       {{"path", "/x"}, {"view", 1}},
       rejected(bad("local_present", "view", "invalid type: integer `1`, expected a string"))},
      {"local_reveal",
       {{"path", true}},
       rejected(bad("local_reveal", "path", "invalid type: boolean `true`, expected a string"))},
      {"local_stop", json::object(), rejected(missing("local_stop", "path"))},
      {"offline_begin",
       {{"manifest", "x"}},
       rejected(bad("offline_begin", "manifest", "invalid type: string \"x\", expected struct Manifest"))},
      {"offline_commit",
       {{"rera", "d"}, {"version", 4294967296}},
       rejected(bad("offline_commit", "version", "invalid value: integer `4294967296`, expected u32"))},
      {"offline_list", json::object(), resolved(json::array())},
      {"offline_present", {{"rera", "d"}}, rejected(missing("offline_present", "view"))},
      // A JSON body where the file's bytes belong.
      {"offline_put", {{"bytes", "x"}}, rejected("Send the file as raw bytes.")},
      {"offline_remove",
       {{"rera", 1.5}},
       rejected(bad("offline_remove", "rera", "invalid type: floating point `1.5`, expected a string"))},
      {"runtime_install_bun", json::object(), bun_install_answer()},
      {"runtime_status", json::object(), resolved_with({{"kind", nullptr}, {"canInstall", nullptr}})},
      {"settings_get", json::object(), resolved_with({{"platform", "linux"}, {"version", nullptr}})},
      {"settings_set",
       {{"patch", json::array()}},
       rejected(bad("settings_set", "patch", "invalid length 0, expected struct Patch with 4 elements"))},
      {"update_apply", json::object(), rejected(std::string(kNothingDownloaded))},
      {"update_check", json::object(), resolved_with({{"state", "upToDate"}})},
      {"update_status", json::object(), resolved_with({{"state", nullptr}})},
  };
}

// --- the callers ---------------------------------------------------------------

enum class Grant { All, Dashboard, None };

// The top document of the caller's window.
enum class Top { Launcher, Dashboard, Loopback, Deck };

struct Caller {
  std::string name;
  std::string window;
  Top top;
  std::string frame;  // the frame's id in the launcher page, or empty for the top document
  Grant grant;
};

std::ostream& operator<<(std::ostream& out, const Caller& c) { return out << c.name; }

bool granted_to(Grant grant, const std::string& command) {
  return grant == Grant::All || (grant == Grant::Dashboard && command != "launcher_state");
}

std::string deck_url() { return host->url("/@matrix/deck/"); }

std::string loopback_origin() { return "http://127.0.0.1:" + std::to_string(loopback->port()); }

std::string top_url(const Caller& c) {
  switch (c.top) {
    case Top::Launcher:
      return "app://localhost/matrix.html";
    case Top::Dashboard:
      return host->url("/app/matrix");
    case Top::Loopback:
      return loopback->url("/matrix.html");
    case Top::Deck:
      return c.window == "share" ? deck_url() + "?projector" : deck_url();
  }
  return "";
}

// The origin the caller's requests carry.
std::string caller_origin(const Caller& c) {
  if (c.frame == "sandboxed") return "null";
  if (c.frame == "cross" || c.top == Top::Loopback) return loopback_origin();
  return c.top == Top::Launcher ? "app://localhost" : host->url("");
}

std::shared_ptr<GtkWebWindow> gtk(const std::string& label) { return testing::gtk_window_of(*framework, label); }

void close_window(const std::string& label) {
  if (auto w = framework->window(label)) w->close();
  testing::pump_until([&] { return framework->window(label) == nullptr; }, 10);
}

// The deck window through the window service, the share window through the
// bridge's share-open, asked by the deck's own page.
std::shared_ptr<GtkWebWindow> open_presenting(const std::string& label) {
  if (!gtk("rera")) {
    open_in_rera_window(*app, *Url::parse(deck_url()));
    EXPECT_TRUE(testing::pump_until([] { return gtk("rera") != nullptr; }, 15));
    if (!gtk("rera")) return nullptr;
    EXPECT_TRUE(testing::wait_loaded(gtk("rera")->web_view(), deck_url()));
  }
  if (label == "share" && !gtk("share")) {
    auto opened = testing::run_js_json(
        gtk("rera")->web_view(), "return window.open(location.href + '?projector', 'rera-projector-1') !== null;");
    EXPECT_EQ(opened, true);
    EXPECT_TRUE(testing::pump_until([] { return gtk("share") != nullptr; }, 15));
    if (!gtk("share")) return nullptr;
    EXPECT_TRUE(testing::wait_loaded(gtk("share")->web_view(), deck_url() + "?projector"));
  }
  return gtk(label);
}

// The caller's window on its page; main-window callers see no deck open.
std::shared_ptr<GtkWebWindow> window_for(const Caller& c) {
  if (c.window != "main") return open_presenting(c.window);
  close_window("share");
  close_window("rera");
  auto main = gtk("main");
  const std::string url = top_url(c);
  const char* now = main ? webkit_web_view_get_uri(main->web_view()) : nullptr;
  if (main && now && url == now) return main;
  return testing::reopen_window(*framework, "main", url);
}

// Runs the calls in the caller's document and returns its answers.
json run_calls(const std::shared_ptr<GtkWebWindow>& w, const Caller& c, const json& calls) {
  std::string script = "const calls = " + calls.dump() + ";";
  if (c.frame.empty()) {
    script += "return await window.runMatrix(calls);";
  } else {
    script += "const id = " + json(c.frame).dump() + R"js(;
      for (let i = 0; i < 500 && !window.readyFrames.includes(id); ++i) await new Promise((ok) => setTimeout(ok, 20));
      if (!window.readyFrames.includes(id)) return 'frame not ready';
      const frame = document.getElementById(id).contentWindow;
      return await new Promise((resolve) => {
        window.addEventListener('message', (e) => { if (e.source === frame && e.data.answers) resolve(e.data.answers); });
        frame.postMessage({ matrix: calls }, '*');
      });
    )js";
  }
  return testing::run_js_json(w->web_view(), script);
}

class PermissionMatrix : public ::testing::TestWithParam<Caller> {};

TEST_P(PermissionMatrix, EachCommandIsAnsweredOrRefusedAsTheGrantsSay) {
  const Caller& caller = GetParam();
  auto w = window_for(caller);
  ASSERT_TRUE(w);
  const std::vector<Row> table = rows();
  ASSERT_EQ(table.size(), kCommandNames.size());
  json calls = json::array();
  for (const Row& row : table) calls.push_back({row.command, row.args});

  take_reached();
  const size_t picked_before = app->dialogs_.picked_copy().size();
  json answers = run_calls(w, caller, calls);
  ASSERT_TRUE(answers.is_array() && answers.size() == table.size()) << answers.dump();

  std::multiset<std::string> want_reached;
  for (size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    SCOPED_TRACE(row.command);
    if (granted_to(caller.grant, row.command)) {
      want_reached.insert(row.command);
      EXPECT_TRUE(row.granted(answers[i])) << answers[i].dump();
    } else {
      EXPECT_EQ(answers[i], (json{400, "Command " + row.command + " not allowed by ACL"}));
    }
  }

  // Exactly the granted calls reached the dispatcher, once each, from this
  // caller's window and origin.
  std::multiset<std::string> got_reached;
  for (const Reached& r : take_reached()) {
    got_reached.insert(r.command);
    EXPECT_EQ(r.window, caller.window) << r.command;
    EXPECT_EQ(r.origin, caller_origin(caller)) << r.command;
  }
  EXPECT_EQ(got_reached, want_reached);
  // local_open showed its folder chooser, which was cancelled.
  std::vector<std::string> picked = app->dialogs_.picked_copy();
  picked.erase(picked.begin(), picked.begin() + static_cast<long>(picked_before));
  EXPECT_EQ(picked, granted_to(caller.grant, "local_open") ? std::vector<std::string>{"Open a deck folder"}
                                                           : std::vector<std::string>{});
  EXPECT_TRUE(app->dialogs_.asked_copy().empty());
  EXPECT_TRUE(app->exits.empty());
  EXPECT_EQ(app->restarts, 0);
}

INSTANTIATE_TEST_SUITE_P(Callers, PermissionMatrix,
                         ::testing::Values(Caller{"launcher page", "main", Top::Launcher, "", Grant::All},
                                           Caller{"same-origin frame", "main", Top::Launcher, "same", Grant::All},
                                           Caller{"cross-origin frame", "main", Top::Launcher, "cross", Grant::None},
                                           Caller{"sandboxed frame", "main", Top::Launcher, "sandboxed", Grant::None},
                                           Caller{"dashboard", "main", Top::Dashboard, "", Grant::Dashboard},
                                           Caller{"loopback page", "main", Top::Loopback, "", Grant::None},
                                           // A deck of the deck host: the dashboard's own origin.
                                           Caller{"deck window", "rera", Top::Deck, "", Grant::None},
                                           Caller{"share window", "share", Top::Deck, "", Grant::None}),
                         [](const ::testing::TestParamInfo<Caller>& info) {
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(), [](char ch) { return !isalnum(ch); }, '_');
                           return name;
                         });

// --- the launcher in a frame ---------------------------------------------------

// The launcher page, in a frame of a page in the main window (with the main
// window's own navigation rules): it must load only where the launcher origin
// frames it. Framed by another origin it would hold all 28 grants, and its
// buttons could be overlaid by the framing page.
TEST(FramedLauncher, LoadsOnlyInAFrameOfTheLauncherOrigin) {
  const std::string launcher = "app://localhost/index.html";
  struct Case {
    std::string name;
    std::string top;
    bool loads;
  } cases[] = {
      {"the dashboard frames it", host->url("/app/frames-launcher"), false},
      {"a frame of another loopback port in the dashboard frames it", host->url("/app/frames-other"), false},
      {"the launcher origin frames it", "app://localhost/frames-launcher.html", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    close_window("share");
    close_window("rera");
    close_window("main");
    // The answers of the framed launcher's own document, as the window's
    // rules decided them.
    auto decisions = std::make_shared<std::vector<bool>>();
    WindowSpec spec = main_window_spec(*app);
    spec.url = c.top;
    auto rules = spec.on_navigation;
    spec.on_navigation = [rules, decisions, launcher](const NavigationRequest& r) {
      bool allowed = rules(r);
      if (r.url == launcher && r.main_frame == false) decisions->push_back(allowed);
      return allowed;
    };
    take_reached();
    app_requests.clear();
    auto made = framework->create_window(spec);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Window>>(made));

    if (c.loads) {
      // The launcher's script runs and asks for the host's state.
      ASSERT_TRUE(testing::pump_until(
          [] {
            std::lock_guard lock(reached_mutex);
            return std::any_of(reached.begin(), reached.end(),
                               [](const Reached& r) { return r.command == "launcher_state"; });
          },
          30));
      EXPECT_EQ(*decisions, std::vector<bool>{true});
      for (const Reached& r : take_reached()) EXPECT_EQ(r.origin, "app://localhost") << r.command;
    } else {
      // Its answer is refused: the document never replaces the frame's empty
      // one, so its script is never fetched and it calls nothing.
      ASSERT_TRUE(testing::pump_until([&] { return !decisions->empty(); }, 30));
      EXPECT_EQ(*decisions, std::vector<bool>{false});
      // The window's page has loaded once every frame in it has: a launcher
      // document let in would have fetched its script by then.
      EXPECT_TRUE(testing::wait_loaded(gtk("main")->web_view(), c.top, 30));
      EXPECT_EQ(std::count(app_requests.begin(), app_requests.end(), launcher), 1);
      EXPECT_EQ(std::count(app_requests.begin(), app_requests.end(), "app://localhost/launcher.js"), 0);
      for (const Reached& r : take_reached()) ADD_FAILURE() << r.command << " reached from " << r.origin;
    }
  }
  close_window("main");
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  vr::testing::install_stub_opener();
  framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.permission_matrix",
                                                std::string(VR_TEST_TLS) + "/server.pem");
  if (!framework) return 1;
  app = new CancellingDialogsApp(*framework);

  // The deck host: the dashboard, a deck, a healthy host with no update and
  // no sign-in (its start answers 404, so no sign-in is ever pending).
  host = new vr::testing::FakeDeckHost(VR_TEST_TLS, VR_TEST_PORT);
  if (!host->listening()) return 2;
  loopback = new vr::testing::PageServer();
  host->page("/app/matrix", page("dashboard"));
  host->page("/@matrix/deck/", page("deck"));
  loopback->page("/matrix.html", page("loopback"));
  loopback->page("/frame.html", page("frame"));
  const std::string framed_launcher = "<iframe src='app://localhost/index.html'></iframe>";
  host->page("/app/frames-launcher", page("dashboard", framed_launcher));
  // An http frame in the dashboard would be mixed content: the other port
  // speaks https too.
  other_host = new vr::testing::FakeDeckHost(VR_TEST_TLS, 0);
  if (!other_host->listening()) return 2;
  host->page("/app/frames-other",
             page("dashboard", "<iframe src='" + other_host->url("/frames-launcher.html") + "'></iframe>"));
  other_host->page("/frames-launcher.html", page("other", framed_launcher));
  const std::string update_path = "/api/desktop/update/linux/" + std::string(build_arch()) + "/" + version_string();
  host->route("GET", update_path, [](const vr::testing::HostRequest&) { return vr::testing::HostAnswer{204, ""}; });

  // The application as it starts: its hooks, settings, schemes and the
  // dispatcher with every command.
  wire_application();
  load_settings(*app);
  static const AppContext context = app_context(builtin_launcher_assets());
  static const CommandHandler dispatch = make_dispatcher(*app, context);
  static const CommandChannel channel(context.permissions, [](CommandCall& call) {
    {
      std::lock_guard lock(reached_mutex);
      auto origin = call.headers.find("origin");
      reached.push_back({call.window_label, origin == call.headers.end() ? "(none)" : origin->second, call.name});
    }
    return dispatch(call);
  });
  static const std::string launcher = launcher_page();
  static const std::string frame = page("frame");
  static const std::string frames_launcher = page("launcher", framed_launcher);
  framework->register_scheme("app", [](SchemeRequest req, std::shared_ptr<SchemeResponder> out) {
    app_requests.push_back(req.uri);
    if (req.uri == "app://localhost/matrix.html") {
      out->respond(SchemeResponse{200, "text/html", {}, launcher});
    } else if (req.uri == "app://localhost/frame.html") {
      out->respond(SchemeResponse{200, "text/html", {}, frame});
    } else if (req.uri == "app://localhost/frames-launcher.html") {
      out->respond(SchemeResponse{200, "text/html", {}, frames_launcher});
    } else {
      out->respond(serve_launcher_asset(*context.assets, req));
    }
    return std::optional<BodyRead>();
  });
  framework->register_scheme("ipc", [](SchemeRequest req, std::shared_ptr<SchemeResponder> out) {
    return channel.handle(std::move(req), std::move(out));
  });
  framework->register_scheme("vdshell", bridge_scheme_handler(*app));
  return RUN_ALL_TESTS();
}
