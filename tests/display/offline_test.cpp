// Offline copies from end to end: the application assembled and started as
// the executable does it, its launcher page (app://localhost) saves a deck
// through the commands, lists it, presents it in the deck window from the
// loopback server with no deck host reachable, and removes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/run.h"
#include "app/setup.h"
#include "app/windows/window_services.h"
#include "app/wiring.h"
#include "bridge/scheme.h"
#include "commands/dispatcher.h"
#include "offline/server.h"
#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/test_framework.h"
#include "support/webview.h"
#include "util/digest.h"

namespace vr {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Set by the test case, not by main; the helpers below need it set before they are called.
GtkFramework* framework = nullptr;

// Runs the body in the labelled window and gives its result as parsed JSON. A missing window gives
// a text saying so, and output that isn't JSON comes back as it is, so a failed comparison prints
// what went wrong instead of throwing.
nlohmann::json js(const std::string& label, const std::string& body) {
  auto w = testing::gtk_window_of(*framework, label);
  if (!w) return "(no " + label + " window)";
  std::string out = testing::run_js(w->web_view(), body);
  auto value = json::parse(out, nullptr, false);
  if (value.is_discarded()) return out;
  return value;
}

// Runs the body again and again until it gives the wanted value, so the body must only read the
// page. A window not yet there, or a page not yet ready, simply doesn't match and is tried again
// until the time is up.
bool page_reaches(const std::string& label, const std::string& body, const json& want, double seconds = 20) {
  return testing::pump_until([&] { return js(label, body) == want; }, seconds);
}

struct File {
  std::string path, text, type;
};

// Each file leaves its own trace in the presented page: the heading from the HTML, the background
// colour from the stylesheet, the deckRan flag from the script.
const std::vector<File> kDeck = {
    {"index.html",
     "<!doctype html><html><head><title>Offline talk</title><link rel=stylesheet href=\"style.css\">"
     "<script src=\"app.js\"></script></head><body><h1>Deck</h1></body></html>",
     "text/html"},
    {"style.css", "body { background: rgb(122, 31, 162); }", "text/css"},
    {"app.js", "window.deckRan = true;", "text/javascript"},
};
constexpr const char* kId = "dabcdefghij23";

// The test itself, run on the main loop once the application has started.
void save_list_present_remove(App& app) {
  // The launcher, with no deck host to hand over to, shows its offline view
  // and its empty list of saved copies.
  ASSERT_TRUE(page_reaches("main", "return location.href;", "app://localhost/index.html"));
  ASSERT_TRUE(page_reaches("main", "return document.getElementById('offline-empty').hidden;", false));

  // The manifest's entries carry size and digest but no text; the sources give the page the text
  // to send. The texts are plain ASCII, so the size counted here equals the number of bytes
  // TextEncoder makes of them.
  json files = json::array(), sources = json::array();
  for (const auto& f : kDeck) {
    files.push_back({{"path", f.path}, {"size", f.text.size()}, {"sha256", sha256_hex(f.text)}, {"type", f.type}});
    sources.push_back({{"path", f.path}, {"text", f.text}, {"sha256", sha256_hex(f.text)}});
  }
  json manifest = {{"id", kId},      {"handle", "ana"}, {"slug", "talk"},       {"title", "Offline talk"},
                   {"version", 2},   {"publishedAt", 1}, {"files", files}};
  // The listener is added before anything is saved, so the commit's event can't be missed. The
  // first put sends the text of index.html under the digest of style.css, files[1], and must be
  // refused; the same file is then put properly without a new begin, which shows that a refused
  // put doesn't spoil the save under way.
  auto saved = js("main", "const manifest = " + manifest.dump() + "; const files = " + sources.dump() + R"js(;
    const shell = window.__reraShell;
    window.__events = [];
    shell.on('offline', (list) => window.__events.push(list));
    const r = { origin: location.origin };
    const enc = new TextEncoder();
    r.begin = await shell.offline.begin(manifest);
    try { await shell.offline.put(manifest.id, 2, 'index.html', files[1].sha256, enc.encode(files[0].text)); }
    catch (e) { r.mismatch = e.message; }
    for (const f of files) r['put ' + f.path] = await shell.offline.put(manifest.id, 2, f.path, f.sha256, enc.encode(f.text));
    r.commit = await shell.offline.commit(manifest.id, 2);
    r.list = await shell.offline.list();
    return r;
  )js");
  // A script that failed comes back as text, not as an object; stopping here prints that text
  // before its fields are read.
  ASSERT_TRUE(saved.is_object()) << saved;
  EXPECT_EQ(saved["origin"], "app://localhost");
  EXPECT_EQ(saved["begin"], json::array());
  EXPECT_EQ(saved["mismatch"], "index.html doesn't match the manifest.");
  for (const auto& f : kDeck) EXPECT_EQ(saved["put " + f.path], nullptr);
  ASSERT_TRUE(saved["commit"].is_object()) << saved;
  EXPECT_EQ(saved["commit"]["files"], 3);
  EXPECT_EQ(saved["list"], json::array({saved["commit"]}));
  const std::string data = app_data_dir(app);
  EXPECT_TRUE(fs::is_regular_file(data + "/offline/" + kId + "/meta.json"));
  EXPECT_TRUE(fs::is_regular_file(data + "/offline/" + kId + "/v2/files/app.js"));

  // The "offline" event reached the page, and the launcher redrew its list.
  EXPECT_TRUE(page_reaches("main", "return window.__events.length;", 1));
  EXPECT_EQ(js("main", "return window.__events[0];"), saved["list"]);
  // Waiting for the title also makes sure the list is drawn before the next script looks for its
  // button.
  ASSERT_TRUE(page_reaches("main",
                           "return [...document.querySelectorAll('#offline-list .title')].map((e) => e.textContent);",
                           json::array({"Offline talk"})));

  // Its Present button opens the copy in the deck window, from loopback.
  js("main", R"js(
    const button = [...document.querySelectorAll('#offline-list button')].find((b) => b.textContent === 'Present');
    button.click();
    return 1;
  )js");
  ASSERT_TRUE(testing::pump_until([] { return framework->window("rera") != nullptr; }, 20));
  // The port is known only once the server runs, so it is checked before the address is built from
  // it. The rest of the path comes from the manifest's handle and slug: /@ana/talk/.
  ASSERT_TRUE(offline_server_port());
  const std::string address = "http://127.0.0.1:" + std::to_string(*offline_server_port()) + "/@ana/talk/";
  auto rera = testing::gtk_window_of(*framework, "rera");
  ASSERT_TRUE(testing::wait_loaded(rera->web_view(), address));
  // The fetch has no host, so it goes to the loopback server that served the page, and it takes
  // the room from the page's own settings, which must be the deck's id.
  auto deck = js("rera", R"js(
    return {
      href: location.href,
      offline: window.__VESSA_RERA_OFFLINE__,
      page: window.__VESSA_RERA__,
      ran: window.deckRan === true,
      background: getComputedStyle(document.body).backgroundColor,
      heading: document.querySelector('h1').textContent,
      presenter: await (await fetch('/__offline/api/decks/' + window.__VESSA_RERA__.room + '/presenter')).json(),
      shell: typeof window.__reraShell,
    };
  )js");
  EXPECT_EQ(deck["href"], address);
  EXPECT_EQ(deck["offline"], true);
  EXPECT_EQ(deck["page"], json({{"api", "/__offline/api"}, {"badge", false}, {"room", kId}}));
  EXPECT_EQ(deck["ran"], true);
  EXPECT_EQ(deck["background"], "rgb(122, 31, 162)");
  EXPECT_EQ(deck["heading"], "Deck");
  EXPECT_EQ(deck["presenter"], json({{"required", false}, {"ok", true}}));
  EXPECT_EQ(deck["shell"], "object");

  // Removed: gone from disk, from the list, from the launcher and the server.
  rera->close();
  // The window goes away while the main loop runs, so the loop is pumped before the copy it was
  // showing is removed.
  testing::pump_until([] { return framework->window("rera") == nullptr; }, 10);
  auto removed = js("main", "const shell = window.__reraShell; return [await shell.offline.remove('" +
                                std::string(kId) + "'), await shell.offline.list()];");
  EXPECT_EQ(removed, json::array({nullptr, json::array()}));
  EXPECT_FALSE(fs::exists(data + "/offline/" + kId));
  EXPECT_TRUE(page_reaches("main", "return window.__events.length;", 2));
  EXPECT_TRUE(page_reaches("main", "return document.getElementById('offline-empty').hidden;", false));
  // The refusal is caught in the page and returned as text, so that its exact message can be
  // compared.
  auto gone = js("main", "try { return await window.__reraShell.offline.present('" + std::string(kId) +
                             "'); } catch (e) { return 'ERR ' + e.message; }");
  EXPECT_EQ(gone, "ERR That deck isn't saved on this computer.");
}

// The case runs inside the application's own main loop: run blocks, setup posts the checks to that
// loop, and the exit they end with makes run return.
TEST(OfflineEndToEnd, ALauncherSavesListsPresentsAndRemovesACopy) {
  char arg0[] = "vessa-rera-test";
  char* argv[] = {arg0, nullptr};
  framework = new GtkFramework(1, argv);
  // Given before run, so that it is in place when the application starts.
  framework->trust_certificate(std::string(VR_TEST_TLS) + "/server.pem", "127.0.0.1");
  wire_application();
  RunHandlers handlers;
  handlers.bridge = bridge_scheme_handler(framework->app());
  handlers.make_dispatcher = [](const AppContext& context) { return make_dispatcher(framework->app(), context); };
  handlers.setup = [](App& app, const AppContext& context, const std::vector<std::string>& args) {
    SetupOptions options;
    // With no library named for the tray and the scheme registration off, the case depends on
    // neither of them.
    options.tray_libraries.clear();
    options.register_scheme = false;
    auto failure = setup_app(app, context, args, options);
    // After a failed setup nothing is posted, and the failure is passed on to run.
    if (!failure) {
      App* handle = &app;
      // Posted, not called here, because the checks pump the main loop and wait for the launcher's
      // page, which must not happen while setup is still on the stack.
      app.main_thread().post([handle] {
        save_list_present_remove(*handle);
        // A failed ASSERT returns only from the function above, so this exit is reached even then
        // and run doesn't wait for ever; the failure is still counted by the test framework.
        handle->exit(0);
      });
    }
    return failure;
  };
  EXPECT_EQ(run(*framework, std::move(handlers)), 0);
}

}  // namespace
}  // namespace vr

// Starts no framework itself, since the case makes its own and runs the whole application in it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
