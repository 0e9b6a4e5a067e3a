// The settings commands and launcher_state through the real command channel,
// called by a page of the launcher origin in a real web view.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/run.h"
#include "app/settings/settings.h"
#include "app/settings/shortcuts.h"
#include "app/state.h"
#include "app/windows/window_services.h"
#include "commands/dispatcher.h"
#include "config/context.h"
#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/fake_deck_host.h"
#include "support/test_framework.h"
#include "support/webview.h"

namespace vr {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// main sets both pointers before RUN_ALL_TESTS and returns early if start-up fails, so the tests
// use them without a null check.
GtkFramework* framework = nullptr;
testing::FakeDeckHost* host = nullptr;

// What reached the dispatcher, with the responders of those calls.
std::mutex seen_mutex;
// Filled by the channel callback in main and kept from one test to the next, so a name found here
// may come from an earlier test. Holding the shared_ptr lets a test query a responder after its
// window has closed.
std::vector<std::pair<std::string, std::shared_ptr<CommandResponder>>> seen;

// Copies the names under the lock, so callers can search the result without holding seen_mutex.
std::vector<std::string> dispatched() {
  std::lock_guard lock(seen_mutex);
  std::vector<std::string> names;
  for (auto& [name, responder] : seen) names.push_back(name);
  return names;
}

const char* kBlank = "<!doctype html><html><head><title>t</title></head><body>t</body></html>";

std::shared_ptr<GtkWebWindow> open_main() {
  return testing::reopen_window(*framework, "main", "app://localhost/test.html");
}

json js(const std::shared_ptr<GtkWebWindow>& w, const std::string& body) {
  return testing::run_js_json(w->web_view(), body);
}

std::string settings_path() { return app_data_dir(*framework) + "/settings.json"; }

// A file that cannot be opened gives nullopt, which stays distinct from an empty file. Binary mode
// keeps the bytes exact for the before and after comparison.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds the exact text, so the comparisons also cover key order. `ports` is pasted in as raw
// JSON, while the version goes through dump() to be quoted and escaped.
std::string view_text(bool enabled, const std::string& next, const std::string& blackout, const std::string& ports) {
  return "{\"shortcutsEnabled\":" + std::string(enabled ? "true" : "false") + ",\"shortcuts\":{\"next\":\"" + next +
         "\",\"prev\":\"Ctrl+Alt+Left\",\"blackout\":\"" + blackout +
         "\"},\"launchAtLogin\":false,\"localAiPorts\":" + ports + ",\"version\":" + json(version_string()).dump() +
         ",\"platform\":\"linux\"}";
}

TEST(SettingsCommands, GetAndSetFromTheLauncherPage) {
  auto main = open_main();
  // The page sees the view's keys in their order (JSON.stringify keeps it).
  auto r = js(main, R"js(
    const ipc = window.__reraIpc;
    const r = { origin: location.origin };
    r.get = JSON.stringify(await ipc.invoke('settings_get', {}));
    r.set = JSON.stringify(await ipc.invoke('settings_set', { patch: {
      shortcutsEnabled: true, shortcuts: { blackout: 'Ctrl+Alt+K' },
      localAiPorts: [0, 8080, 3000, 3000, 11434, 5000], somethingElse: 1 } }));
    // The array forms: Patch as four members, Shortcuts as up to three texts.
    r.setArray = JSON.stringify(await ipc.invoke('settings_set', { patch: [null, ['Ctrl+Alt+N'], null, null] }));
    return r;
  )js");
  EXPECT_EQ(r["origin"], "app://localhost");
  // Expects the defaults, so it holds only while nothing has changed the settings since main
  // loaded them.
  EXPECT_EQ(r["get"], view_text(false, "Ctrl+Alt+Right", "Ctrl+Alt+B", "[11434,1234,8080]"));
  // Of the ports sent, 0 is dropped, 8080 and 11434 are already in the list and the second 3000 is
  // a repeat, which leaves 3000 and 5000 to append. The unknown key somethingElse is ignored.
  EXPECT_EQ(r["set"], view_text(true, "Ctrl+Alt+Right", "Ctrl+Alt+K", "[11434,1234,8080,3000,5000]"));
  // The nulls leave the enabled flag and the ports alone. The shortcuts are replaced as a group:
  // with only the first text given, blackout returns to Ctrl+Alt+B instead of keeping the
  // Ctrl+Alt+K set just before.
  EXPECT_EQ(r["setArray"], view_text(true, "Ctrl+Alt+N", "Ctrl+Alt+B", "[11434,1234,8080,3000,5000]"));

  auto saved = read_text(settings_path());
  ASSERT_TRUE(saved) << settings_path();
  // The file holds only the added ports, 3000 and 5000, and not the three that head the list in
  // the view. Parsing into ordered_json ignores whitespace but still checks key order.
  EXPECT_EQ(ordered_json::parse(*saved).dump(),
            "{\"shortcutsEnabled\":true,\"shortcuts\":{\"next\":\"Ctrl+Alt+N\",\"prev\":\"Ctrl+Alt+Left\","
            "\"blackout\":\"Ctrl+Alt+B\"},\"recent\":[],\"localAiPorts\":[3000,5000]}");

  // Refusals reach the page unchanged, and the file stays as it was.
  auto refused = js(main, R"js(
    const ipc = window.__reraIpc;
    const r = {};
    try { await ipc.invoke('settings_set', { patch: { shortcuts: { next: 'Ctrl+C' }, shortcutsEnabled: false } }); }
    catch (e) { r.copy = e; }
    try { await ipc.invoke('settings_set', { patch: { shortcuts: { next: 'Ctrl+Alt+Right', prev: 'Alt+Tab' } } }); }
    catch (e) { r.system = e; }
    try { await ipc.invoke('settings_set', { patch: { localAiPorts: [70000] } }); } catch (e) { r.port = e; }
    try { await ipc.invoke('settings_set', {}); } catch (e) { r.missing = e; }
    try { await ipc.invoke('settings_set', new Uint8Array([1, 2])); } catch (e) { r.bytes = e; }
    return r;
  )js");
  EXPECT_EQ(refused["copy"],
            "next: \u201CCtrl+C\u201D \u2014 that key belongs to every app (copy, paste, quit, switch\u2026)");
  EXPECT_EQ(refused["system"], "previous: \u201CAlt+Tab\u201D \u2014 that key belongs to the system");
  // 70000 is above 65535, the largest u16, so the whole call is refused; the 0 sent earlier fits
  // the type and was merely filtered out.
  EXPECT_EQ(refused["port"],
            "invalid args `patch` for command `settings_set`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(refused["missing"],
            "invalid args `patch` for command `settings_set`: command settings_set missing required key patch");
  EXPECT_EQ(refused["bytes"],
            "invalid args `patch` for command `settings_set`: command settings_set expected a value for key patch but "
            "the IPC call used a bytes payload");
  // The first refused patch also carried a valid shortcutsEnabled: false, so an unchanged file
  // shows that no part of a refused patch is saved.
  EXPECT_EQ(read_text(settings_path()), saved);
}

TEST(SettingsCommands, ASettingsCallAnswersWhileLauncherStateWaitsForTheHost) {
  host->set_health(200, std::chrono::milliseconds(3000));
  auto main = open_main();
  // The script returns without awaiting the call and parks the promise on window, where the second
  // script can pick it up.
  EXPECT_EQ(js(main, R"js(
    window.__t0 = performance.now();
    window.__order = [];
    window.__state = window.__reraIpc.invoke('launcher_state', {}).then((v) => {
      window.__order.push('launcher_state');
      return [v, performance.now() - window.__t0];
    });
    return 1;
  )js"),
            1);
  // launcher_state has reached the dispatcher before settings_get is sent.
  ASSERT_TRUE(testing::pump_until(
      [] {
        auto names = dispatched();
        return std::find(names.begin(), names.end(), "launcher_state") != names.end();
      },
      10));
  auto r = js(main, R"js(
    await window.__reraIpc.invoke('settings_get', {});
    window.__order.push('settings_get');
    const [state, ms] = await window.__state;
    return { order: window.__order, state: JSON.stringify(state), ms };
  )js");
  // settings_get was sent second yet finishes first; if launcher_state held up other calls while
  // waiting, the order would be reversed.
  EXPECT_EQ(r["order"], json({"settings_get", "launcher_state"}));
  EXPECT_EQ(r["state"], "{\"reraHost\":\"https://127.0.0.1:" + std::to_string(VR_TEST_PORT) +
                            "\",\"online\":true,\"version\":" + json(version_string()).dump() + "}");
  // The host delays its reply by 3000 ms, so 2500 leaves slack for timing yet still proves that
  // the answer waited for the host.
  EXPECT_GE(r["ms"].get<double>(), 2500.0);
  // The host is shared by all tests, so the slow setting is replaced before the next one.
  host->set_health(200);
}

TEST(SettingsCommands, ATaskWhoseWindowWentAwayStillEndsCleanly) {
  host->set_health(200, std::chrono::milliseconds(2000));
  auto main = open_main();
  // Earlier tests may have left launcher_state in the list, so a new call is recognised by the
  // count growing, not by its name.
  size_t before = dispatched().size();
  EXPECT_EQ(js(main, "window.__reraIpc.invoke('launcher_state', {}); return 1;"), 1);
  ASSERT_TRUE(testing::pump_until([&] { return dispatched().size() > before; }, 10));
  std::shared_ptr<CommandResponder> responder;
  {
    std::lock_guard lock(seen_mutex);
    responder = seen.back().second;
  }
  // If the answer were already in, closing the window would no longer test a task still at work;
  // the two-second delay leaves room for this.
  EXPECT_FALSE(responder->answered());
  main->close();
  // Drops the test's own reference too, so that it does not keep the window object alive.
  main.reset();
  ASSERT_TRUE(testing::pump_until([] { return framework->window("main") == nullptr; }, 10));

  // The task answers the page that is gone, and the application goes on.
  EXPECT_TRUE(testing::pump_until([&] { return responder->answered(); }, 10));
  // Keeps the main loop running a little longer, so that late work aimed at the closed page would
  // happen within this test.
  testing::pump_for(0.5);
  host->set_health(200);
  auto again = open_main();
  auto r = js(again, "return JSON.stringify(await window.__reraIpc.invoke('launcher_state', {}));");
  EXPECT_EQ(r, "{\"reraHost\":\"https://127.0.0.1:" + std::to_string(VR_TEST_PORT) +
                   "\",\"online\":true,\"version\":" + json(version_string()).dump() + "}");
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.settings_commands");
  if (!framework) return 1;
  host = new vr::testing::FakeDeckHost(VR_TEST_TLS, VR_TEST_PORT);
  if (!host->listening()) return 2;

  // The settings as start-up leaves them: read from the (empty) data folder,
  // with the shortcut texts checked as the application checks them.
  shortcut_validator() = [](const std::string& text) { return validate_shortcut(text); };
  // Runs after the validator is assigned, since the stored shortcut texts are to be checked during
  // loading.
  load_settings(*framework);

  // These three are static because the scheme handler uses the channel without capturing it, and
  // each is built from the ones before it.
  static const AppContext context = app_context(builtin_launcher_assets());
  static const CommandHandler dispatch = make_dispatcher(*framework, context);
  // Records the call before dispatching it, so a test can see a call that is still unanswered. The
  // inner block releases the mutex before dispatch runs.
  static const CommandChannel channel(context.permissions, [](CommandCall& call) {
    {
      std::lock_guard lock(seen_mutex);
      seen.emplace_back(call.name, call.responder);
    }
    return dispatch(call);
  });
  // Every app: request gets the same blank page whatever its path, which gives the tests the
  // launcher origin without the launcher's own page.
  framework->register_scheme("app", [](SchemeRequest, std::shared_ptr<SchemeResponder> out) {
    out->respond(SchemeResponse{200, "text/html", {}, kBlank});
    return std::optional<BodyRead>();
  });
  framework->register_scheme("ipc", [](SchemeRequest req, std::shared_ptr<SchemeResponder> out) {
    return channel.handle(std::move(req), std::move(out));
  });
  return RUN_ALL_TESTS();
}
