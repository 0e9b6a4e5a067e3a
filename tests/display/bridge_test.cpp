// The shell shim, page events and the bridge in real web views: the shim in
// top-level documents only, events for the main window, the command
// wrappers refused outside it, the share window opened through window.open,
// broadcast channels across sandboxed decks, and links for the browser.
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/hooks.h"
#include "app/windows/rera_url.h"
#include "app/windows/window_services.h"
#include "app/windows/windows.h"
#include "bridge/commands.h"
#include "bridge/events.h"
#include "bridge/scheme.h"
#include "bridge/shim.h"
#include "commands/channel.h"
#include "config/context.h"
#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/fake_deck_host.h"
#include "support/soup_server.h"
#include "support/stub_opener.h"
#include "support/test_framework.h"
#include "support/webview.h"

namespace vr {
namespace {


// What the stand-in for the application's commands was asked.
std::vector<std::string> ai_calls;
int ai_reads = 0;

// These three are set by main before the tests run and live for the whole process. The tests share
// them, so each one starts with close_all() to drop the windows of the test before it.
GtkFramework* framework = nullptr;
testing::FakeDeckHost* host = nullptr;
testing::PageServer* decks = nullptr;
// Path of the log in which the stub opener records each address given to the browser, one per
// line.
std::string opener_log;

// Null when no window has this label, which the tests use to wait for a window to appear or go.
std::shared_ptr<GtkWebWindow> gtk(const std::string& label) { return testing::gtk_window_of(*framework, label); }

// Runs `body` as an async function body and returns its value as JSON. A missing window or output
// that is not JSON comes back as a plain string, so a comparison fails showing that text instead
// of throwing.
nlohmann::json js(const std::string& label, const std::string& body) {
  auto w = gtk(label);
  if (!w) return "(no " + label + " window)";
  std::string out = testing::run_js(w->web_view(), body);
  auto value = nlohmann::json::parse(out, nullptr, false);
  if (value.is_discarded()) return out;
  return value;
}

// Polls a script in the page until it answers `want`.
bool page_reaches(const std::string& label, const std::string& body, const nlohmann::json& want, double seconds = 10) {
  // The script runs again on every turn, so it must be harmless to repeat. A missing window or a
  // script error only compares unequal and polling goes on, which lets this wait across a page
  // load.
  return testing::pump_until([&] { return js(label, body) == want; }, seconds);
}

std::string read_opener_log() { return testing::read_text(opener_log); }

// The share window first: closing the deck window closes it too, and a
// window asked to close twice while the first request is pending leaves
// GTK a stale idle callback.
void close_all() {
  if (auto share = framework->window("share")) share->close();
  // Waiting here keeps the loop below from meeting a share window whose close is still pending and
  // closing it a second time.
  testing::pump_until([] { return framework->window("share") == nullptr; }, 10);
  for (auto& w : framework->windows()) w->close();
  testing::pump_until([] { return framework->windows().empty(); }, 10);
}

// Expects that no main window exists, hence close_all() first. If creation fails, std::get throws
// and the test ends there. The cast holds because this framework makes GTK windows.
std::shared_ptr<GtkWebWindow> open_main(const std::string& url) {
  WindowSpec spec = main_window_spec(*framework);
  spec.url = url;
  auto made = framework->create_window(spec);
  auto w = std::static_pointer_cast<GtkWebWindow>(std::get<std::shared_ptr<Window>>(made));
  EXPECT_TRUE(testing::wait_loaded(w->web_view(), url));
  return w;
}

// The address must parse, as the result is dereferenced unchecked. Opening hands back no window,
// so it is looked up by label once it appears; the result is null if it does not come within 15
// seconds.
std::shared_ptr<GtkWebWindow> open_deck(const std::string& url) {
  open_in_rera_window(*framework, *Url::parse(url));
  EXPECT_TRUE(testing::pump_until([] { return gtk("rera") != nullptr; }, 15));
  auto w = gtk("rera");
  if (w) {
    EXPECT_TRUE(testing::wait_loaded(w->web_view(), url));
  }
  return w;
}

// The share window through the deck page's own window.open.
std::shared_ptr<GtkWebWindow> open_share_from_deck(const std::string& address) {
  // The page gets its handle, and shareOpen turns true, before the window itself is known to
  // exist, so the native window is waited for afterwards. The handle stays in window.handle so
  // that a later script can watch its `closed`. dump() turns the address into a quoted JavaScript
  // string.
  auto r = js("rera", "window.handle = window.open(" + nlohmann::json(address).dump() +
                          ", 'rera-projector-1'); return [window.handle !== null, window.handle.closed, "
                          "window.__reraShell.shareOpen];");
  EXPECT_EQ(r, (nlohmann::json{true, false, true}));
  EXPECT_TRUE(testing::pump_until([] { return gtk("share") != nullptr; }, 15));
  auto share = gtk("share");
  if (share) {
    EXPECT_TRUE(testing::wait_loaded(share->web_view(), address));
  }
  return share;
}

// Returns [status, parsed body], so a refusal is compared as a value just like a success: [403,
// {"error": ..., "ok": false}].
nlohmann::json bridge_get(const std::string& label, const std::string& path) {
  return js(label, "const path = " + nlohmann::json(path).dump() +
                       "; const answer = await fetch('vdshell://localhost/' + path);"
                       "return [answer.status, await answer.json()];");
}

// ---------------------------------------------------------------------------
TEST(ShellShim, InTheTopFrameOnlyAndNotReplaceable) {
  close_all();
  open_main(host->url("/app/frame"));
  // The frame is of the page's own origin, so its globals can be read from outside. Its load is
  // awaited first, or an initial empty document might be examined instead. The assignment and the
  // delete both try to displace the shim, and `kept` compares what is there afterwards with the
  // object saved before.
  auto r = js("main", R"js(
    const frame = document.querySelector('iframe');
    if (!frame.contentDocument || frame.contentDocument.readyState !== 'complete')
      await new Promise((resolve) => frame.addEventListener('load', resolve));
    const shell = window.__reraShell;
    window.__reraShell = 'replaced';
    delete window.__reraShell;
    return {
      top: typeof shell,
      kept: window.__reraShell === shell,
      frozen: Object.isFrozen(shell),
      meta: [shell.platform, shell.reraHost, shell.isShare, shell.shareOpen],
      frameShell: typeof frame.contentWindow.__reraShell,
      frameChannel: typeof frame.contentWindow.__reraIpc,
    };
  )js");
  EXPECT_EQ(r["top"], "object");
  EXPECT_EQ(r["kept"], true);
  EXPECT_EQ(r["frozen"], true);
  EXPECT_EQ(r["meta"], (nlohmann::json{"linux", "https://127.0.0.1:" + std::to_string(VR_TEST_PORT), false, false}));
  EXPECT_EQ(r["frameShell"], "undefined");
  EXPECT_EQ(r["frameChannel"], "object");  // frames do get the scripts meant for every frame

  // Run a second time in the same document, the shim changes nothing.
  EXPECT_EQ(js("main", "const before = window.__reraShell; const open = window.open;\n" + shell_shim_script() +
                           "\nreturn window.__reraShell === before && window.open === open;"),
            true);
}

TEST(PageEvents, ArriveUnchangedInTheMainWindowOnly) {
  close_all();
  open_main(host->url("/app/"));
  trust_loopback_port(static_cast<uint16_t>(decks->port()));
  open_deck(decks->url("/deck/"));
  // Quote, backslash and line break would each end or corrupt a JavaScript string if the name were
  // put into a script without escaping.
  const std::string name = "odd \"name\" \\ with\nbreaks";
  // Three listeners on one name: the first throws, which must not keep the second from running,
  // and the third is removed at once, so its text in `got` would show that off() had no effect.
  const std::string listen = "window.got = []; const name = " + nlohmann::json(name).dump() +
                             ";"
                             "window.__reraShell.on(name, () => { throw new Error('first listener fails'); });"
                             "window.__reraShell.on(name, (p) => window.got.push(p));"
                             "const off = window.__reraShell.on(name, () => window.got.push('removed listener ran'));"
                             "off(); return true;";
  ASSERT_EQ(js("main", listen), true);
  // The deck window listens too, so its empty list at the end means that no event came, not that
  // nobody was listening.
  ASSERT_EQ(js("rera", listen), true);

  // Control characters and U+2028, which older JavaScript treats as a line end inside string
  // literals, must come through unchanged, as must null and false within a list.
  const nlohmann::json payload = {
      {"text", "quote \" backslash \\ newline \n cr \r tab \t soh \x01 sep \u2028 end"},
      {"list", {1, "two", nullptr, false}},
  };
  emit_to_shell(*framework, name, payload);
  emit_to_shell(*framework, name, nlohmann::json::array());
  ASSERT_TRUE(page_reaches("main", "return window.got.length;", 2));
  // Leaves time for a duplicate or a delivery to the wrong window to show up before the lists are
  // compared.
  testing::pump_for(0.3);
  EXPECT_EQ(js("main", "return window.got;"), (nlohmann::json{payload, nlohmann::json::array()}));
  EXPECT_EQ(js("rera", "return window.got;"), nlohmann::json::array());
}

TEST(CommandWrappers, RefusedInTheDeckWindowAndGrantedToTheDashboard) {
  close_all();
  open_main(host->url("/app/"));
  trust_loopback_port(static_cast<uint16_t>(decks->port()));
  open_deck(decks->url("/deck/"));
  // Each outcome is recorded separately, so one refusal does not stop the later calls. The channel
  // rejects with a bare string; `e instanceof Error` checks that the wrappers turn it into a real
  // Error.
  const char* call_all = R"js(
    const shell = window.__reraShell;
    const calls = {
      settings: () => shell.settings.get(),
      local: () => shell.local.list(),
      offline: () => shell.offline.present('d1'),
      update: () => shell.updateStatus(),
    };
    const out = {};
    for (const [key, run] of Object.entries(calls)) {
      try { out[key] = ['resolved', await run()]; } catch (e) { out[key] = ['rejected', e instanceof Error, e.message]; }
    }
    return out;
  )js";
  auto rera = js("rera", call_all);
  EXPECT_EQ(rera["settings"], (nlohmann::json{"rejected", true, "Command settings_get not allowed by ACL"}));
  EXPECT_EQ(rera["local"], (nlohmann::json{"rejected", true, "Command local_list not allowed by ACL"}));
  EXPECT_EQ(rera["offline"], (nlohmann::json{"rejected", true, "Command offline_present not allowed by ACL"}));
  EXPECT_EQ(rera["update"], (nlohmann::json{"rejected", true, "Command update_status not allowed by ACL"}));

  // The HTTPS dashboard reaches both the command channel and the bridge.
  auto main = js("main", call_all);
  EXPECT_EQ(main["settings"], (nlohmann::json{"resolved", {{"shortcutsEnabled", false}}}));
  EXPECT_EQ(main["offline"], (nlohmann::json{"resolved", {{"rera", "d1"}, {"view", "rera"}}}));
  EXPECT_EQ(main["local"], (nlohmann::json{"rejected", true, "Command local_list not found"}));
  EXPECT_EQ(js("main", "return location.protocol;"), "https:");
  EXPECT_EQ(bridge_get("main", "share-state"), (nlohmann::json{200, {{"ok", true}, {"shareOpen", false}}}));
  // The bridge decides for each request and window: the dashboard may ask for the share state but
  // not open the share window, and the deck window may not resize it.
  EXPECT_EQ(bridge_get("main", "share-open"),
            (nlohmann::json{403, {{"error", "not from this window"}, {"ok", false}}}));
  EXPECT_EQ(bridge_get("rera", "share-fit?ratio=2"),
            (nlohmann::json{403, {{"error", "not from this window"}, {"ok", false}}}));
}

TEST(CommandWrappers, LocalAiFetchStreamsTheModelsAnswer) {
  close_all();
  open_main(host->url("/app/"));
  // Both are reset because the whole call log is compared below and the scripted answer has to
  // start from its first piece.
  ai_calls.clear();
  ai_reads = 0;
  // Three cases. The first answer arrives in pieces: "hel", an empty piece, "lo", then the end,
  // giving "hello". The second passes a Request object and gets 204, whose body must be null. The
  // third has a signal aborted beforehand and must fail with AbortError.
  auto r = js("main", R"js(
    const shell = window.__reraShell;
    const answer = await shell.localAi.fetch('http://127.0.0.1:11434/api/chat',
        { method: 'post', headers: { 'X-Model': 'small' }, body: '{"q":1}' });
    const text = await answer.text();
    const empty = await shell.localAi.fetch(new Request('http://127.0.0.1:11434/api/tags'));
    const stopped = new AbortController();
    stopped.abort();
    let aborted;
    try { await shell.localAi.fetch('http://127.0.0.1:11434/v1/x', { signal: stopped.signal }); } catch (e) { aborted = e.name; }
    return [answer.status, answer.headers.get('content-type'), text, empty.status, empty.body, aborted];
  )js");
  EXPECT_EQ(r, (nlohmann::json{200, "text/plain", "hello", 204, nullptr, "AbortError"}));
  // The method arrives in upper case and the header name in lower case. Four reads fetch three
  // pieces and the end mark. The 204 answer is not read but cancelled by its id, 8, and the fetch
  // aborted beforehand adds no start at all. Keys are in alphabetical order because nlohmann::json
  // sorts them when dumping.
  EXPECT_EQ(
      ai_calls,
      (std::vector<std::string>{
          R"(local_ai_start {"req":{"body":"{\"q\":1}","headers":[["x-model","small"]],"method":"POST","url":"http://127.0.0.1:11434/api/chat"}})",
          R"(local_ai_read {"id":7})",
          R"(local_ai_read {"id":7})",
          R"(local_ai_read {"id":7})",
          R"(local_ai_read {"id":7})",
          R"(local_ai_start {"req":{"body":null,"headers":[],"method":"GET","url":"http://127.0.0.1:11434/api/tags"}})",
          R"(local_ai_cancel {"id":8})",
      }));
}

TEST(ShareWindow, OpenedByTheDeckAndClosedByTheApplication) {
  close_all();
  trust_loopback_port(static_cast<uint16_t>(decks->port()));
  auto rera = open_deck(decks->url("/deck/"));
  // The deck window's title follows its page.
  EXPECT_TRUE(
      testing::pump_until([&] { return std::string(gtk_window_get_title(rera->gtk_window())) == "Deck one"; }, 10));

  // A share window for another deck is refused and the handle says so.
  auto other =
      js("rera", "const h = window.open(" + nlohmann::json(decks->url("/@ann/other/?projector")).dump() +
                     "); for (let i = 0; i < 100 && !h.closed; ++i) await new Promise((r) => setTimeout(r, 20));"
                     "return [h.closed, window.__reraShell.shareOpen];");
  // The page received a handle rather than null, and it turned to closed within the script's limit
  // of 100 waits of 20 ms, about two seconds.
  EXPECT_EQ(other, (nlohmann::json{true, false}));
  EXPECT_EQ(gtk("share"), nullptr);

  auto share = open_share_from_deck(decks->url("/deck/?projector"));
  ASSERT_TRUE(share);
  EXPECT_FALSE(gtk_window_get_decorated(share->gtk_window()));
  // Declared outside the wait further down because its predicate refills both, and the width is
  // checked after it.
  int width = 0, height = 0;
  gtk_window_get_size(share->gtk_window(), &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);
  // Time for a title change from the page to arrive, if there were one; the window must still
  // carry its own title afterwards.
  testing::pump_for(0.5);
  // The share window's page reports no title, and has no context menu.
  EXPECT_EQ(std::string(gtk_window_get_title(share->gtk_window())), "Vessa Rera \u2014 share window");
  // dispatchEvent returns false when a listener cancelled the event, so the second value means
  // that the menu was suppressed.
  EXPECT_EQ(js("share",
               "return [window.__reraShell.isShare, "
               "document.body.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true}))];"),
            (nlohmann::json{true, false}));
  EXPECT_EQ(bridge_get("rera", "share-state"), (nlohmann::json{200, {{"ok", true}, {"shareOpen", true}}}));

  // The slide is 4:3: fitting the share window to it makes it 960 high.
  ASSERT_EQ(js("share", "window.__reraShell.fitToSlide(); return true;"), true);
  // The resize takes effect some time after the call. The stage is 400 by 300, so at an unchanged
  // width of 1280 the height becomes 1280 * 300 / 400 = 960.
  EXPECT_TRUE(testing::pump_until(
      [&] {
        gtk_window_get_size(share->gtk_window(), &width, &height);
        return height == 960;
      },
      10));
  EXPECT_EQ(width, 1280);

  // The presenter view replaces the deck in its window and, finding the
  // share window up, lights the deck's share button once the engine is there.
  ASSERT_EQ(js("rera", "return window.open('presenter', 'rera-presenter-1');"), nullptr);
  // The relative address "presenter" resolves against /deck/, and the existing deck window goes
  // there; the null returned to the page says that there is no second window to hold.
  ASSERT_TRUE(testing::wait_loaded(rera->web_view(), decks->url("/deck/presenter")));
  // The presenter page defines its engine only after 350 ms, and `toggled` is set only through
  // that engine. Reaching true therefore shows that the shim waited for it and did not give up
  // when it was absent at load.
  EXPECT_TRUE(page_reaches("rera", "return [window.toggled === true, window.__reraShell.shareOpen];",
                           nlohmann::json{true, true}));
  // The deck and share windows only: this test opens no main window, and the presenter view added
  // none.
  EXPECT_EQ(framework->windows().size(), 2u);
  // Asking again while it is open brings the same window forward.
  ASSERT_EQ(js("rera", "window.handle = window.open('/deck/?projector'); return window.handle.closed;"), false);
  testing::pump_for(0.3);
  // Compares the window objects, so a replacement under the same label would fail here.
  EXPECT_EQ(gtk("share"), share);

  share->close();
  // The local `share` still holds a reference, so the end of the window is seen through the lookup
  // by label.
  ASSERT_TRUE(testing::pump_until([] { return gtk("share") == nullptr; }, 10));
  // The page learns of the close in both ways: the shim's flag and the handle from its latest
  // window.open.
  EXPECT_TRUE(page_reaches("rera", "return [window.__reraShell.shareOpen, window.handle.closed];",
                           nlohmann::json{false, true}));
}

TEST(ShareWindow, BroadcastChannelsReachAcrossSandboxedDecks) {
  close_all();
  trust_loopback_port(static_cast<uint16_t>(decks->port()));
  open_deck(decks->url("/sandboxed/"));
  auto r = js("rera", R"js(
    localStorage.setItem('k', 'v');
    return [window.origin, localStorage.getItem('k'), localStorage.length, BroadcastChannel.name];
  )js");
  // The sandbox gives the page an opaque origin, written "null", where the browser's own
  // localStorage throws on access. Working storage and the name ShellChannel show that the shim's
  // replacements are in use.
  EXPECT_EQ(r, (nlohmann::json{"null", "v", 1, "ShellChannel"}));
  ASSERT_TRUE(open_share_from_deck(decks->url("/sandboxed/?projector")));

  // Run in both windows, so each has a channel object listening under the same name before
  // anything is sent.
  const char* listen = R"js(
    window.got = [];
    window.sync = new BroadcastChannel('sync');
    window.sync.onmessage = (e) => window.got.push(e.data);
    return window.origin;
  )js";
  ASSERT_EQ(js("share", listen), "null");
  ASSERT_EQ(js("rera", listen), "null");
  // Two channel objects in one page check that a message reaches other objects of that name but
  // not its sender. The share window should get 1 + 1 + 20 = 22 messages.
  ASSERT_EQ(js("rera", R"js(
    const second = new BroadcastChannel('sync');
    window.sync.postMessage({ slide: 3, note: 'a "b" \\ c\n' });
    second.postMessage('from the second');
    for (let i = 1; i <= 20; ++i) window.sync.postMessage(i);
    return true;
  )js"),
            true);
  ASSERT_TRUE(page_reaches("share", "return window.got.length;", 22));
  // In the order they were sent, as a real channel keeps them.
  nlohmann::json want = {{{"slide", 3}, {"note", "a \"b\" \\ c\n"}}, "from the second"};
  for (int i = 1; i <= 20; ++i) want.push_back(i);
  EXPECT_EQ(js("share", "return window.got;"), want);
  // In the deck's own page the other channel heard it; the sender did not.
  EXPECT_EQ(js("rera", "return window.got;"), (nlohmann::json{"from the second"}));

  // The opposite direction, with an array as the message: it must arrive as one value, not as two.
  ASSERT_EQ(js("share", "window.sync.postMessage([1, 2]); return true;"), true);
  ASSERT_TRUE(page_reaches("rera", "return window.got.length;", 2));
  EXPECT_EQ(js("rera", "return window.got;"), (nlohmann::json{"from the second", {1, 2}}));
  // A fresh load of the sandboxed deck starts with empty storage.
  gtk("rera")->navigate(decks->url("/sandboxed/"));
  // The address is the same as before, so waiting for it could be satisfied by the old page. `got`
  // being undefined proves that a new document is there.
  ASSERT_TRUE(page_reaches("rera", "return [window.got === undefined, localStorage.length];", nlohmann::json{true, 0}));
}

TEST(Links, ForeignLinksGoToTheBrowserAtMostOneEveryEightHundredMilliseconds) {
  close_all();
  trust_loopback_port(static_cast<uint16_t>(decks->port()));
  open_deck(decks->url("/deck/"));
  // Entries from earlier runs or tests would break the comparison of the whole log below.
  std::filesystem::remove(opener_log);
  // The bridge reads a clock that only the test moves: two asks fall within
  // one interval however long a busy machine takes over the first, and the
  // link comes once the interval has passed. It starts an hour after any
  // link of an earlier test; the real clock, and no link taken, after.
  static std::atomic<std::chrono::nanoseconds> moved{std::chrono::nanoseconds(0)};
  const auto start = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // Time stands still until `moved` is changed. `moved` is static, so the lambda need not capture
  // it, and atomic, so a read from another thread would be well defined.
  bridge_clock() = [start] { return start + moved.load(); };
  // A destructor, so that the clock is put back even when an ASSERT leaves the test early. The
  // last opening has to be cleared as well: it was stamped an hour ahead, and against the real
  // clock later links could be held back.
  struct RealClockAfter {
    ~RealClockAfter() {
      bridge_clock() = nullptr;
      last_external_open().with([](std::optional<MonotonicTime>& last) { last.reset(); });
    }
  } real_clock_after;

  // Both requests see the same instant, so the second falls within the interval and is told to
  // slow down. Each answer is awaited, which fixes their order.
  auto twice = js("rera", R"js(
    const ask = async (url) => (await fetch('vdshell://localhost/external?url=' + encodeURIComponent(url))).json();
    const first = await ask('https://example.invalid/first');
    const second = await ask('https://example.invalid/second');
    return [first, second];
  )js");
  EXPECT_EQ(twice, (nlohmann::json{{{"ok", true}}, {{"error", "slow down"}, {"ok", false}}}));
  // One millisecond past the interval, so the click below is allowed without any real waiting.
  moved = EXTERNAL_MIN_INTERVAL + std::chrono::milliseconds(1);

  ASSERT_EQ(js("rera", "document.querySelector('#away').click(); return location.pathname;"), "/deck/");
  // The opener writes its log in its own time, so the entry is polled for before the whole text is
  // compared.
  ASSERT_TRUE(testing::pump_until([] { return read_opener_log().find("away") != std::string::npos; }, 15));
  // The second address is absent: a refused link is dropped, not kept and opened once the interval
  // has passed.
  EXPECT_EQ(read_opener_log(), "https://example.invalid/first\nhttps://example.invalid/away?x=1\n");
  // Checked again now that the link has gone out, since a navigation begun by the click might not
  // yet have shown in the first reading.
  EXPECT_EQ(js("rera", "return location.pathname;"), "/deck/");

  // A same-origin link for a new window stays in this one.
  ASSERT_EQ(js("rera", "document.querySelector('#notes').click(); return true;"), true);
  EXPECT_TRUE(testing::wait_loaded(gtk("rera")->web_view(), decks->url("/deck/notes")));
  EXPECT_EQ(gtk("rera")->label(), "rera");
  // Despite target=_blank, no second window was made.
  EXPECT_EQ(framework->windows().size(), 1u);
}

}  // namespace
}  // namespace vr

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  // Installed before any page exists, so that no link from a test can reach a real browser.
  opener_log = vr::testing::install_stub_opener();

  framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.bridge", std::string(VR_TEST_TLS) + "/server.pem");
  // Exit codes 1 and 2 mean that the setup failed, before any test ran: 1 for the framework, 2 for
  // the HTTPS host not listening.
  if (!framework) return 1;

  // The shim, the schemes and the pages are all set up before the first test opens a window.
  app_hooks().shell_shim_script = shell_shim_script;
  framework->register_scheme("vdshell", bridge_scheme_handler(*framework));
  // The command channel with the application's real grants, answering two
  // commands.
  static const AppContext context = app_context(builtin_launcher_assets());
  // Static, so that the scheme handler below can use it without a capture and it outlives every
  // request. The function returns true once it has taken a command; false makes the channel answer
  // "Command ... not found".
  static const CommandChannel channel(context.permissions, [](CommandCall& call) {
    if (call.name == "settings_get") {
      call.responder->resolve({{"shortcutsEnabled", false}});
      return true;
    }
    if (call.name == "offline_present") {
      // Echoes the arguments, letting a test see exactly what the page sent. std::get requires
      // them to be JSON, not raw bytes.
      call.responder->resolve(std::get<nlohmann::json>(call.payload));
      return true;
    }
    // A model that answers "hel", nothing yet, "lo", then ends; and one
    // that answers 204.
    if (call.name.rfind("local_ai_", 0) == 0) {
      const nlohmann::json& args = std::get<nlohmann::json>(call.payload);
      ai_calls.push_back(call.name + " " + args.dump());
      if (call.name == "local_ai_start") {
        // The address alone selects the answer: id 8 with status 204 for the tags address, id 7
        // with status 200 for anything else.
        bool tags = args["req"]["url"] == "http://127.0.0.1:11434/api/tags";
        call.responder->resolve(
            {{"id", tags ? 8 : 7}, {"status", tags ? 204 : 200}, {"headers", {{"content-type", "text/plain"}}}});
      } else if (call.name == "local_ai_read") {
        // The first byte of each piece says whether the stream goes on (0) or has ended (1), and
        // the rest is text. As that byte may be NUL, the lengths are given separately: "\x00hel"
        // is 4 bytes, but would count as an empty C string.
        const char* pieces[] = {"\x00hel", "\x00", "\x00lo", "\x01"};
        const size_t sizes[] = {4, 1, 3, 1};
        // Successive reads use pieces 0, 1, 2, 3 and then 3 again, so a read past the end repeats
        // the end mark instead of running off the array.
        int i = std::min(ai_reads++, 3);
        call.responder->resolve_bytes(std::string(pieces[i], sizes[i]));
      } else {
        // Reached by local_ai_cancel, which needs only some answer; the test looks for it in the
        // call log.
        call.responder->resolve(nullptr);
      }
      return true;
    }
    return false;
  });
  framework->register_scheme("ipc", [](SchemeRequest req, std::shared_ptr<SchemeResponder> out) {
    return channel.handle(std::move(req), std::move(out));
  });

  host = new vr::testing::FakeDeckHost(VR_TEST_TLS, VR_TEST_PORT);
  if (!host->listening()) return 2;
  host->page("/app/", "<!doctype html><title>dashboard</title><p>dashboard</p>");
  host->page("/app/frame", "<!doctype html><title>frame</title><iframe src='/app/inner'></iframe>");
  host->page("/app/inner", "<!doctype html><title>inner</title><p>inner</p>");

  decks = new vr::testing::PageServer();
  // The tests depend on these details: the title, the ids of the two links, and the stage's 400 by
  // 300 size, from which the share window's height is worked out.
  decks->page("/deck/",
              "<!doctype html><title>Deck one</title><h1>deck</h1>"
              "<a id=away href='https://example.invalid/away?x=1'>away</a>"
              "<a id=notes href='/deck/notes' target=_blank>notes</a>"
              "<div class=rera-stage style='width:400px;height:300px'></div>");
  // The delay makes the engine appear after the page has loaded, so a shim that looked for it only
  // once at load would miss it.
  decks->page("/deck/presenter",
              "<!doctype html><title>Presenter</title><script>setTimeout(() => { window.__rera = "
              "{ actions: { toggleProjector(on) { window.toggled = on; } } }; }, 350);</script>");
  decks->page("/deck/notes", "<!doctype html><title>Notes</title><p>notes</p>");
  // The last argument sandboxes the page without allow-same-origin, which is what gives it an
  // opaque origin while its scripts still run.
  decks->page("/sandboxed/", "<!doctype html><title>Sandboxed deck</title><p>sandboxed</p>", "sandbox allow-scripts");
  return RUN_ALL_TESTS();
}
