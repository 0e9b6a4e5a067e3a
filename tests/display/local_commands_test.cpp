// runtime_status, local_logs and local_stop through the real command channel
// and dispatcher, called by a page of the launcher origin in a real web view.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "config/context.h"
#include "local/runtime_detect.h"
#include "local/runtimes.h"
#include "local/saved_folders.h"
#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/temp_dir.h"
#include "support/test_framework.h"
#include "support/webview.h"

namespace vr {
namespace {

using nlohmann::json;

// Set once in main; the tests share it, along with the folders and the saved list that belong to
// it.
GtkFramework* framework = nullptr;

// The launcher origin's page, with a stand-in for the shell shim's event
// entry that keeps what the application emits.
const char* kPage =
    "<!doctype html><html><head><title>t</title><script>"
    "window.__events = [];"
    "window.__reraShell = { _emit(name, payload) { window.__events.push([name, payload]); } };"
    "</script></head><body>t</body></html>";

// No shim script is passed, so the __reraShell that kPage defines stays in place and records the
// events.
std::shared_ptr<GtkWebWindow> open_main() {
  return testing::reopen_window(*framework, "main", "app://localhost/test.html");
}

json js(const std::shared_ptr<GtkWebWindow>& w, const std::string& body) {
  return testing::run_js_json(w->web_view(), body);
}

// Runs the test with PATH set to `path`, then puts ours back.
class WithPath {
 public:
  // The old value is copied into a string because the pointer from getenv may no longer hold after
  // setenv.
  explicit WithPath(const std::string& path) : saved_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  // Runs at the end of each block in the test, so one case's PATH doesn't leak into the next.
  ~WithPath() { setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// The expected reply as exact text, so key order and spacing count as well. The path goes through
// json().dump() to be quoted and escaped.
std::string status_text(const std::string& path, bool managed) {
  return "{\"kind\":\"bun\",\"path\":" + json(path).dump() + ",\"managed\":" + (managed ? "true" : "false") +
         ",\"bunVersion\":\"1.4.3\",\"canInstall\":true}";
}

TEST(LocalCommands, RuntimeStatusFromTheLauncherPage) {
  testing::TempDir dir("vr-runtime-status");
  const std::string bun = dir.file("bin/bun", "#!/bin/sh\n");
  // This folder belongs to the framework and not to the temporary directory, so the file placed in
  // it must be removed by hand at the end.
  const std::string managed = managed_bun_dir(*framework) + "/bun";
  std::filesystem::create_directories(managed_bun_dir(*framework));
  std::ofstream(managed) << "#!/bin/sh\n";

  auto main = open_main();
  {
    // A Bun on PATH comes before the managed one.
    WithPath path(dir / "bin");
    // Both files exist at this point, so the reply shows which is preferred and not merely which
    // one is there.
    EXPECT_EQ(js(main, "return JSON.stringify(await window.__reraIpc.invoke('runtime_status', {}));"),
              status_text(bun, false));
  }
  {
    // The managed folder put on PATH: that Bun, and managed.
    WithPath path(managed_bun_dir(*framework) + ":" + (dir / "bin"));
    // Both folders are on PATH and the first one wins. The Bun is reported as managed although it
    // was found through PATH.
    EXPECT_EQ(js(main, "return JSON.stringify(await window.__reraIpc.invoke('runtime_status', {}));"),
              status_text(managed, true));
  }
  // Otherwise a later test would find a managed Bun.
  std::filesystem::remove(managed);
}

TEST(LocalCommands, LogsAndStopFromTheLauncherPage) {
  // Logs are kept under the path as text; no folder is made here and nothing is started for it.
  const std::string key = "/decks/from-the-page";
  append_rera_log(key, "$ bun run dev");
  append_rera_log(key, "\x1b[32mready\x1b[0m in 200 ms");
  auto main = open_main();
  // The calls build on each other: stopping adds a line, which the read with since 2 then picks
  // up. The event does not come with the reply to local_stop, so the script waits for it for up to
  // 200 times 25 ms, or 5 s.
  auto r = js(main, R"js(
    const ipc = window.__reraIpc;
    const r = {};
    r.first = JSON.stringify(await ipc.invoke('local_logs', { path: '/decks/from-the-page', since: 1 }));
    r.none = JSON.stringify(await ipc.invoke('local_logs', { path: '/decks/unknown', since: 0 }));
    r.stop = JSON.stringify(await ipc.invoke('local_stop', { path: '/decks/from-the-page' }));
    r.after = JSON.stringify(await ipc.invoke('local_logs', { path: '/decks/from-the-page', since: 2 }));
    try { await ipc.invoke('local_logs', { path: '/decks/from-the-page' }); } catch (e) { r.missing = e; }
    for (let i = 0; i < 200 && window.__events.length === 0; ++i) await new Promise((ok) => setTimeout(ok, 25));
    r.events = JSON.stringify(window.__events);
    return r;
  )js");
  // Lines count from 0, so since 1 skips "$ bun run dev" and returns the second line, and next is
  // 2, the value to ask with the next time. The colour codes are gone from the text.
  EXPECT_EQ(r["first"], R"({"lines":["ready in 200 ms"],"next":2})");
  // An unknown path gives an empty log and not an error.
  EXPECT_EQ(r["none"], R"({"lines":[],"next":0})");
  EXPECT_EQ(r["stop"], "null");
  EXPECT_EQ(r["after"], R"({"lines":["■ Stopped."],"next":3})");
  // The page's promise is rejected with a plain string, not an Error object, so it is compared as
  // it is.
  EXPECT_EQ(r["missing"],
            "invalid args `since` for command `local_logs`: command local_logs missing required key since");
  // The whole list is compared, so a second event recorded by then would fail as well.
  EXPECT_EQ(r["events"], R"([["local",{"path":"/decks/from-the-page","phase":"stopped"}]])");
}

TEST(LocalCommands, FolderCommandsFromTheLauncherPage) {
  testing::TempDir dir("vr-folder-commands");
  const std::string deck = dir.dir("talk");
  dir.file("talk/package.json", R"({"name":"talk","scripts":{"dev":"x"}})");
  // The values come back below as path, name, trusted, addedAt and lastUsedAt.
  save_saved_folders(*framework, {{deck, "talk", true, 5, 7}});
  auto main = open_main();
  // The page asks to open a folder; the chooser shows, and is cancelled.
  std::string script = R"js(
    const ipc = window.__reraIpc;
    const r = {};
    const settle = (p) => p.then((v) => JSON.stringify(v), (e) => 'ERR ' + e);
    r.list = await settle(ipc.invoke('local_list', {}));
    r.present = await settle(ipc.invoke('local_present', { path: '/not/listed', view: 'rera' }));
    r.presentArgs = await settle(ipc.invoke('local_present', { path: '/not/listed' }));
    r.create = await settle(ipc.invoke('local_create', { name: 'Not OK' }));
    r.reveal = await settle(ipc.invoke('local_reveal', { path: '/not/listed' }));
    r.install = await settle(ipc.invoke('runtime_install_bun', {}));
    r.open = await settle(ipc.invoke('local_open', {}));
    r.forget = await settle(ipc.invoke('local_forget', { path: )js" + json(deck).dump() + R"js( }));
    r.after = await settle(ipc.invoke('local_list', {}));
    return r;
  )js";
  // The chooser comes up while the page waits: cancel it from the loop.
  bool cancelled = false;
  // local_open is not answered until the chooser closes, and the test itself is busy inside js()
  // by then. A timer on the main loop is what can still press Cancel.
  guint watch = g_timeout_add(
      20,
      [](gpointer flag) -> gboolean {
        // The list is newly allocated and must be freed, but the windows in it are not owned by
        // the caller.
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
            *static_cast<bool*>(flag) = g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Open a deck folder") == 0;
            // Cancelled whatever its title, so a wrong title shows up as a failed check on the
            // flag and doesn't leave the script waiting.
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
          }
        }
        g_list_free(all);
        // The timer keeps firing because the chooser appears only after several earlier commands
        // have been answered.
        return G_SOURCE_CONTINUE;
      },
      &cancelled);
  // Each call's result or error is turned into text, so one refusal doesn't end the script and the
  // later calls still run.
  auto r = js(main, script);
  // The callback writes to a local variable, so the timer must be gone before the test returns.
  g_source_remove(watch);
  // Nothing was started for the folder, so it is idle without a url or an error, and it is not
  // missing because it exists on disk.
  EXPECT_EQ(r["list"], "[{\"path\":" + json(deck).dump() +
                           R"(,"name":"talk","trusted":true,"addedAt":5,"lastUsedAt":7,"phase":"idle","url":null,)"
                           R"("error":null,"missing":false}])");
  EXPECT_EQ(r["present"], "ERR That folder isn't in your list. Open it with \u201cOpen folder\u2026\u201d first.");
  // The same unlisted path as before, but now the missing argument is what gets reported:
  // arguments are checked before the folder is looked up.
  EXPECT_EQ(r["presentArgs"],
            "ERR invalid args `view` for command `local_present`: command local_present missing required key view");
  // "Not OK" has capitals and a space.
  EXPECT_EQ(r["create"], "ERR Use lowercase letters, digits and dashes for the deck's folder name.");
  EXPECT_EQ(r["reveal"], "ERR That folder isn't in your list. Open it with \u201cOpen folder\u2026\u201d first.");
  EXPECT_EQ(r["install"], "ERR This build can't install Bun: it has no checksum to check the download against.");
  // Cancelling the chooser counts as an answer, null, and not as an error.
  EXPECT_EQ(r["open"], "null");
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(r["forget"], "null");
  // Empty after the one saved folder is forgotten, which also shows that the refused and cancelled
  // calls added nothing to the list.
  EXPECT_EQ(r["after"], "[]");
}

}  // namespace
}  // namespace vr

// A framework that can't start ends the program with 1, so the run counts as failed and not as
// passed without tests.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.local_commands");
  if (!framework) return 1;
  // Static so that the captureless lambdas below can reach them for as long as requests come in.
  static const AppContext context = app_context(builtin_launcher_assets());
  static const CommandHandler dispatch = make_dispatcher(*framework, context);
  static const CommandChannel channel(context.permissions, [](CommandCall& call) { return dispatch(call); });
  framework->register_scheme("app", [](SchemeRequest, std::shared_ptr<SchemeResponder> out) {
    out->respond(SchemeResponse{200, "text/html", {}, kPage});
    return std::optional<BodyRead>();
  });
  framework->register_scheme("ipc", [](SchemeRequest req, std::shared_ptr<SchemeResponder> out) {
    return channel.handle(std::move(req), std::move(out));
  });
  return RUN_ALL_TESTS();
}
