// The bridge, page events and the shell shim's META, against fake windows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/hooks.h"
#include "app/settings/recent.h"
#include "app/windows/rera_url.h"
#include "app/state.h"
#include "bridge/commands.h"
#include "bridge/events.h"
#include "bridge/scheme.h"
#include "bridge/shim.h"
#include "fake_platform.h"
#include "net/hosts.h"
#include "settings_fixture.h"

namespace vr {
namespace {

using testing::FakeApp;
using testing::FakeWindow;

// Records every answer and the thread that gave it.
class Recorder : public SchemeResponder {
 public:
  // Answers may come from another thread, so the list, the thread id and the wake-up go under one
  // mutex. thread_ is overwritten by each answer and identifies the answering thread clearly only
  // while there is just one.
  void respond(SchemeResponse response) override {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(response));
    thread_ = std::this_thread::get_id();
    changed_.notify_all();
  }
  // Returns at once when an answer is already there, and false when the time runs out. It looks
  // for a first answer only; a test that must rule out a second one has to pause and then check
  // count().
  bool wait(double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !answers_.empty(); });
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  // Calling front() on an empty vector is undefined, so a missing answer becomes a response with
  // status 0, which shows up as a failed comparison in the test.
  SchemeResponse first() {
    std::lock_guard lock(mutex_);
    return answers_.empty() ? SchemeResponse{0, "", {}, "(no answer)"} : answers_.front();
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SchemeResponse> answers_;
  std::thread::id thread_;
};

// A window that can also be dragged and asked about full screen.
class ShareWindow : public FakeWindow {
 public:
  using FakeWindow::FakeWindow;
  void start_drag() override { log.push_back("drag"); }
  std::optional<bool> is_fullscreen() override { return fullscreen; }
  // What is_fullscreen() reports. The share-fit table sets it to true to check that a full-screen
  // window is not resized.
  std::optional<bool> fullscreen = false;
};

// The label "share" selects ShareWindow, which the share-fit test relies on when it casts the
// pointer back. The app and the caller share ownership, so a test can still read a window's log
// after removing it from app.open.
std::shared_ptr<FakeWindow> add_window(FakeApp& app, const std::string& label, const std::string& url) {
  WindowSpec spec;
  spec.label = label;
  spec.url = url;
  auto window = label == "share" ? std::make_shared<ShareWindow>(spec) : std::make_shared<FakeWindow>(spec);
  app.open[label] = window;
  return window;
}

// One request through the bridge, on this thread; exactly one answer.
SchemeResponse ask(App& app, const std::string& label, const std::string& path_and_query,
                   const std::string& body = "") {
  // Calls handle_bridge_request directly instead of handle_scheme_request, so the answer is
  // already recorded when the call returns and no waiting is needed. An empty body is sent as a
  // GET, which means the empty-body case of bc arrives as a GET as well.
  auto out = std::make_shared<Recorder>();
  SchemeRequest request{body.empty() ? "GET" : "POST", "vdshell://localhost/" + path_and_query, {}, label};
  handle_bridge_request(bridge_request_from(app, std::move(request), SchemeBody{SchemeBody::Status::Complete, body}, out));
  EXPECT_EQ(out->count(), 1u) << path_and_query;
  return out->first();
}

// Builds addresses on the configured host, so the tables hold for whichever host that is. The path
// must bring its own leading slash.
std::string hosted(const std::string& path) {
  std::string host = rera_host_text();
  return host + path;
}

// Text that does not parse fails the test, but about:blank is returned so that the optional is not
// dereferenced while empty and the remaining cases still run.
Url url(const std::string& text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *Url::parse("about:blank");
}

// Answers are compared as exact text, so spacing and key order count: "error" comes before "ok".
// refusal() pastes its text in unescaped, so the text must hold no quotes or backslashes.
const std::string kOk = R"({"ok":true})";
const std::string kNotOk = R"({"ok":false})";
std::string refusal(const std::string& text) { return R"({"error":")" + text + R"(","ok":false})"; }

// Remembers a variable on construction and restores it at the end of the scope; changing it in
// between is left to the test. An unset variable is kept apart from an empty one, which matters
// for RERA_DEBUG, where an empty value still turns logging on. The name is held as a pointer and
// must outlive the object.
class Env {
 public:
  explicit Env(const char* name) : name_(name) {
    if (const char* v = getenv(name)) saved_ = v;
  }
  ~Env() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// ---------------------------------------------------------------------------
TEST(JsonQuote, EscapesWhatAScriptNeedsAndKeepsTheRest) {
  // Quotes, backslashes and control characters below U+0020 are escaped; DEL, U+2028, U+2029 and
  // other Unicode text pass through as they are. "</script>" is kept too, so the result suits a
  // script that is evaluated directly, not one embedded in HTML. The row with a NUL gives its
  // length, 4, because a plain literal would end at the first byte.
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\decks\\", R"("C:\\decks\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028sep\u2029", "\"line\u2028sep\u2029\""},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"</script><!--", R"("</script><!--")"},
      {"'single'", R"("'single'")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_quote(c.text), c.quoted) << c.text;
    // What a script parser reads back is the text itself.
    EXPECT_EQ(nlohmann::json::parse(json_quote(c.text)).get<std::string>(), c.text) << c.text;
  }
}

TEST(PageEvents, GoToTheMainWindowOnlyAsOneCall) {
  FakeApp app;
  auto main = add_window(app, "main", "app://localhost/index.html");
  auto rera = add_window(app, "rera", hosted("/@ana/talk/"));
  auto share = add_window(app, "share", hosted("/@ana/talk/?projector"));

  // nlohmann::json sorts its keys, so "path" is expected before "phase" although it is given
  // second. The newline and quotes inside the value must come out escaped, or the script would not
  // parse.
  emit_to_shell(app, "local", nlohmann::json{{"phase", "running"}, {"path", "/home/a \"b\"\\c\nd"}});
  emit_to_shell(app, "offline", nlohmann::json::array());
  // ordered_json keeps the order of insertion: "state" stays before "code", where the sorted type
  // would swap them. This shows that emit_to_shell takes both types and does not convert one into
  // the other.
  nlohmann::ordered_json record;
  record["state"] = "waiting";
  record["code"] = "ABCD-2345";
  emit_to_shell(app, "signin", record);
  emit_to_shell(app, "we\"ird\n", nlohmann::json(nullptr));
  EXPECT_EQ(
      main->log,
      (std::vector<std::string>{
          R"(eval window.__reraShell&&window.__reraShell._emit("local",{"path":"/home/a \"b\"\\c\nd","phase":"running"}))",
          R"(eval window.__reraShell&&window.__reraShell._emit("offline",[]))",
          R"(eval window.__reraShell&&window.__reraShell._emit("signin",{"state":"waiting","code":"ABCD-2345"}))",
          R"(eval window.__reraShell&&window.__reraShell._emit("we\"ird\n",null))",
      }));
  EXPECT_TRUE(rera->log.empty());
  EXPECT_TRUE(share->log.empty());

  // A payload that cannot be written as JSON is dropped.
  main->log.clear();
  // These two bytes are not UTF-8, which nlohmann's dump refuses by throwing in its default mode.
  // The failure must neither leave emit_to_shell nor produce a partly written call.
  emit_to_shell(app, "local", nlohmann::json{{"path", "\xff\xfe"}});
  EXPECT_TRUE(main->log.empty());

  // Without a main window nothing is evaluated anywhere.
  app.open.erase("main");
  emit_to_shell(app, "local", nlohmann::json{{"phase", "idle"}});
  emit_to_shell(app, "signin", record);
  EXPECT_TRUE(rera->log.empty());
  EXPECT_TRUE(share->log.empty());
}

TEST(ShellShim, MetaIsCompactInItsOrderWithoutTrailingSlashes) {
  EXPECT_EQ(
      shell_meta_json("https://h.example:8443///", "1.2.3"),
      R"({"bridge":"vdshell://localhost/","reraHost":"https://h.example:8443","platform":"linux","version":"1.2.3"})");
  EXPECT_EQ(
      shell_meta_json("https://h.example/base/", "0.3.1"),
      R"({"bridge":"vdshell://localhost/","reraHost":"https://h.example/base","platform":"linux","version":"0.3.1"})");

  std::string_view placeholder = "__RERA_SHELL_META__";
  size_t first = kShellShimTemplate.find(placeholder);
  ASSERT_NE(first, std::string_view::npos);
  // Searching again from first + 1 shows that the placeholder occurs exactly once, so one
  // replacement is enough to fill in the template.
  EXPECT_EQ(kShellShimTemplate.find(placeholder, first + 1), std::string_view::npos);
  std::string script = shell_shim_script();
  EXPECT_EQ(script.find(placeholder), std::string::npos);
  EXPECT_NE(script.find("const META = " + shell_meta_json(rera_host_text(), version_string()) + ";"),
            std::string::npos);
  // The script's length must be the template's, less the placeholder, plus the META text. Together
  // with the checks above, this catches text that was lost or added elsewhere during the
  // replacement.
  EXPECT_EQ(script.size(), kShellShimTemplate.size() - placeholder.size() +
                               shell_meta_json(rera_host_text(), version_string()).size());
}

// ---------------------------------------------------------------------------
TEST(BridgeScheme, RightsByWindowLabel) {
  // With RERA_DEBUG unset, the allowed log requests in this sweep print nothing. The Env object
  // restores the variable afterwards.
  Env debug("RERA_DEBUG");
  unsetenv("RERA_DEBUG");
  // Which of main, rera and share may ask; any other label gets the
  // commands open to every window.
  struct Row {
    std::string command;
    bool main, rera, share, other;
  } rows[] = {
      {"bc", false, true, true, false},          {"log", true, true, true, true},
      {"home", true, true, true, true},          {"title", true, true, false, false},
      {"external", true, true, true, true},      {"share-open", false, true, false, false},
      {"share-drag", false, false, true, false}, {"share-fill", false, false, true, false},
      {"share-fit", false, false, true, false},  {"share-close", false, true, true, false},
      {"share-state", true, true, true, true},
  };
  // Ties the table to the command list: a command added to kBridgeCommands fails here until it has
  // a row that says which windows may use it.
  ASSERT_EQ(std::size(rows), kBridgeCommands.size());
  for (const Row& row : rows) {
    // The empty label and "Main" use the same column. Labels are compared with case, so "Main" is
    // not the main window and gets only log, home, external and share-state.
    std::pair<std::string, bool> labels[] = {
        {"main", row.main}, {"rera", row.rera}, {"share", row.share}, {"", row.other}, {"Main", row.other}};
    for (const auto& [label, allowed] : labels) {
      FakeApp app;  // no windows: an allowed command acts on nothing
      SchemeResponse answer = ask(app, label, row.command);
      if (allowed) {
        // An allowed command may still fail for a reason of its own, since it gets no arguments
        // here: bc has no body and external has no url. So the only thing checked is that the
        // answer is not the refusal for the window.
        EXPECT_NE(answer.body, refusal("not from this window")) << row.command << " from " << label;
      } else {
        EXPECT_EQ(answer.status, 403) << row.command << " from " << label;
        EXPECT_EQ(answer.body, refusal("not from this window")) << row.command << " from " << label;
      }
      EXPECT_EQ(bridge_allows(row.command, label), allowed) << row.command << " from " << label;
    }
  }
  // The rights are judged before the query is read.
  FakeApp app;
  // The main window shows the very deck it asks to share and is refused all the same: the right
  // comes from the window's label, not from the page in it.
  add_window(app, "main", hosted("/@ana/talk/"));
  EXPECT_EQ(ask(app, "main", "share-open?url=" + form_urlencode(hosted("/@ana/talk/?projector"))).body,
            refusal("not from this window"));
  EXPECT_TRUE(app.created.empty());
}

TEST(BridgeScheme, TheCommandIsThePathWithoutItsLeadingSlashes) {
  // The command is what remains after the leading slashes and before the query, compared exactly.
  // A trailing slash, another case or an encoded "%2D" makes it unknown, because the path is not
  // decoded. Text that is no address at all gets the same 403 as an unknown command.
  struct Case {
    std::string uri;
    int status;
    std::string body;
  } cases[] = {
      {"vdshell://localhost/share-state", 200, R"({"ok":true,"shareOpen":false})"},
      {"vdshell://localhost//share-state", 200, R"({"ok":true,"shareOpen":false})"},
      {"vdshell://localhost/share-state?x=1&y", 200, R"({"ok":true,"shareOpen":false})"},
      {"vdshell://localhost/share-state/", 403, refusal("unknown command")},
      {"vdshell://localhost/Share-state", 403, refusal("unknown command")},
      {"vdshell://localhost/share%2Dstate", 403, refusal("unknown command")},
      {"vdshell://localhost/share-state/x", 403, refusal("unknown command")},
      {"vdshell://localhost/", 403, refusal("unknown command")},
      {"vdshell://localhost", 403, refusal("unknown command")},
      {"vdshell://localhost/?share-state", 403, refusal("unknown command")},
      {"vdshell://localhost/frobnicate", 403, refusal("unknown command")},
      {"not a uri", 403, refusal("unknown command")},
  };
  for (const Case& c : cases) {
    FakeApp app;
    auto out = std::make_shared<Recorder>();
    handle_bridge_request(bridge_request_from(app, SchemeRequest{"GET", c.uri, {}, "rera"}, SchemeBody{}, out));
    ASSERT_EQ(out->count(), 1u) << c.uri;
    SchemeResponse answer = out->first();
    EXPECT_EQ(answer.status, c.status) << c.uri;
    EXPECT_EQ(answer.body, c.body) << c.uri;
    EXPECT_EQ(answer.content_type, "application/json");
    // The headers are the same for accepted and refused requests, so a page on another origin can
    // read the reason for a refusal as well.
    EXPECT_EQ(answer.headers, (std::vector<std::pair<std::string, std::string>>{{"Access-Control-Allow-Origin", "*"},
                                                                                {"Cache-Control", "no-store"}}));
  }
}

TEST(BridgeScheme, OptionsIsAnsweredAtOnceOnTheCallingThread) {
  // The second address names no known command and still gets 204, so OPTIONS is answered before
  // the command is looked at.
  for (std::string uri : {"vdshell://localhost/share-state", "vdshell://localhost/anything/at/all?x"}) {
    FakeApp app;
    auto out = std::make_shared<Recorder>();
    EXPECT_FALSE(handle_scheme_request(app, SchemeRequest{"OPTIONS", uri, {}, "main"}, out));
    ASSERT_EQ(out->count(), 1u);  // answered before the call returned
    EXPECT_EQ(out->thread(), std::this_thread::get_id());
    SchemeResponse answer = out->first();
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Access-Control-Allow-Origin", "*"},
                                                                {"Access-Control-Allow-Methods", "GET, POST"},
                                                                {"Access-Control-Allow-Headers", "content-type"}}));
  }
}

TEST(BridgeScheme, EveryOtherRequestIsAnsweredOnceOffTheCallingThread) {
  FakeApp app;
  std::vector<std::shared_ptr<Recorder>> answers;
  const char* methods[] = {"GET", "POST", "PUT", "HEAD"};
  for (int i = 0; i < 64; ++i) {
    auto out = std::make_shared<Recorder>();
    answers.push_back(out);
    // Odd numbers ask for share-state and even ones for an unknown command. As the methods repeat
    // every four requests, POST and HEAD go with the known command, GET and PUT with the unknown
    // one, and none of them changes the answer.
    std::string uri = i % 2 ? "vdshell://localhost/share-state" : "vdshell://localhost/nope";
    EXPECT_FALSE(handle_scheme_request(app, SchemeRequest{methods[i % 4], uri, {}, "share"}, out));
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]->wait(10)) << i;
    EXPECT_NE(answers[i]->thread(), std::this_thread::get_id());
    EXPECT_EQ(answers[i]->first().body, i % 2 ? R"({"ok":true,"shareOpen":false})" : refusal("unknown command"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second answer would come now
  for (auto& out : answers) EXPECT_EQ(out->count(), 1u);
}

TEST(BridgeScheme, ChannelMessagesAreRelayedInTheOrderTheyCame) {
  FakeApp app;
  auto rera = add_window(app, "rera", hosted("/@ana/talk/"));
  auto share = add_window(app, "share", hosted("/@ana/talk/?projector"));
  std::vector<std::shared_ptr<Recorder>> answers;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    auto out = std::make_shared<Recorder>();
    answers.push_back(out);
    std::string data = std::to_string(i);
    std::string body = R"({"name":"sync","data":")" + data + R"("})";
    testing::send_body(handle_scheme_request(app, SchemeRequest{"POST", "vdshell://localhost/bc", {}, "rera"}, out), body);
    // The expected script is noted in the order of sending. The whole list is compared once every
    // answer is in, so a lost, repeated or swapped message shows up.
    expected.push_back(R"(eval window.__reraShell&&window.__reraShell._bc("sync",")" + data + R"("))");
  }
  for (auto& out : answers) {
    ASSERT_TRUE(out->wait(10));
    EXPECT_NE(out->thread(), std::this_thread::get_id());
    EXPECT_EQ(out->first().body, kOk);
  }
  EXPECT_EQ(share->log, expected);
  EXPECT_TRUE(rera->log.empty());
}

TEST(BridgeScheme, TitlesTakeEffectInTheOrderTheyCame) {
  FakeApp app;
  auto rera = add_window(app, "rera", "http://127.0.0.1:5173/");  // no deck of the host: no recent entry
  std::vector<std::shared_ptr<Recorder>> answers;
  // Titles may be superseded: a request overtaken by a newer one is still answered with ok but
  // need not reach the window. The log may therefore hold fewer titles than were accepted, and the
  // checks below ask only for rising numbers and the right last one.
  for (int i = 0; i < 300; ++i) {
    auto out = std::make_shared<Recorder>();
    answers.push_back(out);
    // The share window may not set titles: its requests are refused, never
    // taken for superseded ones.
    std::string label = i % 50 == 7 ? "share" : "rera";
    EXPECT_FALSE(handle_scheme_request(app, SchemeRequest{"GET", "vdshell://localhost/title?t=T" + std::to_string(i), {}, label}, out));
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]->wait(10)) << i;
    EXPECT_EQ(answers[i]->first().body, i % 50 == 7 ? refusal("not from this window") : kOk) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second answer would come now
  for (auto& out : answers) EXPECT_EQ(out->count(), 1u);
  // However many were applied, in order: the last one reported stays.
  ASSERT_FALSE(rera->log.empty());
  // 299 % 50 is 49, not 7, so the final request comes from the rera window and its title must be
  // the one that stays.
  EXPECT_EQ(rera->log.back(), "title T299");
  // Starts below zero so that T0 counts as being in order if it was applied. Equal numbers fail
  // too, so no title may be applied twice.
  int previous = -1;
  for (const std::string& entry : rera->log) {
    int n = std::stoi(entry.substr(std::string("title T").size()));
    EXPECT_GT(n, previous) << "applied out of order";
    previous = n;
  }
}

TEST(BridgeScheme, OnlyBcReadsABodyAndOnlyFromAWindowItServes) {
  const std::string good = R"({"name":"n","data":"d"})";
  // A refused window and an unknown command such as "bc/" are settled without asking for the body.
  // So are title and share-state, which means an oversized body does not stop a title from being
  // set. Leading slashes do not matter here either: "//bc" reads its body like "bc".
  struct Case {
    std::string path;
    std::string label;
    std::string body;
    std::optional<size_t> read;  // the limit asked for; nullopt: the body is never read
    std::string answer;
  } cases[] = {
      {"bc", "rera", good, kBridgeMaxBody, kOk},
      {"//bc", "share", good, kBridgeMaxBody, kOk},
      // One byte more than bc takes is read, and refused by bc itself; more is
      // never read in full.
      {"bc", "rera", std::string(kBridgeMaxBody, ' '), kBridgeMaxBody, refusal("too large")},
      {"bc", "rera", std::string(kBridgeMaxBody + 1, ' '), kBridgeMaxBody, refusal("too large")},
      {"bc", "main", good, std::nullopt, refusal("not from this window")},
      {"bc", "", good, std::nullopt, refusal("not from this window")},
      {"title?t=Deck", "rera", std::string(kBridgeMaxBody + 1, 'x'), std::nullopt, kOk},
      {"share-state", "main", "x", std::nullopt, R"({"ok":true,"shareOpen":false})"},
      {"bc/", "rera", good, std::nullopt, refusal("unknown command")},
  };
  for (const Case& c : cases) {
    FakeApp app;
    auto out = std::make_shared<Recorder>();
    // send_body hands the body to whatever handle_scheme_request returned and reports the limit it
    // was asked to read up to, or nullopt when no body was wanted.
    auto read = testing::send_body(
        handle_scheme_request(app, SchemeRequest{"POST", "vdshell://localhost/" + c.path, {}, c.label}, out), c.body);
    EXPECT_EQ(read, c.read) << c.path << " from " << c.label;
    ASSERT_TRUE(out->wait(10)) << c.path;
    EXPECT_EQ(out->first().body, c.answer) << c.path << " from " << c.label;
  }
}

TEST(BridgeScheme, QueryValueReadsFormData) {
  // The first matching name wins, names are decoded before the comparison (u%72l is url), and case
  // counts. A bare "url" gives an empty value, while an absent one gives nullopt. Only the first
  // "=" separates, so "url=x=y" gives "x=y". An invalid byte becomes U+FFFD, and a malformed
  // escape such as %zz is kept as written.
  struct Case {
    std::optional<std::string> query;
    std::string name;
    std::optional<std::string> value;
  } cases[] = {
      {std::nullopt, "url", std::nullopt},
      {"", "url", std::nullopt},
      {"url=a", "url", "a"},
      {"url=", "url", ""},
      {"url", "url", ""},
      {"url=a+b%20c&url=second", "url", "a b c"},
      {"&&x=1&&url=%E2%82%AC&", "url", "\u20ac"},
      {"u%72l=decoded+name", "url", "decoded name"},
      {"url=%FF%zz", "url", "\uFFFD%zz"},
      {"URL=x", "url", std::nullopt},
      {"a=1&url=x=y", "url", "x=y"},
      {"m=line%0Abreak", "m", "line\nbreak"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(query_value(c.query, c.name), c.value) << c.query.value_or("(none)") << " " << c.name;
}

// ---------------------------------------------------------------------------
std::string bc_body(const std::string& name, size_t total_size) {
  // Pads the data with x so that the whole body has exactly total_size bytes. For the name "n" the
  // opening takes 20 bytes and the tail 2, so a size of 100 leaves 78 for the data. A size below
  // 22 would wrap the unsigned subtraction.
  std::string body = R"({"name":)" + nlohmann::json(name).dump() + R"(,"data":")";
  std::string tail = "\"}";
  body += std::string(total_size - body.size() - tail.size(), 'x');
  return body + tail;
}

TEST(BridgeBc, ChecksTheBodyInOrder) {
  // Rows that break two rules fix the order of the checks. An oversized run of "[" is "too large",
  // not "bad body", so size comes before parsing. An overlong name with numeric data is "no data",
  // so the name's length is checked last. Both limits are inclusive, an empty name is accepted,
  // and extra keys are ignored.
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {bc_body("n", BC_MAX_BODY), kOk},
      {bc_body("n", BC_MAX_BODY + 1), refusal("too large")},
      {std::string(BC_MAX_BODY + 1, '['), refusal("too large")},
      {"", refusal("bad body")},
      {"not json", refusal("bad body")},
      {R"({"name":"a","data":"x"} trailing)", refusal("bad body")},
      {"{\"name\":\"\xff\",\"data\":\"x\"}", refusal("bad body")},
      {"[]", refusal("no name")},
      {R"("name")", refusal("no name")},
      {R"(["a","x"])", refusal("no name")},
      {R"({"name":1,"data":"x"})", refusal("no name")},
      {R"({"data":"x"})", refusal("no name")},
      {R"({"name":"a"})", refusal("no data")},
      {R"({"name":"a","data":{"slide":1}})", refusal("no data")},
      {R"({"name":")" + std::string(BC_MAX_NAME + 1, 'n') + R"(","data":1})", refusal("no data")},
      {R"({"name":")" + std::string(BC_MAX_NAME + 1, 'n') + R"(","data":"1"})", refusal("bad name")},
      {R"({"name":")" + std::string(BC_MAX_NAME, 'n') + R"(","data":"1"})", kOk},
      {R"({"name":"","data":"1","extra":true})", kOk},
  };
  for (const Case& c : cases) {
    // There are no windows, so ok only means that the body was accepted, not that a message was
    // delivered.
    FakeApp app;
    EXPECT_EQ(ask(app, "rera", "bc", c.body).body, c.answer) << c.body.substr(0, 80);
  }
}

TEST(BridgeBc, RelaysOnlyBetweenWindowsOfTheSameDeck) {
  // The list of trusted ports outlives a single test, so the port is taken out again at the end;
  // otherwise later tests would start with 4123 trusted.
  trust_loopback_port(4123);
  // The data is a string that happens to contain JSON. It must arrive as that same string, quoted
  // once more for the script, and not as an object.
  const std::string body = R"({"name":"sync \"1\"","data":"{\"slide\":3,\"note\":\"a\\nb\"}"})";
  const std::string script =
      R"(eval window.__reraShell&&window.__reraShell._bc("sync \"1\"","{\"slide\":3,\"note\":\"a\\nb\"}"))";
  // Host and port must match, and so must the owner and deck parts of the path. Page, query and
  // fragment do not count. On a local server whose paths have no "@" part, any two pages belong
  // together, as "/" and "/slides/2" do. A window whose address does not parse gets nothing.
  struct Case {
    std::string rera_url, share_url;
    bool relayed;
  } cases[] = {
      {hosted("/@ana/talk/"), hosted("/@ana/talk/?projector"), true},
      {hosted("/@ana/talk/3"), hosted("/@ana/talk/?projector#5"), true},
      {hosted("/@ana/talk/"), hosted("/@ana/other/?projector"), false},
      {hosted("/@ana/talk/"), hosted("/app/"), false},
      {"http://127.0.0.1:4123/@ana/talk/index.html", "http://127.0.0.1:4123/@ana/talk/?projector", true},
      {"http://127.0.0.1:4123/@ana/talk/", "http://127.0.0.1:4123/@bob/talk/", false},
      {"http://127.0.0.1:4123/", "http://127.0.0.1:4123/slides/2?projector", true},
      {"http://127.0.0.1:4123/", "http://127.0.0.1:4124/?projector", false},
      {"http://127.0.0.1:4123/", "not a url", false},
  };
  for (const Case& c : cases) {
    // Each pair is tried in both directions. The sender gets ok even when nothing was relayed, so
    // the answer does not tell it whether the other window shows the same deck.
    for (std::string from : {"rera", "share"}) {
      FakeApp app;
      auto rera = add_window(app, "rera", c.rera_url);
      auto share = add_window(app, "share", c.share_url);
      EXPECT_EQ(ask(app, from, "bc", body).body, kOk);
      auto& target = from == "rera" ? share : rera;
      auto& asking = from == "rera" ? rera : share;
      EXPECT_EQ(target->log, c.relayed ? std::vector<std::string>{script} : std::vector<std::string>{})
          << c.rera_url << " " << c.share_url << " from " << from;
      EXPECT_TRUE(asking->log.empty());
    }
  }
  // The other window is missing: nothing happens.
  FakeApp app;
  auto rera = add_window(app, "rera", hosted("/@ana/talk/"));
  EXPECT_EQ(ask(app, "rera", "bc", body).body, kOk);
  EXPECT_TRUE(rera->log.empty());
  untrust_loopback_port(4123);
}

TEST(BridgeBc, SameDeckRules) {
  trust_loopback_port(4123);
  // Two addresses match when their origin and their rera_path_of agree. Paths without an "@" part
  // are reduced to "/", so "/mydeck/1" and "/mydeck/2" on the host count as the same. Data
  // addresses do not match even when identical.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {hosted("/@ana/talk/"), hosted("/@ana/talk/notes?x#y"), true},
      {hosted("/@ana/talk"), hosted("/@ana/talk/"), true},
      {hosted("/@ana/talk/"), hosted("/@ana/TALK/"), false},
      {hosted("/mydeck/1"), hosted("/mydeck/2"), true},
      {hosted("/app/"), hosted("/app/"), true},  // neither names a deck: both "/"
      {hosted("/app/x"), hosted("/api/x"), true},
      {hosted("/@ana/talk/"), "http://127.0.0.1:4123/@ana/talk/", false},
      {"http://127.0.0.1:4123/@ana/talk/a", "http://127.0.0.1:4123/@ana/talk/b", true},
      {"http://127.0.0.1:4123/@ana", "http://127.0.0.1:4123/@ana/", true},
      {"http://127.0.0.1:4123/@ana/x/", "http://127.0.0.1:4123/@ana/y/", false},
      {"http://127.0.0.1:4123/a/", "http://127.0.0.1:4123/b/", true},
      {"data:text/html,a", "data:text/html,a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_same_rera(url(c.a), url(c.b)), c.same) << c.a << " " << c.b;

  // A first segment that starts with "@" is kept along with the second one; anything else gives
  // "/". With the second segment missing, the result is "/@ana//", which is why "/@ana" and
  // "/@ana/" compare as equal above. A leading empty segment, as in "//@ana/", means that the
  // first one has no "@".
  struct Path {
    std::string url, path;
  } paths[] = {
      {"http://127.0.0.1:4123/", "/"},
      {"http://127.0.0.1:4123/@ana", "/@ana//"},
      {"http://127.0.0.1:4123/@ana/talk/slides/3", "/@ana/talk/"},
      {"http://127.0.0.1:4123/@/x", "/@/x/"},
      {"http://127.0.0.1:4123/ana/@talk/", "/"},
      {"http://127.0.0.1:4123//@ana/", "/"},
      {"mailto:a@b", "/"},
  };
  for (const Path& p : paths) EXPECT_EQ(rera_path_of(url(p.url)), p.path) << p.url;
  untrust_loopback_port(4123);
}

// ---------------------------------------------------------------------------
TEST(BridgeLog, WritesOnlyWithReraDebugAndEscapesControlCharacters) {
  Env debug("RERA_DEBUG");
  FakeApp app;
  unsetenv("RERA_DEBUG");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ask(app, "main", "log?m=hello").body, kOk);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // An empty value is enough: logging depends on the variable being set, not on what it holds.
  setenv("RERA_DEBUG", "", 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ask(app, "", "log?m=hello+there").body, kOk);
  EXPECT_EQ(ask(app, "share", "log").body, kOk);
  // The message holds an encoded CR and LF followed by text that looks like one of the app's own
  // lines. Escaping the line break keeps one message on one line of output.
  EXPECT_EQ(ask(app, "rera", "log?m=fine%0D%0A%5Bdeck%5D+forged").body, kOk);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[deck page] hello there\n[deck page] \n[deck page] fine\\r\\n[deck] forged\n");

  std::string long_text;
  // Each of these characters takes two bytes in UTF-8. The limit counts characters, so what is
  // kept is twice LOG_MAX_CHARS bytes long and does not end in the middle of a character.
  for (int i = 0; i < 5000; ++i) long_text += "\u00e9";
  std::string kept;
  for (size_t i = 0; i < LOG_MAX_CHARS; ++i) kept += "\u00e9";
  // Escaping covers DEL and the range from U+0080 to U+009F as well as the low control characters,
  // since a terminal may act on those too: U+009B can start a control sequence just as ESC [ does.
  // U+2028 and a backslash already in the message stay as they are.
  struct Case {
    std::string message, line;
  } cases[] = {
      {"a\nb", "[deck page] a\\nb"},
      {"tab\there", "[deck page] tab\\there"},
      {"\x1b[2Kclear", "[deck page] \\u001b[2Kclear"},
      {std::string("nul\0", 4), "[deck page] nul\\u0000"},
      {"del\x7f nel\u0085 csi\u009b", "[deck page] del\\u007f nel\\u0085 csi\\u009b"},
      {"sep\u2028kept \\n", "[deck page] sep\u2028kept \\n"},
      {long_text, "[deck page] " + kept},
  };
  for (const Case& c : cases) EXPECT_EQ(page_log_line(c.message), c.line) << c.message.substr(0, 20);
}

TEST(BridgeHome, ByWindowAndView) {
  // Only the main window navigates, and only the exact value "local" adds the stay parameter;
  // "Local" and "remote" load the plain page. From other windows the view is ignored, and the main
  // window is brought forward with its page left alone.
  struct Case {
    std::string label, query;
    std::vector<std::string> main_log;
  } cases[] = {
      {"main", "home?view=local", {"navigate app://localhost/index.html?stay=local"}},
      {"main", "home", {"navigate app://localhost/index.html"}},
      {"main", "home?view=remote", {"navigate app://localhost/index.html"}},
      {"main", "home?view=Local", {"navigate app://localhost/index.html"}},
      {"rera", "home?view=local", {"unminimize", "show", "focus"}},
      {"share", "home", {"unminimize", "show", "focus"}},
      {"", "home?view=local", {"unminimize", "show", "focus"}},
  };
  for (const Case& c : cases) {
    FakeApp app;
    auto main = add_window(app, "main", "https://example.test/app/");
    EXPECT_EQ(ask(app, c.label, c.query).body, kOk);
    EXPECT_EQ(main->log, c.main_log) << c.label << " " << c.query;
  }
  // The parameter goes in front of the fragment and is joined with "&" only when the query already
  // has content, so "p?" becomes "p?stay=local" without a stray "&".
  EXPECT_EQ(add_stay_local(url("https://h.test/p?a=1#f")).href(), "https://h.test/p?a=1&stay=local#f");
  EXPECT_EQ(add_stay_local(url("https://h.test/p?")).href(), "https://h.test/p?stay=local");
}

// ---------------------------------------------------------------------------
TEST(BridgeTitle, CleaningTable) {
  std::string hundred(100, 'a');
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\u00e9";
  std::string eighty_accents;
  for (int i = 0; i < 80; ++i) eighty_accents += "\u00e9";
  // Control characters go first, then the text is cut to 80 characters, then the ends are trimmed.
  // Five newlines and 85 b's therefore keep 80 b's, while 79 spaces and "xyz" leave only "x". An
  // empty result gets the default title, as does text that contains "share window" or
  // "share-window" in any case; two spaces or an underscore do not match.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  My talk  ", "My talk"},
      {"", "Vessa Rera"},
      {"\x01\x02\n\t\x7f\u0085", "Vessa Rera"},
      {"Share Window", "Vessa Rera"},
      {"  the SHARE-WINDOW of x ", "Vessa Rera"},
      {"share  window", "share  window"},
      {"share_window", "share_window"},
      {hundred, std::string(80, 'a')},
      {accents, eighty_accents},
      {"a\x7f\u0085\u009fb\tc", "abc"},
      {"\u00a0\u3000 Talk \u2003\u2029", "Talk"},
      {std::string(5, '\n') + std::string(85, 'b'), std::string(80, 'b')},
      {std::string(79, ' ') + "xyz", "x"},
      {"Caf\u00e9 \U0001F600", "Caf\u00e9 \U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_title(c.in), c.out) << c.in;
}

class BridgeTitleCommand : public testing::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // Counts the requests instead of rebuilding a tray. The hook captures this fixture, so
    // TearDown must clear it before the object goes, or a later title would call into a destroyed
    // test.
    app_hooks().request_tray_rebuild = [this](App&) { ++rebuilds; };
  }
  void TearDown() override {
    app_hooks().request_tray_rebuild = nullptr;
    SettingsFixture::TearDown();
  }
  int rebuilds = 0;
};

TEST_F(BridgeTitleCommand, SetsTheWindowTitleAndTheRecentDecksTitle) {
  const std::string deck = hosted("/@ana/talk/");
  // The deck is already in the recent list, with an empty title, so the first title to arrive
  // counts as a change. The window's address has "?slide=2" added and must still find that entry.
  load(R"({"recent":[[")" + deck + R"(","",1]]})");
  auto rera = add_window(app, "rera", deck + "?slide=2");
  auto main = add_window(app, "main", hosted("/app/"));

  // The decoded text has a space in front and a newline behind. The window and the recent list
  // must both get the cleaned form.
  EXPECT_EQ(ask(app, "rera", "title?t=+Caf%C3%A9+deck%0A").body, kOk);
  EXPECT_EQ(rera->log, std::vector<std::string>{"title Caf\u00e9 deck"});
  EXPECT_EQ(settings_snapshot().recent.at(0).title, "Caf\u00e9 deck");
  EXPECT_EQ(rebuilds, 1);
  // The same title again changes nothing in the list.
  EXPECT_EQ(ask(app, "rera", "title?t=Caf%C3%A9+deck").body, kOk);
  EXPECT_EQ(rebuilds, 1);

  EXPECT_EQ(ask(app, "main", "title?t=Dashboard").body, kOk);
  EXPECT_EQ(main->log, std::vector<std::string>{"title Dashboard"});
  // Without a "t" parameter the title is cleaned as if it were empty, which gives the default. The
  // main window shows no deck here, so neither of its titles touches the list or asks for a
  // rebuild.
  EXPECT_EQ(ask(app, "main", "title").body, kOk);
  EXPECT_EQ(main->log.back(), "title Vessa Rera");
  EXPECT_EQ(rebuilds, 1);

  // A deck folder's dev server: the title, but not the recent list.
  trust_loopback_port(4123);
  rera->current_url = "http://127.0.0.1:4123/";
  EXPECT_EQ(ask(app, "rera", "title?t=Local").body, kOk);
  EXPECT_EQ(rera->log.back(), "title Local");
  EXPECT_EQ(settings_snapshot().recent.at(0).title, "Caf\u00e9 deck");
  EXPECT_EQ(rebuilds, 1);
  untrust_loopback_port(4123);

  // The asking window has gone.
  app.open.clear();
  EXPECT_EQ(ask(app, "rera", "title?t=x").body, kOk);
}

// ---------------------------------------------------------------------------
TEST(BridgeExternal, AtMostOneLinkEveryEightHundredMilliseconds) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const MonotonicTime start{std::chrono::hours(1)};
  MonotonicTime now = start;
  // The lambda refers to a local variable, so the clock must be reset before this function
  // returns. Time moves only when a step sets it, which lets the limit be checked to the
  // nanosecond without sleeping.
  bridge_clock() = [&now] { return now; };
  // The time of the last link is shared by the whole process. Clearing it here and at the end
  // keeps this test and others from using up each other's turn.
  last_external_open().with([](auto& last) { last.reset(); });
  FakeApp app;

  // Refused by the opener, yet it takes the turn.
  const std::string link = "external?url=" + form_urlencode("javascript:alert(1)");
  // More than 800 ms must pass: exactly 800 is refused and 1 ns more is accepted. That link starts
  // a new wait, so 1600 ms + 1 ns is again exactly 800 ms later and refused, and 1 ns after that
  // passes. The refusal at 900 ms does not extend the wait. A missing url is reported even during
  // the wait and uses no turn, while an empty one does use it.
  struct Step {
    nanoseconds at;
    std::string path;
    int status;
    std::string body;
  } steps[] = {
      {milliseconds(0), "external", 403, refusal("no url")},
      {milliseconds(0), link, 200, kOk},
      {milliseconds(500), link, 200, refusal("slow down")},
      {milliseconds(600), "external?url=", 200, refusal("slow down")},
      {milliseconds(800), link, 200, refusal("slow down")},
      {milliseconds(800) + nanoseconds(1), "external?url=", 200, kOk},
      {milliseconds(900), link, 200, refusal("slow down")},
      {milliseconds(1600) + nanoseconds(1), link, 200, refusal("slow down")},
      {milliseconds(1600) + nanoseconds(2), "external", 403, refusal("no url")},
      {milliseconds(1600) + nanoseconds(2), link, 200, kOk},
      {milliseconds(2400) + nanoseconds(3), link, 200, kOk},
  };
  ::testing::internal::CaptureStderr();
  for (const Step& s : steps) {
    now = start + s.at;
    SchemeResponse answer = ask(app, "rera", s.path);
    EXPECT_EQ(answer.status, s.status) << s.at.count() << " " << s.path;
    EXPECT_EQ(answer.body, s.body) << s.at.count() << " " << s.path;
  }
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("[deck] refused to open a javascript: link outside the app"), std::string::npos) << errors;
  bridge_clock() = nullptr;
  last_external_open().with([](auto& last) { last.reset(); });
}

// ---------------------------------------------------------------------------
TEST(BridgeShareOpen, SameDeckOnlyAndFocusWhenOpen) {
  const std::string deck = hosted("/@ana/talk/");
  // The address asked for is compared with the deck the rera window shows at that moment. A
  // different deck is refused with a line on stderr; a missing or relative address, or no deck
  // window, is refused silently. A window that fails to build gives the same answer to the page,
  // and the reason goes to stderr.
  struct Case {
    std::string name;
    std::optional<std::string> rera_url;  // nullopt: no deck window
    std::string query;
    std::string create_failure;
    std::string answer;
    bool created;
    std::string error_line;
  } cases[] = {
      {"same deck", deck + "2", "?url=" + form_urlencode(deck + "?projector"), "", kOk, true, ""},
      {"other deck", deck, "?url=" + form_urlencode(hosted("/@ana/other/?projector")), "", kNotOk, false,
       "[deck] refused a share window for a different deck\n"},
      {"not a deck", deck, "?url=" + form_urlencode(hosted("/app/")), "", kNotOk, false,
       "[deck] refused a share window for a different deck\n"},
      {"relative url", deck, "?url=" + form_urlencode("/@ana/talk/"), "", kNotOk, false, ""},
      {"no url", deck, "", "", kNotOk, false, ""},
      {"no deck window", std::nullopt, "?url=" + form_urlencode(deck), "", kNotOk, false, ""},
      {"build fails", deck, "?url=" + form_urlencode(deck + "?projector"), "no display", kNotOk, false,
       "[deck] share window: no display\n"},
  };
  for (const Case& c : cases) {
    FakeApp app;
    if (c.rera_url) add_window(app, "rera", *c.rera_url);
    app.create_failure = c.create_failure;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ask(app, "rera", "share-open" + c.query).body, c.answer) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.error_line) << c.name;
    EXPECT_EQ(app.created, c.created ? std::vector<std::string>{"share"} : std::vector<std::string>{}) << c.name;
    if (c.created) {
      // The window must get the address exactly as asked for, with its query, and no frame, which
      // is why share-drag exists to move it.
      const WindowSpec& spec = app.open["share"]->spec;
      EXPECT_EQ(spec.url, deck + "?projector");
      EXPECT_FALSE(spec.decorations);
    }
  }
  // An open share window is brought forward whatever the address.
  FakeApp app;
  // An address of another deck is used on purpose: with a share window already open it is not
  // compared, the window is shown and focused, and its page stays.
  add_window(app, "rera", deck);
  auto share = add_window(app, "share", deck + "?projector");
  EXPECT_EQ(ask(app, "rera", "share-open?url=" + form_urlencode(hosted("/@bob/x/"))).body, kOk);
  EXPECT_EQ(share->log, (std::vector<std::string>{"show", "focus"}));
  EXPECT_TRUE(app.created.empty());
}

TEST(BridgeShareWindow, StateCloseDragAndFill) {
  FakeApp app;
  EXPECT_EQ(ask(app, "main", "share-state").body, R"({"ok":true,"shareOpen":false})");
  // Without a share window these commands have nothing to act on and still answer ok, so a page
  // may send them without checking the state first.
  for (std::string command : {"share-close", "share-drag", "share-fill"})
    EXPECT_EQ(ask(app, "share", command).body, kOk);

  auto share = add_window(app, "share", hosted("/@ana/talk/?projector"));
  share->inner = Size{1280, 720};
  // The second rectangle is 30 pixels lower than the first, and share-fill must use the second:
  // the expected size is 1920x1050, not 1920x1080. The window is placed before it is sized.
  share->monitor = MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1050}, 1};
  EXPECT_EQ(ask(app, "rera", "share-state").body, R"({"ok":true,"shareOpen":true})");
  EXPECT_EQ(ask(app, "share", "share-drag").body, kOk);
  EXPECT_EQ(ask(app, "share", "share-fill").body, kOk);
  EXPECT_EQ(ask(app, "rera", "share-close").body, kOk);
  EXPECT_EQ(share->log, (std::vector<std::string>{"drag", "ppos 0,0", "psize 1920x1050", "close"}));
}

TEST(BridgeShareFit, FitsTheHeightToTheSlide) {
  // The width stays and the height becomes width / ratio, rounded: 1280 / 1.5 = 853.33 gives 853.
  // A difference of up to 2 pixels is left alone, so 718 stays where 720 is wanted, but 717 and
  // 723 are corrected. A number out of range, infinite or NaN is answered with ok and logged
  // without resizing; text that is not a number gets 403.
  struct Case {
    std::string query;
    Size inner;
    bool fullscreen;
    int status;
    std::vector<std::string> log;
    std::string error_line;
  } cases[] = {
      {"ratio=1.7777777777777777", {1280, 720}, false, 200, {}, ""},
      {"ratio=1.3333333333333333", {1280, 720}, false, 200, {"psize 1280x960"}, ""},
      {"ratio=10", {1280, 720}, false, 200, {"psize 1280x128"}, ""},
      {"ratio=%2B1.5", {1280, 720}, false, 200, {"psize 1280x853"}, ""},
      {"ratio=1e0", {1280, 720}, false, 200, {"psize 1280x1280"}, ""},
      {"ratio=2", {5, 100}, false, 200, {"psize 5x3"}, ""},  // 2.5 rounds away from zero
      {"ratio=1.7777777777777777", {1280, 718}, false, 200, {}, ""},
      {"ratio=1.7777777777777777", {1280, 717}, false, 200, {"psize 1280x720"}, ""},
      {"ratio=1.7777777777777777", {1280, 723}, false, 200, {"psize 1280x720"}, ""},
      {"ratio=1.3333333333333333", {1280, 720}, true, 200, {}, ""},
      {"ratio=1.3333333333333333", {0, 720}, false, 200, {}, ""},
      {"ratio=0.1", {1280, 720}, false, 200, {}, "[deck] ignoring an implausible slide ratio: 0.1\n"},
      {"ratio=10.5", {1280, 720}, false, 200, {}, "[deck] ignoring an implausible slide ratio: 10.5\n"},
      {"ratio=-2", {1280, 720}, false, 200, {}, "[deck] ignoring an implausible slide ratio: -2\n"},
      {"ratio=0.0000001", {1280, 720}, false, 200, {}, "[deck] ignoring an implausible slide ratio: 0.0000001\n"},
      {"ratio=1e-7", {1280, 720}, false, 200, {}, "[deck] ignoring an implausible slide ratio: 0.0000001\n"},
      {"ratio=inf", {1280, 720}, false, 200, {}, "[deck] ignoring an implausible slide ratio: inf\n"},
      {"ratio=-Infinity", {1280, 720}, false, 200, {}, "[deck] ignoring an implausible slide ratio: -inf\n"},
      {"ratio=NaN", {1280, 720}, false, 200, {}, "[deck] ignoring an implausible slide ratio: NaN\n"},
      {"ratio=1e400", {1280, 720}, false, 200, {}, "[deck] ignoring an implausible slide ratio: inf\n"},
      {"ratio=abc", {1280, 720}, false, 403, {}, ""},
      {"ratio=", {1280, 720}, false, 403, {}, ""},
      {"ratio=+1.5", {1280, 720}, false, 403, {}, ""},  // "+" is a space in form data
      {"ratio=1.5x", {1280, 720}, false, 403, {}, ""},
      {"ratio=0x10", {1280, 720}, false, 403, {}, ""},
      {"ratio=nan(1)", {1280, 720}, false, 403, {}, ""},
      {"ratio=--1", {1280, 720}, false, 403, {}, ""},
      {"", {1280, 720}, false, 403, {}, ""},
  };
  for (const Case& c : cases) {
    FakeApp app;
    auto share = add_window(app, "share", hosted("/@ana/talk/?projector"));
    share->inner = c.inner;
    // The cast is valid because add_window builds a ShareWindow for the label "share".
    std::static_pointer_cast<ShareWindow>(share)->fullscreen = c.fullscreen;
    ::testing::internal::CaptureStderr();
    SchemeResponse answer = ask(app, "share", "share-fit?" + c.query);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.error_line) << c.query;
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(answer.body, c.status == 200 ? kOk : refusal("bad ratio")) << c.query;
    EXPECT_EQ(share->log, c.log) << c.query;
  }
  // Without a share window a readable ratio is answered and nothing else.
  FakeApp app;
  EXPECT_EQ(ask(app, "share", "share-fit?ratio=1.5").body, kOk);
  EXPECT_EQ(ask(app, "share", "share-fit?ratio=0.05").body, kOk);
  // The ratio is read before the window is looked up, so unreadable text is refused even when
  // there is nothing to resize.
  EXPECT_EQ(ask(app, "share", "share-fit?ratio=x").body, refusal("bad ratio"));

  // Ratios are logged in plain decimals with no exponent, and negative zero keeps its sign. When
  // reading, a number too small to represent becomes 0 instead of an error, and a digit on one
  // side of the point is enough.
  EXPECT_EQ(ratio_text(-0.0), "-0");
  EXPECT_EQ(ratio_text(1e21), "1000000000000000000000");
  EXPECT_EQ(parse_ratio("1e-400"), 0.0);
  EXPECT_EQ(parse_ratio(".5"), 0.5);
  EXPECT_EQ(parse_ratio("1."), 1.0);
  EXPECT_EQ(parse_ratio("."), std::nullopt);
}

// The share window is fitted within its monitor's work area: the laptop
// below a 30-pixel panel and the projector beside it.
TEST(BridgeShareFit, StaysWithinTheWorkAreaOfItsMonitor) {
  // The laptop's area runs from y = 30 to 1080. The projector's starts at x = 1920, so a centred
  // place there must include that offset.
  const Rect laptop{0, 30, 1920, 1050}, projector{1920, 0, 1920, 1080};
  // On the projector, 1920 wide at 4:3 needs 1440 rows. Only 1080 fit, so the width becomes 1440
  // and x = 1920 + (1920 - 1440) / 2 = 2160. For the tall slide, 1050 * 0.5 = 525 and x = 697.5,
  // cut to 697. A window that fits but would stick out below only moves up: 195 + 960 passes 1080,
  // so y = 1080 - 960 = 120 and x stays 320.
  struct Case {
    const char* what;
    Size inner;
    std::optional<Point> place;
    double ratio;
    std::optional<Rect> area;
    std::optional<Rect> want;  // size and place; x/y -1: not moved
  } cases[] = {
      {"filled projector, 4:3: as high as the area, centred", {1920, 1080}, Point{1920, 0}, 4.0 / 3,
       projector, Rect{2160, 0, 1440, 1080}},
      {"filled laptop, 4:3", {1920, 1050}, Point{0, 30}, 4.0 / 3, laptop, Rect{260, 30, 1400, 1050}},
      {"tall slide", {1280, 720}, Point{320, 195}, 0.5, laptop, Rect{697, 30, 525, 1050}},
      {"wide window, 10:1: the width is the area's", {12000, 1300}, Point{0, 0}, 10, projector,
       Rect{1920, 444, 1920, 192}},
      {"already as high as the area at the ratio", {1440, 1080}, Point{2160, 0}, 4.0 / 3, projector, std::nullopt},
      {"within the slack of it", {1441, 1080}, Point{2160, 0}, 4.0 / 3, projector, std::nullopt},
      {"centred on the laptop, 4:3: moves up to the area's bottom", {1280, 720}, Point{320, 195}, 4.0 / 3, laptop,
       Rect{320, 120, 1280, 960}},
      {"room below: the place stays", {960, 540}, Point{480, 300}, 4.0 / 3, laptop, Rect{-1, -1, 960, 720}},
      {"16:9 on 16:9: nothing", {1280, 720}, Point{320, 195}, 16.0 / 9, laptop, std::nullopt},
      {"place unknown (Wayland): size only", {1280, 720}, std::nullopt, 4.0 / 3, laptop, Rect{-1, -1, 1280, 960}},
      {"place unknown, too tall: centred", {1920, 1080}, std::nullopt, 4.0 / 3, projector, Rect{2160, 0, 1440, 1080}},
      {"monitor unknown: the height alone", {1920, 1080}, Point{1920, 0}, 4.0 / 3, std::nullopt,
       Rect{-1, -1, 1920, 1440}},
      {"empty work area: the height alone", {1920, 1080}, Point{1920, 0}, 4.0 / 3, Rect{0, 0, 0, 0},
       Rect{-1, -1, 1920, 1440}},
      {"no width", {0, 720}, Point{0, 0}, 4.0 / 3, laptop, std::nullopt},
  };
  for (const Case& c : cases) {
    auto fit = fit_share_window(c.inner, c.ratio, c.area, c.place);
    // Must stop the test on a mismatch, because the lines below read both optionals. When both are
    // empty the window is left as it is and there is nothing more to compare.
    ASSERT_EQ(fit.has_value(), c.want.has_value()) << c.what;
    if (!fit) continue;
    EXPECT_EQ(fit->size.width, c.want->width) << c.what;
    EXPECT_EQ(fit->size.height, c.want->height) << c.what;
    ASSERT_EQ(fit->place.has_value(), c.want->x != -1) << c.what;
    if (fit->place) {
      EXPECT_EQ(fit->place->x, c.want->x) << c.what;
      EXPECT_EQ(fit->place->y, c.want->y) << c.what;
    }
  }

  // Through the command: placed first, then sized; where windows cannot be
  // placed (Wayland), sized only.
  for (bool placeable : {true, false}) {
    FakeApp app;
    app.placeable = placeable;
    auto share = add_window(app, "share", hosted("/@ana/talk/?projector"));
    share->inner = Size{1920, 1080};
    share->position = Point{1920, 0};
    // The projector has no panel, so its bounds and work area are the same. The numbers repeat the
    // first row of the table, which ties the command to fit_share_window.
    share->monitor = MonitorInfo{projector, projector, 1};
    EXPECT_EQ(ask(app, "share", "share-fit?ratio=1.3333333333333333").body, kOk);
    std::vector<std::string> want{"ppos 2160,0", "psize 1440x1080"};
    if (!placeable) want.erase(want.begin());
    EXPECT_EQ(share->log, want);
  }
}

}  // namespace
}  // namespace vr
