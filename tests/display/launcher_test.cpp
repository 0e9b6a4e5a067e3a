// The launcher page and its script in a real web view, served from the
// built-in assets, against a scripted application: the hand-over to the deck
// host, the offline view with its lists, buttons and banner, page events and
// the slow text. Screenshots of the views go to VR_SCREENSHOT_DIR.
#include <cairo.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "app/run.h"
#include "bridge/shim.h"
#include "commands/channel.h"
#include "config/context.h"
#include "platform/gtk_framework.h"
#include "platform/gtk_window.h"
#include "support/launcher_schemes.h"
#include "support/soup_server.h"
#include "support/test_framework.h"
#include "support/webview.h"

namespace vr {
namespace {

using nlohmann::json;

// Set once in main before any test runs; main_window() reaches the single window through it.
GtkFramework* framework = nullptr;
// Made in main and kept until the process ends. Its port is part of every address host_origin()
// builds, so it has to exist before the first fixture is set up.
testing::PageServer* deck_host = nullptr;

// The scripted application behind the command channel.
struct Backend {
  // What launcher_state resolves to. Tests change "online" in place, and the change counts from
  // the next answer on, including answers to calls that were already held.
  json state;
  json offline = json::array();
  json local = json::array();
  // The page shows its runtime note when "kind" is null or empty, or when the command itself is
  // refused; "bun" and "node" both keep the note hidden.
  json runtime = {{"kind", "bun"}};
  std::map<std::string, std::string> failures;  // command -> rejection text
  std::set<std::string> hold;                   // commands left unanswered
  // Responders of the held calls in order of arrival. The shared pointers keep them usable after
  // handle_command has returned, until release() answers them or reset() drops them.
  std::map<std::string, std::vector<std::shared_ptr<CommandResponder>>> held;
  // Each call with its arguments in order of arrival, recorded before holds and failures are
  // looked at, so a held or refused call counts as well.
  std::vector<std::pair<std::string, json>> calls;
  std::vector<std::chrono::steady_clock::time_point> state_asked;  // when each launcher_state came
  int answered = 0;          // calls answered (or refused) so far
  int answered_at_open = 0;  // of those, the ones answered before the page now shown

  // Puts the script back to empty lists and a present runtime. The two answer counters are left
  // alone on purpose: open_launcher() and wait_offline_view() work with their difference, and
  // zeroing one while a page is open would make that difference wrong.
  void reset(const std::string& host, bool online) {
    state = {{"reraHost", host}, {"online", online}, {"version", "0.3.1"}};
    offline = json::array();
    local = json::array();
    runtime = {{"kind", "bun"}};
    failures.clear();
    hold.clear();
    held.clear();
    calls.clear();
    state_asked.clear();
  }
  // Counts calls made, not calls answered: with launcher_state on hold, the count is 1 as soon as
  // the page has asked.
  int count(const std::string& name) const {
    int n = 0;
    for (auto& c : calls) n += c.first == name;
    return n;
  }
  // Keeps the order of arrival, so comparing the result with a list checks the number of calls,
  // their order and their arguments in one go.
  std::vector<json> args_of(const std::string& name) const {
    std::vector<json> out;
    for (auto& c : calls)
      if (c.first == name) out.push_back(c.second);
    return out;
  }
  // A scripted failure wins over any result. A command without a branch of its own, such as
  // local_present, local_stop or local_open, succeeds with null.
  void answer(CommandResponder& r, const std::string& name) {
    // Refusals count too, since the page reads the body of a refused call just as it reads that of
    // a successful one.
    ++answered;
    if (auto f = failures.find(name); f != failures.end()) {
      r.reject(f->second);
    } else if (name == "launcher_state") {
      r.resolve(state);
    } else if (name == "offline_list") {
      r.resolve(offline);
    } else if (name == "local_list") {
      r.resolve(local);
    } else if (name == "runtime_status") {
      r.resolve(runtime);
    } else {
      r.resolve(nullptr);
    }
  }
  // Answers every held call of `name` with what the backend now says.
  void release(const std::string& name) {
    // The hold ends before the answers go out, so a follow-up call of the same name is answered at
    // once. With no call held, this only lifts the hold.
    hold.erase(name);
    auto calls_held = std::move(held[name]);
    held.erase(name);
    for (auto& r : calls_held) answer(*r, name);
  }
} backend;

// Returns true for every command, held and unknown ones included; the result itself travels
// through the responder, now or at release(). A payload that is not JSON is recorded as null.
bool handle_command(CommandCall& call) {
  json args = std::holds_alternative<json>(call.payload) ? std::get<json>(call.payload) : json();
  backend.calls.emplace_back(call.name, args);
  // Taken on arrival and before the hold is looked at, so the re-check test measures the time
  // between two requests of the page, whatever the answers take.
  if (call.name == "launcher_state") backend.state_asked.push_back(std::chrono::steady_clock::now());
  if (backend.hold.count(call.name)) {
    backend.held[call.name].push_back(call.responder);
    return true;
  }
  backend.answer(*call.responder, call.name);
  return true;
}

std::string host_origin() { return "http://127.0.0.1:" + std::to_string(deck_host->port()); }
const std::string kLauncher = "app://localhost/index.html";

// Counts, in the page, the command answers it has read: a page has taken an
// answer once the reading of its body has ended (what it does with it follows
// in the same turn of its event loop, before any script of the test runs).
const char* kCountAnswersRead = R"js(
(() => {
  let read = 0;
  Object.defineProperty(window, '__vrAnswersRead', { get: () => read });
  const text = Response.prototype.text;
  Response.prototype.text = function () {
    const reading = text.call(this);
    if (this.url.startsWith('ipc:')) reading.then(() => { read++; }, () => { read++; });
    return reading;
  };
})();
)js";

// Creates the window on the first call and finds it by its label afterwards. All tests therefore
// share one web view, and a test that changes its size has to put the size back.
std::shared_ptr<GtkWebWindow> main_window() {
  if (auto w = framework->window("main")) return std::static_pointer_cast<GtkWebWindow>(w);
  WindowSpec spec;
  spec.label = "main";
  spec.url = "about:blank";
  spec.title = "Vessa Rera";
  spec.width = 900;
  spec.height = 640;
  spec.keep_state = false;
  // Every document gets its own counter starting at 0, which is why wait_offline_view() compares
  // it with the answers given since the page was opened and not with the total.
  spec.init_script = shell_shim_script() + kCountAnswersRead;  // the real shim: version, on, _emit
  auto made = framework->create_window(spec);
  auto w = std::static_pointer_cast<GtkWebWindow>(std::get<std::shared_ptr<Window>>(made));
  // The first blank load has to end here, or it could still be under way when a test starts its
  // own load in the same view.
  EXPECT_TRUE(testing::wait_loaded(w->web_view(), "about:blank"));
  return w;
}

WebKitWebView* view() { return main_window()->web_view(); }

// The view has a null address until something has been loaded; that becomes an empty string, so
// comparisons need no null check.
std::string uri() {
  const char* u = webkit_web_view_get_uri(view());
  return u ? u : "";
}

// `body` is the body of a function, so it needs a `return`. Scripts run only for their effect end
// in "return 1;" to give back something that parses. Text that is not JSON fails the test with
// that text shown instead of throwing, because parsing runs with exceptions off.
json js(const std::string& body) {
  std::string out = testing::run_js(view(), body);
  auto value = json::parse(out, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << out;
  return value;
}

// Polls a script expression until it is true.
bool wait_js(const std::string& expression, double seconds = 10) {
  // The steady clock keeps the time limit right even if the system time is changed during a run.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // The double negation turns any value into a plain true or false, so an expression may simply
    // be a querySelector call: an element found counts as true, null as false.
    if (testing::run_js(view(), "return !!(" + expression + ");", 5) == "true") return true;
    // The page lives on the same event loop as the test, so it has to be pumped between two looks
    // or nothing in the page would move on.
    testing::pump_for(0.03);
  }
  return false;
}

// The address can change before the document is complete, so the end of loading is required as
// well; scripts run afterwards then meet the new page.
bool wait_uri(const std::string& expected, double seconds = 10) {
  return testing::pump_until([&] { return uri() == expected && !webkit_web_view_is_loading(view()); }, seconds);
}

// Opens the launcher with `query` and waits until its document has loaded.
// The page before it is left first, so every answer from then on is the new
// page's.
void open_launcher(const std::string& query) {
  // A failed ASSERT in this helper ends the helper only; the calling test goes on with its next
  // line.
  webkit_web_view_load_uri(view(), "about:blank");
  ASSERT_TRUE(testing::wait_loaded(view(), "about:blank"));
  // Must be taken between the two loads. Any later and the new page's first answers would fall on
  // the wrong side; any earlier and late answers to the old page would be counted as the new
  // one's.
  backend.answered_at_open = backend.answered;
  std::string url = kLauncher + query;
  webkit_web_view_load_uri(view(), url.c_str());
  // Compares the whole address, query included, and does not wait for lists or commands. Tests of
  // the offline view call wait_offline_view() next.
  ASSERT_TRUE(testing::pump_until([&] { return uri() == url; }, 10)) << url;
}

// Call this after open_launcher() and with no command left on hold at start: the view appears only
// after launcher_state has been answered, and the lists have to be asked for before the page
// counts as settled.
void wait_offline_view() {
  ASSERT_TRUE(wait_js("!document.getElementById('offline').hidden && document.getElementById('connecting').hidden"))
      << uri();
  // Both lists asked for (the runtime, after the folders' list has come)...
  ASSERT_TRUE(testing::pump_until(
      [] { return backend.count("offline_list") > 0 && backend.count("runtime_status") > 0; }, 10));
  // ...and every answer given read and drawn.
  int read = -1;
  // On a plain opening four answers are due: launcher_state, offline_list, local_list and
  // runtime_status. With 10 answered before the opening and 14 now, the page has to report 4.
  // Fewer means that an answer is still on its way to the page and a list may not be drawn yet.
  ASSERT_TRUE(testing::pump_until(
      [&] {
        read = std::atoi(testing::run_js(view(), "return window.__vrAnswersRead;", 5).c_str());
        return read == backend.answered - backend.answered_at_open;
      },
      10))
      << read << " of " << backend.answered - backend.answered_at_open << " answers read";
}

// The snapshot arrives through a callback, so the function pumps the event loop until the callback
// has filled `state`, then writes the picture as a PNG named after `name`.
void screenshot(const std::string& name) {
  struct State {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } state;
  // Takes only what the window shows at the moment; parts of the page that are scrolled away are
  // not in the picture.
  webkit_web_view_get_snapshot(
      view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        // The surface returned here belongs to the caller and is freed at the end of screenshot().
        // On an error it is null, yet `done` is still set, so the wait ends early and the null
        // check reports it.
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        s->done = true;
      },
      &state);
  testing::pump_until([&] { return state.done; }, 10);
  ASSERT_NE(state.surface, nullptr) << "no snapshot of " << name;
  std::filesystem::create_directories(VR_SCREENSHOT_DIR);
  std::string path = std::string(VR_SCREENSHOT_DIR) + "/" + name + ".png";
  // An EXPECT and not an ASSERT, so the surface is freed even when the file cannot be written.
  EXPECT_EQ(cairo_surface_write_to_png(state.surface, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(state.surface);
  printf("[ screenshot ] %s\n", path.c_str());
}

// The offline view as data: banner, texts, visibility and both lists.
const char* kReadView = R"js(
  const q = (id) => document.getElementById(id);
  const entries = (id) => Array.from(q(id).children).map((li) => {
    const title = li.querySelector('.title').cloneNode(true);
    const pill = title.querySelector('.pill');
    if (pill) pill.remove();
    const p = li.querySelector('.title .pill');
    const row = [li.className, title.textContent, li.querySelector('.sub').textContent,
                 Array.from(li.querySelectorAll('.actions > button')).map((b) => b.textContent + ' | ' + b.className)];
    if (p) row.push(p.textContent + ' | ' + p.className);
    return row;
  });
  const hostName = q('host-name');
  return {
    banner: [q('banner').className, q('banner-title').textContent, q('banner-text').textContent, q('retry').textContent],
    hostName: hostName ? hostName.textContent : null,
    version: q('version').textContent,
    offline: entries('offline-list'),
    local: entries('local-list'),
    offlineEmpty: !q('offline-empty').hidden,
    localEmpty: !q('local-empty').hidden,
    note: q('runtime-note').hidden ? null : q('runtime-note').textContent,
    error: q('error').hidden ? null : q('error').textContent,
  };
)js";

const std::string kOfflineText =
    "The deck host isn't answering. Decks you saved for offline and the deck folders on this computer still work.";
// Compared word for word with the page's note, so a change of wording in the page has to be made
// here too.
const std::string kRuntimeNote =
    "Presenting a deck folder needs Bun or Node.js, and neither was found on this computer. Connect to the internet "
    "to let Vessa Rera download Bun.";

// Each test starts with a blank page and a backend that says offline. A test that needs the host
// reachable from the start calls reset() again with true, before it opens the launcher.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old page is left before the backend is reset. The launcher asks again on a timer, and a
    // call from the previous test's page would otherwise land in the new test's counts.
    webkit_web_view_load_uri(view(), "about:blank");
    testing::wait_loaded(view(), "about:blank");
    backend.reset(host_origin(), false);
  }
};

// ---------------------------------------------------------------------------
// The hand-over

TEST_F(Launcher, TheNextParameterPicksTheDashboardPath) {
  // The table fixes the rule for `next`: after decoding, the path has to be /app or lie below
  // /app/, in upper or lower case, with letters, digits, hyphens, underscores and slashes.
  // Anything else falls back to /app/. The path keeps its own case, the first of two `next` values
  // wins, and a `stay` other than "local" has no effect.
  struct Case {
    std::string query;
    std::string path;
  };
  // For example, "%2Fapp%2Flocal%3Fx%3D1" decodes to "/app/local?x=1", whose question mark is not
  // allowed, so the page goes to /app/. "/app/a+b" is refused because a plus sign in a query
  // stands for a space.
  const std::vector<Case> cases = {
      {"", "/app/"},
      {"?next=", "/app/"},
      {"?next=/apps", "/app/"},
      {"?next=/app/x.y", "/app/"},
      {"?next=//evil.example/app/", "/app/"},
      {"?next=https%3A%2F%2Fevil.example%2Fapp%2F", "/app/"},
      {"?next=%2Fapp%2Flocal%3Fx%3D1", "/app/"},
      {"?next=/app/a+b", "/app/"},
      {"?next=/app/%E2%84%AA", "/app/"},  // the Kelvin sign is no letter k
      {"?next=/app/local%0A", "/app/"},
      {"?next=/app", "/app"},
      {"?next=/app/", "/app/"},
      {"?next=/app//settings", "/app//settings"},
      {"?next=%2Fapp%2Flocal", "/app/local"},
      {"?next=/APP/Local", "/APP/Local"},
      {"?next=/app/my-deck_2/x", "/app/my-deck_2/x"},
      {"?next=/app/settings&next=/app/local", "/app/settings"},
      {"?stay=LOCAL&next=/app/offline", "/app/offline"},
      {"?stay=1", "/app/"},
  };
  // With the host reachable at start, the page leaves as soon as launcher_state is answered, so
  // each case ends on the deck host.
  backend.reset(host_origin(), true);
  for (const auto& c : cases) {
    open_launcher(c.query);
    EXPECT_TRUE(wait_uri(host_origin() + c.path)) << c.query << " ended on " << uri();
  }
  // One question for each opening: the page neither asks twice nor keeps asking after it has been
  // left.
  EXPECT_EQ(backend.count("launcher_state"), static_cast<int>(cases.size()));
  EXPECT_EQ(backend.count("offline_list") + backend.count("local_list") + backend.count("runtime_status"), 0)
      << "no list command when the host answers at start";
}

TEST_F(Launcher, TheHandOverReplacesTheLauncherInTheHistory) {
  backend.reset(host_origin(), true);
  // Holding the answer keeps the launcher on screen, so the length of the history can be read
  // before the hand-over.
  backend.hold.insert("launcher_state");
  open_launcher("");
  ASSERT_TRUE(testing::pump_until([] { return backend.count("launcher_state") == 1; }, 10));
  int length = js("return history.length;").get<int>();
  backend.release("launcher_state");
  ASSERT_TRUE(wait_uri(host_origin() + "/app/"));
  // An ordinary navigation would add an entry, making the length one more than before. An equal
  // length means the launcher's entry was replaced, so going back does not lead to a page that
  // forwards again.
  EXPECT_EQ(js("return history.length;").get<int>(), length);
  screenshot("handover-dashboard");
}

// ---------------------------------------------------------------------------
// The offline view

json folder(const std::string& name, const std::string& phase, bool missing = false, json error = nullptr) {
  // The path is built from the name, so tests can work out the second line of an entry. Without an
  // error text the field is null.
  return {{"name", name}, {"path", "/home/ana/decks/" + name}, {"phase", phase}, {"missing", missing},
          {"error", error}, {"lastOpened", 1}};
}

// The title may be empty, in which case the page shows the slug. `bytes` and `savedAt` become the
// size and the date in the entry's second line; the saving time is noon UTC and main pins the time
// zone, so the date is Mar 5, 2024 on every machine.
json copy(const std::string& id, const std::string& title, const std::string& slug, long long bytes) {
  return {{"id", id},       {"title", title},        {"slug", slug},   {"handle", "ana"},
          {"version", 3},   {"bytes", bytes},        {"savedAt", 1709640000000LL /* 2024-03-05 12:00 UTC */},
          {"deckUrl", "x"}, {"files", 12}};
}

TEST_F(Launcher, TheOfflineViewListsCopiesAndFoldersInEveryPhase) {
  backend.reset("https://decks.example.test", false);
  // One ordinary copy, one with no title, and one whose title looks like markup and would rename
  // the document if it were inserted as such. The sizes cover 5.0 MB, 2 KB and the smallest
  // figure, 1 KB for a single byte.
  backend.offline = {copy("c1", "Quarterly review", "q-review", 5 * 1048576),
                     copy("c2", "", "untitled-talk", 2048),
                     copy("c3", "<img src=x onerror=\"document.title='owned'\">", "x", 1)};
  // One folder for each phase, then two that are missing. A missing folder shows "Missing:" and
  // its path in place of any error text and offers no way to present it; only Stop remains, and
  // only if it is running.
  backend.local = {folder("idle", "idle"),
                   folder("stopped", "stopped"),
                   folder("creating", "creating"),
                   folder("installing", "installing"),
                   folder("starting", "starting"),
                   folder("running", "running"),
                   folder("broken", "error", false, "The dev server ended (exit status 1)."),
                   folder("gone", "idle", true, "ignored"),
                   folder("<b>bold</b>", "running", true)};
  backend.runtime = {{"kind", nullptr}, {"version", nullptr}};
  open_launcher("");
  wait_offline_view();

  const std::string present = "Present | btn small";
  const std::string presenter = "Presenter view | btn small ghost";
  const std::string stop = "Stop | btn small ghost";
  // Rows have the shape kReadView builds: class, title, second line, buttons, and the pill only
  // where there is one. That is why "idle" has four parts and "running" five. Empty button lists
  // are written as json::array(), since empty braces do not make an array in this library.
  json expected = {
      {"banner", {"banner", "You're offline", "decks.example.test isn't answering. Decks you saved for offline and "
                                              "the deck folders on this computer still work.",
                  "Try again"}},
      {"hostName", "decks.example.test"},
      {"version", "v0.3.1"},
      {"offline",
       {{"item", "Quarterly review", "@ana/q-review · v3 · 5.0 MB · saved Mar 5, 2024", {present, presenter}},
        {"item", "untitled-talk", "@ana/untitled-talk · v3 · 2 KB · saved Mar 5, 2024", {present, presenter}},
        {"item", "<img src=x onerror=\"document.title='owned'\">", "@ana/x · v3 · 1 KB · saved Mar 5, 2024",
         {present, presenter}}}},
      {"local",
       {{"item", "idle", "/home/ana/decks/idle", {present, presenter}},
        {"item", "stopped", "/home/ana/decks/stopped", {present, presenter}},
        {"item", "creating", "/home/ana/decks/creating", json::array(), "creating… | pill"},
        {"item", "installing", "/home/ana/decks/installing", json::array(), "installing… | pill"},
        {"item", "starting", "/home/ana/decks/starting", json::array(), "starting… | pill"},
        {"item", "running", "/home/ana/decks/running", {present, presenter, stop}, "running | pill running"},
        {"item", "broken", "The dev server ended (exit status 1).", {present, presenter}, "failed | pill"},
        {"item", "gone", "Missing: /home/ana/decks/gone", json::array()},
        {"item", "<b>bold</b>", "Missing: /home/ana/decks/<b>bold</b>", {stop}, "running | pill running"}}},
      {"offlineEmpty", false},
      {"localEmpty", false},
      {"note", kRuntimeNote},
      {"error", nullptr},
  };
  json seen = js(kReadView);
  EXPECT_EQ(seen, expected) << seen.dump(1);
  // Looks for elements the titles would have created, and at the document title the image's error
  // handler would have changed.
  EXPECT_EQ(js("return [document.querySelectorAll('#offline img, #offline b').length, document.title];"),
            (json{0, "Vessa Rera"}))
      << "texts from the application are never markup";
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#offline button')).filter((b) => b.type !== 'button' "
               "|| b.disabled).length;"),
            0);
  EXPECT_EQ(uri(), kLauncher);
  screenshot("offline-view");
}

TEST_F(Launcher, SizesAreInUnitsOf1024) {
  // The unit is picked from the exact byte count and the number is rounded afterwards, so 1048575
  // shows as "1024 KB" and not as "1.0 MB". KB are whole numbers, halves up and at least 1: 1535
  // is 1.499 and gives 1, 1536 is 1.5 and gives 2. MB and GB have one decimal: 1310720 is 1.25 MB
  // and shows 1.3. The last entry lies just above 10.05 GB and shows 10.1.
  const std::vector<std::pair<long long, std::string>> sizes = {
      {0, "1 KB"},           {1535, "1 KB"},          {1536, "2 KB"},
      {2560, "3 KB"},        {1048575, "1024 KB"},    {1048576, "1.0 MB"},
      {1310720, "1.3 MB"},   {1073741823, "1024.0 MB"}, {2147483648LL, "2.0 GB"},
      {1610612736, "1.5 GB"}, {10 * 1073741824LL + 53687092, "10.1 GB"},
  };
  for (size_t i = 0; i < sizes.size(); ++i)
    backend.offline.push_back(copy("c" + std::to_string(i), "t", "s", sizes[i].first));
  open_launcher("");
  wait_offline_view();
  // The second line reads handle and slug, version, size, date, parted by " · "; index 2 is the
  // size.
  json subs = js("return Array.from(document.querySelectorAll('#offline-list .sub')).map((s) => s.textContent.split("
                 "' · ')[2]);");
  // Has to hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(subs.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(subs[i], sizes[i].second) << sizes[i].first << " bytes";
}

TEST_F(Launcher, EmptyAndFailedListsShowTheirEmptyTextsAndNoListBox) {
  struct Case {
    std::string offline_failure;
    json runtime;
    std::string runtime_failure;
    bool note;
  };
  // A refused offline_list looks the same as an empty one and leaves the error line hidden. A
  // refused runtime_status shows the note, as if no runtime had been found.
  const std::vector<Case> cases = {
      {"", {{"kind", "bun"}}, "", false},
      {"", {{"kind", "node"}}, "", false},
      {"Command offline_list not found", {{"kind", ""}}, "", true},
      {"", {{"kind", "bun"}}, "Command runtime_status not found", true},
  };
  for (const auto& c : cases) {
    // Failures set for one case would otherwise still apply in the next.
    backend.reset(host_origin(), false);
    if (!c.offline_failure.empty()) backend.failures["offline_list"] = c.offline_failure;
    if (!c.runtime_failure.empty()) backend.failures["runtime_status"] = c.runtime_failure;
    backend.runtime = c.runtime;
    open_launcher("");
    wait_offline_view();
    // Checks what is really displayed, by computed style and height, because a class could make an
    // element visible although its hidden attribute is set.
    json seen = js(R"js(
      const q = (id) => document.getElementById(id);
      const shown = (id) => getComputedStyle(q(id)).display !== 'none' && q(id).offsetHeight > 0;
      return [shown('offline-list'), shown('local-list'), shown('offline-empty'), shown('local-empty'),
              q('offline-empty').textContent, q('local-empty').textContent, shown('runtime-note'), shown('error')];
    )js");
    EXPECT_EQ(seen, (json{false, false, true, true,
                          "Nothing saved yet. When you're online, open a deck in the dashboard and choose Make "
                          "available offline.",
                          "No deck folders yet.", c.note, false}))
        << c.runtime.dump() << " " << c.offline_failure << c.runtime_failure;
  }
  screenshot("offline-view-empty");
}

TEST_F(Launcher, ListButtonsSendTheirCommandsAndShowFailures) {
  backend.offline = {copy("deck-7", "Talk", "talk", 4096)};
  backend.local = {folder("site", "running")};
  open_launcher("");
  wait_offline_view();
  // The selector is placed between double quotes in the script, so it must not contain any itself.
  auto click = [](const std::string& selector) {
    js("document.querySelector(\"" + selector + "\").click(); return 1;");
  };
  // Buttons are addressed by position: 1 is Present, 2 is Presenter view and 3, on a running
  // folder, is Stop.
  const std::string copy_buttons = "#offline-list .actions > button";
  const std::string folder_buttons = "#local-list .actions > button";

  click(copy_buttons + ":nth-child(1)");
  click(copy_buttons + ":nth-child(2)");
  click(folder_buttons + ":nth-child(1)");
  click(folder_buttons + ":nth-child(2)");
  ASSERT_TRUE(testing::pump_until([] { return backend.count("local_present") == 2; }, 5));
  // The page has taken every answer when its buttons are enabled again.
  ASSERT_TRUE(wait_js("![...document.querySelectorAll('.actions > button')].some((b) => b.disabled)"));
  // Both buttons send the same command with the same id; only `view` differs, "rera" for the first
  // and "presenter" for the second.
  EXPECT_EQ(backend.args_of("offline_present"),
            (std::vector<json>{{{"rera", "deck-7"}, {"view", "rera"}}, {{"rera", "deck-7"}, {"view", "presenter"}}}));
  EXPECT_EQ(backend.args_of("local_present"),
            (std::vector<json>{{{"path", "/home/ana/decks/site"}, {"view", "rera"}},
                               {{"path", "/home/ana/decks/site"}, {"view", "presenter"}}}));

  // A failing command: the button is disabled while it runs, the message
  // (without a leading "NO_RUNTIME: ") goes to the error line.
  struct Failure {
    std::string button;
    std::string command;
    std::string rejection;
    std::string shown;
  };
  // "NO_RUNTIME: " is removed only at the very start of a message. The second entry has it in the
  // middle, where it has to stay.
  const std::vector<Failure> failures = {
      {folder_buttons + ":nth-child(1)", "local_present",
       "NO_RUNTIME: Vessa Rera needs Bun or Node.js to run a deck folder, and found neither.",
       "Vessa Rera needs Bun or Node.js to run a deck folder, and found neither."},
      {folder_buttons + ":nth-child(2)", "local_present", "Port 3030 says NO_RUNTIME: here",
       "Port 3030 says NO_RUNTIME: here"},
      {copy_buttons + ":nth-child(1)", "offline_present", "That saved copy is no longer on this computer.",
       "That saved copy is no longer on this computer."},
  };
  for (const auto& f : failures) {
    backend.failures[f.command] = f.rejection;
    // The hold keeps the command running long enough to look at the disabled button; release()
    // then refuses it, because the failure was entered first.
    backend.hold.insert(f.command);
    click(f.button);
    // Looking up a command nobody has called yet creates an empty list, which reads as "not
    // arrived".
    ASSERT_TRUE(testing::pump_until([&] { return !backend.held[f.command].empty(); }, 5));
    EXPECT_EQ(js("return [document.querySelector(\"" + f.button + "\").disabled, "
                 "document.getElementById('error').hidden];"),
              (json{true, true}))
        << "disabled while running; the line cleared by the click";
    backend.release(f.command);
    EXPECT_TRUE(wait_js("!document.getElementById('error').hidden")) << f.rejection;
    EXPECT_EQ(js("return [document.getElementById('error').textContent, document.querySelector(\"" + f.button +
                 "\").disabled];"),
              (json{f.shown, false}));
    // release() has already lifted the hold, so clearing the failures is all the next entry needs.
    backend.failures.clear();
  }
  screenshot("offline-view-error");

  // Stop: local_stop, then the list drawn again before the button comes back.
  backend.local = {folder("site", "stopped")};
  // Baseline for the check that exactly one further local_list follows. The folder was changed to
  // "stopped" before the click, so the redraw drops the third button and two remain.
  int lists = backend.count("local_list");
  click(folder_buttons + ":nth-child(3)");
  EXPECT_TRUE(wait_js("document.querySelectorAll('#local-list button').length === 2"));
  EXPECT_EQ(backend.args_of("local_stop"), (std::vector<json>{{{"path", "/home/ana/decks/site"}}}));
  EXPECT_EQ(backend.count("local_list"), lists + 1);
  EXPECT_EQ(js("return document.getElementById('error').hidden;"), true) << "a new click clears the error line";

  // Open folder: a refusal shows in the error line; a success redraws.
  backend.failures["local_open"] = "A folder is already being chosen.";
  click("#open-folder");
  EXPECT_TRUE(wait_js("document.getElementById('error').textContent === 'A folder is already being chosen.'"));
  backend.failures.clear();
  backend.local = {folder("site", "stopped"), folder("new-one", "idle")};
  // Counted anew, so that only what follows the second click is compared.
  lists = backend.count("local_list");
  click("#open-folder");
  EXPECT_TRUE(wait_js("document.querySelectorAll('#local-list .item').length === 2"));
  EXPECT_EQ(backend.count("local_list"), lists + 1);
  EXPECT_EQ(js("return [document.getElementById('error').hidden, document.getElementById('open-folder').disabled];"),
            (json{true, false}));
}

TEST_F(Launcher, StayLocalKeepsTheOfflineViewWhileOnline) {
  backend.reset(host_origin(), true);
  backend.local = {folder("site", "idle")};
  open_launcher("?stay=local&next=/app/settings");
  wait_offline_view();
  // Gives the page time for a hand-over that must not happen; checked at once, the address would
  // prove little.
  testing::pump_for(0.3);
  EXPECT_EQ(uri(), kLauncher + "?stay=local&next=/app/settings");
  json seen = js(kReadView);
  EXPECT_EQ(seen["banner"], (json{"banner back", "On this computer",
                                  "Present a deck folder or a saved deck without signing in.", "Open dashboard"}));
  EXPECT_EQ(seen["hostName"], nullptr) << "the host-name sentence was replaced";
  EXPECT_EQ(seen["local"].size(), 1u);
  screenshot("stay-local");

  // Only the banner button goes on, to host + next, with stay on too.
  js("document.getElementById('retry').click(); return 1;");
  EXPECT_TRUE(wait_uri(host_origin() + "/app/settings")) << uri();
}

TEST_F(Launcher, TheBannerButtonSaysWhichHostItCannotReach) {
  // No answer yet: no host name to give.
  backend.failures["launcher_state"] = "Command launcher_state not found";
  open_launcher("?next=/app/local");
  wait_offline_view();
  EXPECT_EQ(js(kReadView)["hostName"], "The deck host");
  js("document.getElementById('retry').click(); return 1;");
  ASSERT_TRUE(wait_js("!document.getElementById('error').hidden"));
  EXPECT_EQ(js("const r = document.getElementById('retry'); return [document.getElementById('error').textContent, "
               "r.textContent, r.disabled];"),
            (json{"Still can't reach the deck host.", "Try again", false}));

  // An answer that says offline names the host.
  backend.failures.clear();
  js("document.getElementById('retry').click(); return 1;");
  const std::string name = "127.0.0.1:" + std::to_string(deck_host->port());
  EXPECT_TRUE(wait_js("document.getElementById('error').textContent === \"Still can't reach " + name + ".\""));

  // Reachable: the page goes on to host + next; the button stays disabled.
  backend.hold.insert("launcher_state");
  // The answer is made up at release, so the held call already reports the host as reachable.
  backend.state["online"] = true;
  js("document.getElementById('retry').click(); return 1;");
  ASSERT_TRUE(testing::pump_until([] { return !backend.held["launcher_state"].empty(); }, 5));
  EXPECT_EQ(js("return document.getElementById('retry').disabled;"), true);
  backend.release("launcher_state");
  EXPECT_TRUE(wait_uri(host_origin() + "/app/local")) << uri();
}

TEST_F(Launcher, LocalAndOfflinePathsScrollToTheFolderGroup) {
  struct Case {
    std::string query;
    bool scrolls;
  };
  // Scrolling compares the path in its own case, unlike the choice of the dashboard path:
  // "/APP/Local" is accepted as a destination but does not scroll.
  const std::vector<Case> cases = {
      {"?next=/app/local", true}, {"?next=/app/offline", true}, {"?next=/app/local/x", true},
      {"?next=/APP/Local", false}, {"", false},                 {"?next=/app/settings", false},
  };
  // Fourteen copies and six folders make the page taller than the window; without that there would
  // be nothing to scroll and the cases could not be told apart.
  for (int i = 0; i < 14; ++i) backend.offline.push_back(copy("c" + std::to_string(i), "Deck", "deck", 1 << 20));
  for (int i = 0; i < 6; ++i) backend.local.push_back(folder("f" + std::to_string(i), "idle"));
  for (const auto& c : cases) {
    // wait_offline_view() waits for list calls by their count, and calls left from the previous
    // case would satisfy it too early.
    backend.calls.clear();
    open_launcher(c.query);
    wait_offline_view();
    testing::pump_for(0.2);
    json r = js(R"js(
      const group = document.querySelectorAll('#offline .group')[1];
      const max = document.scrollingElement.scrollHeight - innerHeight;
      return [scrollY, Math.round(group.getBoundingClientRect().top), max];
    )js");
    if (c.scrolls) {
      EXPECT_GT(r[0].get<double>(), 0) << c.query << " " << r;
      // Either the folder group's top is at the top of the window, or the page is at its very end
      // and cannot scroll further. One pixel is allowed for rounding.
      EXPECT_TRUE(std::abs(r[1].get<double>()) <= 1 || std::abs(r[0].get<double>() - r[2].get<double>()) <= 1)
          << c.query << " " << r;
    } else {
      EXPECT_EQ(r[0].get<double>(), 0) << c.query << " " << r;
    }
  }
}

// ---------------------------------------------------------------------------
// Events, timing and the re-check

TEST_F(Launcher, PageEventsRedrawTheLists) {
  // The backend is changed before each event, since an event only makes the page ask for the list
  // again and the new rows come from that answer.
  backend.local = {folder("site", "idle")};
  open_launcher("");
  wait_offline_view();
  // A folder that starts: the list is drawn again at each "local" event.
  backend.local = {folder("site", "starting")};
  js("window.__reraShell._emit('local', { path: '/home/ana/decks/site', phase: 'starting' }); return 1;");
  EXPECT_TRUE(wait_js("document.querySelector('#local-list .pill') && "
                      "document.querySelector('#local-list .pill').textContent === 'starting…'"));
  EXPECT_EQ(js("return document.querySelectorAll('#local-list button').length;"), 0);
  backend.local = {folder("site", "running")};
  js("window.__reraShell._emit('local', { path: '/home/ana/decks/site', phase: 'running' }); return 1;");
  EXPECT_TRUE(wait_js("document.querySelector('#local-list .pill.running')"));
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#local-list button')).map((b) => b.textContent);"),
            (json{"Present", "Presenter view", "Stop"}));

  // "offline" draws the saved copies again; other events draw nothing.
  int offline_lists = backend.count("offline_list");
  int local_lists = backend.count("local_list");
  backend.offline = {copy("c1", "New copy", "new", 100000)};
  // Both events are sent from one script, "signin" first, so a list call caused by it would show
  // up in the counts below.
  js("window.__reraShell._emit('signin', { state: 'idle' }); window.__reraShell._emit('offline', []); return 1;");
  EXPECT_TRUE(wait_js("document.querySelectorAll('#offline-list .item').length === 1"));
  EXPECT_EQ(backend.count("offline_list"), offline_lists + 1);
  EXPECT_EQ(backend.count("local_list"), local_lists);
  EXPECT_EQ(js("return document.getElementById('offline-empty').hidden;"), true);
}

TEST_F(Launcher, TheSlowTextAppearsOnlyWhenTheHostCheckTakesLong) {
  // Without an answer the page stays in its connecting view, where the slow text belongs.
  backend.hold.insert("launcher_state");
  open_launcher("");
  ASSERT_TRUE(testing::pump_until([] { return backend.count("launcher_state") == 1; }, 10));
  // Taken when the test notices the call, slightly after the page's own timer began. The slow text
  // can therefore come a little early on this clock, never late by it.
  auto asked = std::chrono::steady_clock::now();
  // Reads the view a given number of seconds after `asked`, not after the previous reading, so
  // delays do not add up.
  auto at = [&](double seconds) {
    testing::pump_until([&] { return std::chrono::steady_clock::now() - asked >= std::chrono::duration<double>(seconds); },
                        seconds + 1);
    return js("return [document.getElementById('connecting').hidden, "
              "document.getElementById('connecting-text').textContent];");
  };
  // A second before the page's timer (1.2 s, started before the call) ends, and a second after.
  EXPECT_EQ(at(0.2), (json{false, "Opening Vessa Rera…"}));
  EXPECT_EQ(at(2.2), (json{false, "Reaching the deck host…"}));
  screenshot("connecting-slow");
  backend.release("launcher_state");
  wait_offline_view();
  EXPECT_EQ(js(kReadView)["banner"][1], "You're offline");

  // An answer within the time: the slow text never comes.
  backend.reset(host_origin(), false);
  backend.hold.insert("launcher_state");
  open_launcher("");
  ASSERT_TRUE(testing::pump_until([] { return backend.count("launcher_state") == 1; }, 10));
  testing::pump_for(0.1);  // a second and more before the timer runs out
  backend.release("launcher_state");
  wait_offline_view();
  // 0.1 s before the release and 1.3 s here make 1.4 s, past the 1.2 s at which the text would
  // have changed. The text can still be read although the connecting view is hidden by now.
  testing::pump_for(1.3);
  EXPECT_EQ(js("return document.getElementById('connecting-text').textContent;"), "Opening Vessa Rera…");
}

TEST_F(Launcher, TheRecheckSaysWhenTheHostIsBackButStays) {
  backend.offline = {copy("c1", "Talk", "talk", 4096)};
  open_launcher("");
  wait_offline_view();
  EXPECT_EQ(backend.count("launcher_state"), 1);
  backend.state["online"] = true;
  // The limit of 13 s leaves 3 s beyond the page's interval for a slow machine.
  ASSERT_TRUE(wait_js("document.getElementById('banner-title').textContent === 'Back online'", 13));
  // Timed between the two checks as they came, which a busy machine can
  // only draw apart: the page's timer starts once the first has answered.
  ASSERT_EQ(backend.state_asked.size(), 2u);
  double waited = std::chrono::duration<double>(backend.state_asked[1] - backend.state_asked[0]).count();
  // Half a second of tolerance below the interval, so small timer differences do not fail the
  // test.
  EXPECT_GT(waited, 9.5) << "the re-check runs every 10 s";
  // The result is not looked at here, because the exact counts are checked below. The short pump
  // after it leaves room for a surplus call to show up.
  testing::pump_until([] { return backend.count("offline_list") == 2 && backend.count("local_list") == 2; }, 10);
  testing::pump_for(0.3);
  json seen = js(kReadView);
  EXPECT_EQ(seen["banner"],
            (json{"banner back", "Back online", "The dashboard is reachable again.", "Open dashboard"}));
  EXPECT_EQ(backend.count("launcher_state"), 2);
  EXPECT_EQ(backend.count("offline_list"), 2) << "both lists drawn again";
  EXPECT_EQ(backend.count("local_list"), 2);
  EXPECT_EQ(uri(), kLauncher) << "the page never leaves by itself";
  screenshot("back-online");
}

// ---------------------------------------------------------------------------
// The page's look: colour scheme, motion, narrow windows, hidden elements,
// long texts

TEST_F(Launcher, DarkSchemeAndReducedMotionFollowTheSystem) {
  // Reads the colours as the page computes them, and the animation names of the large and the
  // small mark. The tokens are trimmed because a custom property may keep the space after its
  // colon.
  const char* read = R"js(
    const root = getComputedStyle(document.documentElement);
    const tokens = ['--bg', '--panel', '--fg', '--muted', '--line', '--accent', '--accent-fg', '--danger', '--ok']
      .map((t) => root.getPropertyValue(t).trim());
    const mark = document.querySelector('.mark:not(.small)');
    const paint = (c, p) => getComputedStyle(mark.querySelector('.' + c))[p];
    return { tokens, body: getComputedStyle(document.body).backgroundColor,
             mark: [paint('m-page', 'fill'), paint('m-fold', 'fill'), paint('m-slide', 'fill'),
                    paint('m-play', 'fill'), paint('m-play', 'stroke')],
             animation: getComputedStyle(mark).animationName,
             small: getComputedStyle(document.querySelector('.mark.small')).animationName };
  )js";
  // `body` is the first token in decimal form: #f6f8fb is 246, 248, 251. The two have to be
  // changed together.
  const json light = {
      {"tokens", {"#f6f8fb", "#ffffff", "#0b1a2b", "#5b6b7c", "#d6dee8", "#0b6b7d", "#ffffff", "#c2410c", "#15803d"}},
      {"body", "rgb(246, 248, 251)"},
      {"mark", {"rgb(242, 88, 42)", "rgb(255, 169, 140)", "rgb(6, 35, 56)", "rgb(242, 88, 42)", "rgb(242, 88, 42)"}}};
  const json dark = {
      {"tokens", {"#06121e", "#0b1d2d", "#e6f0f8", "#93a8bb", "#1d3346", "#5eead4", "#04212b", "#fb923c", "#4ade80"}},
      {"body", "rgb(6, 18, 30)"},
      {"mark",
       {"rgb(255, 107, 61)", "rgb(255, 177, 153)", "rgb(255, 255, 255)", "rgb(255, 107, 61)", "rgb(255, 107, 61)"}}};
  struct Case {
    bool dark;
    bool animations;
  };
  // All four combinations, which shows that the colour scheme and the animation do not depend on
  // each other.
  const std::vector<Case> cases = {{false, true}, {true, true}, {false, false}, {true, false}};
  GtkSettings* settings = gtk_settings_get_default();
  for (const auto& c : cases) {
    // The web view takes its preferred colour scheme and its reduced-motion setting from these two
    // GTK settings.
    g_object_set(settings, "gtk-application-prefer-dark-theme", c.dark, "gtk-enable-animations", c.animations,
                 nullptr);
    backend.reset(host_origin(), false);
    // Keeps the connecting view, with the large animated mark, on screen while the styles are
    // read.
    backend.hold.insert("launcher_state");
    open_launcher("");
    ASSERT_TRUE(testing::pump_until([] { return backend.count("launcher_state") == 1; }, 10));
    json expected = c.dark ? dark : light;
    expected["animation"] = c.animations ? "breathe" : "none";
    expected["small"] = "none";
    EXPECT_EQ(js(read), expected) << "dark " << c.dark << ", animations " << c.animations;
    if (c.dark && c.animations) screenshot("connecting-dark");
  }
  // The settings apply to the whole process, so later tests need them put back.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-enable-animations", TRUE, nullptr);
}

TEST_F(Launcher, NarrowWindowsStackTheBannerAndEntries) {
  // A name of 300 letters without a break is wider than any of the tested windows, so the title
  // has to be cut at each width.
  backend.local = {folder(std::string(300, 'n'), "running")};
  open_launcher("");
  wait_offline_view();
  // The "full" checks compare a width with the inside of its container, padding taken off, to
  // within a pixel. The title counts as cut when its content is wider than its box and the style
  // ends it with an ellipsis.
  const char* read = R"js(
    const banner = document.getElementById('banner');
    const item = document.querySelector('#local-list .item');
    const retry = document.getElementById('retry');
    const actions = item.querySelector('.actions');
    const title = item.querySelector('.title');
    const inner = (e) => e.clientWidth - parseFloat(getComputedStyle(e).paddingLeft) - parseFloat(getComputedStyle(e).paddingRight);
    return { width: innerWidth,
             banner: getComputedStyle(banner).flexDirection, item: getComputedStyle(item).flexDirection,
             retryFull: Math.abs(retry.offsetWidth - inner(banner)) <= 1,
             actionsFull: Math.abs(actions.offsetWidth - inner(item)) <= 1,
             titleCut: title.scrollWidth > title.clientWidth && getComputedStyle(title).textOverflow === 'ellipsis',
             titleOneLine: title.offsetHeight < 30,
             buttonsWhole: Array.from(actions.children).every((b) => b.scrollWidth <= b.clientWidth) };
  )js";
  auto w = main_window();
  // 560 is the widest window with the stacked layout, so 561 and 560 test both sides of the limit;
  // 420 is well inside it.
  for (int width : {561, 560, 420}) {
    w->set_size(width, 640);
    // Resizing takes effect later than the call, so the page's own width is awaited before
    // anything is measured.
    ASSERT_TRUE(wait_js("innerWidth === " + std::to_string(width), 5)) << width;
    testing::pump_for(0.1);
    json r = js(read);
    bool narrow = width <= 560;
    EXPECT_EQ(r["banner"], narrow ? "column" : "row") << r;
    EXPECT_EQ(r["item"], narrow ? "column" : "row") << r;
    EXPECT_EQ(r["retryFull"], narrow) << r;
    EXPECT_EQ(r["actionsFull"], narrow) << r;
    EXPECT_EQ(r["titleCut"], true) << r;
    EXPECT_EQ(r["titleOneLine"], true) << r;
    EXPECT_EQ(r["buttonsWhole"], true) << r;
    if (width == 420) screenshot("offline-view-narrow");
  }
  // The window is shared by all tests, which expect the size main_window() gave it.
  w->set_size(900, 640);
  ASSERT_TRUE(wait_js("innerWidth === 900", 5));

  // The small mark is drawn at its full 28 px, whatever the button classes do.
  EXPECT_EQ(js("return Math.round(document.querySelector('.mark.small .m-page').getBoundingClientRect().height);"),
            28);

  // The hidden attribute beats any display a class gives.
  EXPECT_EQ(js("const e = document.getElementById('local-empty'); e.className = 'btn item banner'; "
               "return [e.hidden, getComputedStyle(e).display];"),
            (json{true, "none"}));
}

}  // namespace
}  // namespace vr

// The environment is set before the framework starts, so the web view sees it from the beginning.
// The command handler and the deck host follow before the tests run, since the first fixture
// already opens the window and needs the host's port.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vr;
  // Dates are written in the page's default locale; pin it.
  setenv("LANG", "en_US.UTF-8", 1);
  // LC_ALL and LANGUAGE take precedence over LANG, so they have to go for the pinned locale to
  // count.
  unsetenv("LC_ALL");
  unsetenv("LANGUAGE");
  setenv("TZ", "UTC", 1);
  framework = vr::testing::start_test_framework(argc, argv, "example.vessarera.test.launcher");
  if (!framework) return 1;
  vr::testing::serve_launcher(*framework, handle_command);
  deck_host = new vr::testing::PageServer();
  // Gives the dashboard paths used by the tests a real page to land on, each with the same simple
  // content.
  for (const char* path : {"/app/", "/app", "/app/settings", "/app/local", "/app/offline"})
    deck_host->page(path, "<!doctype html><title>dashboard</title><h1>Dashboard</h1>");
  return RUN_ALL_TESTS();
}
