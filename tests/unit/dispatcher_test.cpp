#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/settings/settings.h"
#include "app/settings/shortcuts.h"
#include "app/state.h"
#include "commands/task_pool.h"
#include "config/context.h"
#include "fake_platform.h"
#include "local/runtimes.h"
#include "settings_fixture.h"
#include "support/wait.h"
#include "util/io_text.h"

namespace vr {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::FakeApp;

// Every answer the page's side of a call would see.
struct Captured : SchemeResponder {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<SchemeResponse> answers;
  void respond(SchemeResponse r) override {
    std::lock_guard lock(mutex);
    if (ended) return;  // goes nowhere, its mark with it
    answers.push_back(std::move(r));
    changed.notify_all();
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return answers.size();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return !answers.empty(); });
  }

  // The request ends unanswered, as when its page goes.
  void end() {
    std::vector<std::function<void()>> then;
    {
      std::lock_guard lock(mutex);
      ended = true;
      then.swap(on_end);
    }
    for (auto& run : then) run();
  }
  bool gone() const override {
    std::lock_guard lock(mutex);
    return ended;
  }
  void when_gone(std::function<void()> then) override {
    {
      std::lock_guard lock(mutex);
      if (!ended) {
        on_end.push_back(std::move(then));
        return;
      }
    }
    then();
  }
  bool ended = false;
  std::vector<std::function<void()>> on_end;
};

// What a call's answer reads as: "value <json>", "bytes <bytes>" or
// "reject <text>".
std::string describe(const SchemeResponse& r) {
  if (r.status == 200 && r.content_type == "application/json") return "value " + r.body;
  if (r.status == 200 && r.content_type == "application/octet-stream") return "bytes " + r.body;
  auto text = json::parse(r.body, nullptr, false);
  return "reject " + (text.is_string() ? text.get<std::string>() : r.body);
}

// Jobs kept until the test runs them, so it can look between dispatch and
// the job.
struct Deferred {
  std::vector<std::function<void()>> jobs;
  Executor executor() {
    return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
  void run_all() {
    auto batch = std::move(jobs);
    jobs.clear();
    for (auto& job : batch) job();
  }
};

struct FakeRecord {
  std::string id;
};

// A record reader that wants an object with a text `id`.
std::variant<FakeRecord, std::string> read_fake_record(const json& value) {
  if (!value.is_object()) return json_invalid_type(value, "struct FakeRecord");
  auto id = value.find("id");
  if (id == value.end()) return std::string("missing field `id`");
  if (!id->is_string()) return json_invalid_type(*id, "a string");
  return FakeRecord{id->get<std::string>()};
}

// A body that answers what it was given: the command and each argument.
CommandAnswer echo(const CommandInput& in) {
  const CommandSpec& spec = *find_command(in.call.name);
  ordered_json out = ordered_json::object();
  out["command"] = in.call.name;
  for (const ArgSpec& arg : spec.arguments()) {
    switch (arg.type) {
      case ArgType::Text:
        out[std::string(arg.key)] = in.args.text(arg.key);
        break;
      case ArgType::U32:
        out[std::string(arg.key)] = in.args.u32(arg.key);
        break;
      case ArgType::U64:
        out[std::string(arg.key)] = in.args.u64(arg.key);
        break;
      case ArgType::Record:
        if (arg.record == "Patch") {
          const Patch& patch = in.args.record<Patch>(arg.key);
          out["enabled"] = patch.shortcutsEnabled ? ordered_json(*patch.shortcutsEnabled) : ordered_json();
          out["next"] = patch.shortcuts ? ordered_json(patch.shortcuts->next) : ordered_json();
          out["ports"] = patch.localAiPorts ? ordered_json(*patch.localAiPorts) : ordered_json();
        } else {
          out[std::string(arg.key)] = in.args.record<FakeRecord>(arg.key).id;
        }
        break;
    }
  }
  if (auto* raw = std::get_if<RawBody>(&in.call.payload); raw && spec.raw_body) {
    out["bytes"] = raw->bytes;
    out["x-deck"] = in.call.headers.count("x-deck") ? in.call.headers.at("x-deck") : "";
  }
  return CommandAnswer::value(out);
}

std::shared_ptr<CommandRegistry> echo_registry() {
  auto registry = std::make_shared<CommandRegistry>();
  registry->add_record_reader("Manifest", make_record_reader<FakeRecord>(read_fake_record));
  registry->add_record_reader("Request", make_record_reader<FakeRecord>(read_fake_record));
  for (const CommandSpec& spec : command_specs()) registry->add(spec.name, echo);
  registry->add("local_ai_read", [](const CommandInput& in) {
    return CommandAnswer::bytes("chunk " + std::to_string(in.args.u64("id")));
  });
  registry->add("update_apply", [](const CommandInput&) { return CommandAnswer::null(); });
  return registry;
}

Payload payload_of(const char* json_text, const char* raw) {
  if (json_text) return json::parse(json_text);
  return RawBody{raw};
}

struct Outcome {
  bool handled = false;
  std::vector<std::string> at_return;  // answers present when dispatch returned
  std::vector<std::string> in_the_end;
};

class Dispatcher : public ::testing::Test {
 protected:
  Outcome call(const std::string& name, Payload payload, std::map<std::string, std::string> headers = {}) {
    auto out = std::make_shared<Captured>();
    Outcome outcome;
    {
      CommandCall c;
      c.name = name;
      c.payload = std::move(payload);
      c.headers = std::move(headers);
      c.window_label = c.webview_label = "main";
      c.responder = std::make_shared<CommandResponder>(out);
      outcome.handled = dispatch(c);
      for (auto& r : out->answers) outcome.at_return.push_back(describe(r));
      ordered.run_all();
      tasks.run_all();
      // An unhandled call is left to the channel: no answer of ours.
      if (!outcome.handled) c.responder->reject("(left to the channel)");
    }
    for (auto& r : out->answers) outcome.in_the_end.push_back(describe(r));
    return outcome;
  }

  FakeApp app;
  Deferred tasks, ordered;
  CommandHandler dispatch = make_command_dispatcher(app, echo_registry(), {tasks.executor(), ordered.executor()});
};

// The edge cases: matching, argument reading and its texts, and when the
// answer arrives ("return": before dispatch returned; "later": from the
// task or the ordered queue).
TEST_F(Dispatcher, EdgeCasesGiveTheirExactAnswers) {
  const std::string not_handled = "(not handled)";
  struct Case {
    const char* name;
    const char* json;  // the payload, or nullptr for the raw body `raw`
    const char* raw;
    const char* when;  // "return", "later" or nullptr when not handled
    std::string answer;
  } cases[] = {
      // Names: exact, case-sensitive, whole.
      {"Settings_get", "{}", nullptr, nullptr, not_handled},
      {"settings_get ", "{}", nullptr, nullptr, not_handled},
      {" settings_get", "{}", nullptr, nullptr, not_handled},
      {"SETTINGS_GET", "{}", nullptr, nullptr, not_handled},
      {"settings_ge", "{}", nullptr, nullptr, not_handled},
      {"local_stopx", "{\"path\":\"/d\"}", nullptr, nullptr, not_handled},
      {"", "{}", nullptr, nullptr, not_handled},
      {"desktop_sign_in_cancel_", "{}", nullptr, nullptr, not_handled},
      {"settings_get", "{}", nullptr, "return", R"(value {"command":"settings_get"})"},
      // Commands without arguments never look at the payload.
      {"settings_get", "null", nullptr, "return", R"(value {"command":"settings_get"})"},
      {"settings_get", "[1,2]", nullptr, "return", R"(value {"command":"settings_get"})"},
      {"update_status", nullptr, "\x01\x02raw", "return", R"(value {"command":"update_status"})"},
      // Missing key: an empty object, an array, null.
      {"local_stop", "{}", nullptr, "return",
       "reject invalid args `path` for command `local_stop`: command local_stop missing required key path"},
      {"local_stop", "[]", nullptr, "return",
       "reject invalid args `path` for command `local_stop`: command local_stop missing required key path"},
      {"local_stop", "[\"/d\"]", nullptr, "return",
       "reject invalid args `path` for command `local_stop`: command local_stop missing required key path"},
      {"local_stop", "null", nullptr, "return",
       "reject invalid args `path` for command `local_stop`: command local_stop missing required key path"},
      // Type mismatches, in the JSON reader's words.
      {"local_stop", "{\"path\":5}", nullptr, "return",
       "reject invalid args `path` for command `local_stop`: invalid type: integer `5`, expected a string"},
      {"local_stop", "{\"path\":null}", nullptr, "return",
       "reject invalid args `path` for command `local_stop`: invalid type: null, expected a string"},
      {"local_stop", "{\"path\":{}}", nullptr, "return",
       "reject invalid args `path` for command `local_stop`: invalid type: map, expected a string"},
      // A raw body where a key is read.
      {"local_stop", nullptr, "/d", "return",
       "reject invalid args `path` for command `local_stop`: command local_stop expected a value for key path but "
       "the IPC call used a bytes payload"},
      // Members no command reads are ignored.
      {"local_stop", "{\"path\":\"/d\",\"force\":true}", nullptr, "later",
       R"(value {"command":"local_stop","path":"/d"})"},
      // Unsigned 64-bit.
      {"local_logs", "{\"path\":\"/d\",\"since\":-1}", nullptr, "return",
       "reject invalid args `since` for command `local_logs`: invalid value: integer `-1`, expected u64"},
      {"local_logs", "{\"path\":\"/d\",\"since\":1.5}", nullptr, "return",
       "reject invalid args `since` for command `local_logs`: invalid type: floating point `1.5`, expected u64"},
      {"local_logs", "{\"path\":\"/d\",\"since\":\"x\"}", nullptr, "return",
       "reject invalid args `since` for command `local_logs`: invalid type: string \"x\", expected u64"},
      {"local_logs", "{\"path\":\"/d\",\"since\":18446744073709551616}", nullptr, "return",
       "reject invalid args `since` for command `local_logs`: invalid type: floating point "
       "`1.8446744073709552e+19`, expected u64"},
      {"local_logs", "{\"path\":\"/d\",\"since\":0}", nullptr, "later",
       R"(value {"command":"local_logs","path":"/d","since":0})"},
      {"local_logs", "{\"path\":\"/d\",\"since\":18446744073709551615}", nullptr, "later",
       R"(value {"command":"local_logs","path":"/d","since":18446744073709551615})"},
      // Arguments are read in order: the first failing one speaks.
      {"local_logs", "{\"since\":-1,\"path\":7}", nullptr, "return",
       "reject invalid args `path` for command `local_logs`: invalid type: integer `7`, expected a string"},
      // Unsigned 32-bit.
      {"offline_commit", "{\"rera\":\"ana/talk\",\"version\":4294967296}", nullptr, "return",
       "reject invalid args `version` for command `offline_commit`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"offline_commit", "{\"rera\":\"ana/talk\",\"version\":4294967295}", nullptr, "later",
       R"(value {"command":"offline_commit","rera":"ana/talk","version":4294967295})"},
      {"local_ai_cancel", "{\"id\":1.0}", nullptr, "return",
       "reject invalid args `id` for command `local_ai_cancel`: invalid type: floating point `1.0`, expected u64"},
      // The raw body of offline_put.
      {"offline_put", "{}", nullptr, "return", "reject Send the file as raw bytes."},
      {"offline_put", "null", nullptr, "return", "reject Send the file as raw bytes."},
      {"offline_put", nullptr, "file bytes", "later",
       R"(value {"command":"offline_put","bytes":"file bytes","x-deck":"ana/talk"})"},
      // Records.
      {"settings_set", "{\"patch\":[true,[\"Ctrl+Alt+N\"],null,[3000]]}", nullptr, "return",
       R"(value {"command":"settings_set","enabled":true,"next":"Ctrl+Alt+N","ports":[3000]})"},
      {"settings_set", "{\"patch\":{}}", nullptr, "return",
       R"(value {"command":"settings_set","enabled":null,"next":null,"ports":null})"},
      {"settings_set", "{\"patch\":null}", nullptr, "return",
       "reject invalid args `patch` for command `settings_set`: invalid type: null, expected struct Patch"},
      {"settings_set", "{\"patch\":{\"localAiPorts\":[70000]}}", nullptr, "return",
       "reject invalid args `patch` for command `settings_set`: invalid value: integer `70000`, expected u16"},
      {"settings_set", "{\"patch\":[true]}", nullptr, "return",
       "reject invalid args `patch` for command `settings_set`: invalid length 1, expected struct Patch with 4 "
       "elements"},
      {"settings_set", "{}", nullptr, "return",
       "reject invalid args `patch` for command `settings_set`: command settings_set missing required key patch"},
      {"offline_begin", "{\"manifest\":{}}", nullptr, "return",
       "reject invalid args `manifest` for command `offline_begin`: missing field `id`"},
      // Tasks read their arguments in the task: even an argument error
      // arrives after dispatch has returned.
      {"local_create", "{}", nullptr, "later",
       "reject invalid args `name` for command `local_create`: command local_create missing required key name"},
      {"local_present", "{\"path\":\"/d\"}", nullptr, "later",
       "reject invalid args `view` for command `local_present`: command local_present missing required key view"},
      {"local_ai_start", "{\"req\":5}", nullptr, "later",
       "reject invalid args `req` for command `local_ai_start`: invalid type: integer `5`, expected struct "
       "FakeRecord"},
      {"local_ai_start", "{\"req\":{\"id\":\"r1\"}}", nullptr, "later",
       R"(value {"command":"local_ai_start","req":"r1"})"},
      {"local_ai_read", "{\"id\":7}", nullptr, "later", "bytes chunk 7"},
      {"update_apply", "{}", nullptr, "later", "value null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("[") + c.name + "] " + (c.json ? c.json : "(raw body)"));
    Outcome o = call(c.name, payload_of(c.json, c.raw),
                     {{"x-deck", "ana/talk"}, {"x-version", "3"}, {"x-path", "index.html"}, {"x-sha256", "00"}});
    if (!c.when) {
      EXPECT_FALSE(o.handled);
      EXPECT_EQ(o.in_the_end, std::vector<std::string>{"reject (left to the channel)"});
      continue;
    }
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.at_return.size(), std::string(c.when) == "return" ? 1u : 0u);
    EXPECT_EQ(o.in_the_end, std::vector<std::string>{c.answer});
  }
}

// All 28 commands, called with an empty object: where each runs, and the
// first argument it reads.
TEST_F(Dispatcher, EveryCommandRunsWhereItShouldAndReadsItsFirstKey) {
  struct Case {
    const char* name;
    const char* runs;  // "main", "ordered" or "task"
    const char* first_key;
  } cases[] = {
      {"local_list", "ordered", nullptr},
      {"local_open", "task", nullptr},
      {"local_create", "task", "name"},
      {"local_present", "task", "path"},
      {"local_stop", "ordered", "path"},
      {"local_logs", "ordered", "path"},
      {"local_reveal", "main", "path"},
      {"local_forget", "ordered", "path"},
      {"runtime_status", "main", nullptr},
      {"runtime_install_bun", "task", nullptr},
      {"offline_list", "ordered", nullptr},
      {"offline_begin", "ordered", "manifest"},
      {"offline_commit", "ordered", "rera"},
      {"offline_remove", "ordered", "rera"},
      {"offline_present", "ordered", "rera"},
      {"settings_get", "main", nullptr},
      {"settings_set", "main", "patch"},
      {"update_check", "task", nullptr},
      {"update_apply", "ordered", nullptr},
      {"update_status", "main", nullptr},
      {"launcher_state", "task", nullptr},
      {"desktop_sign_in", "task", nullptr},
      {"desktop_sign_in_cancel", "main", nullptr},
      {"desktop_sign_in_reopen", "main", nullptr},
      {"local_ai_start", "task", "req"},
      {"local_ai_read", "task", "id"},
      {"local_ai_cancel", "main", "id"},
  };
  ASSERT_EQ(std::size(cases) + 1, command_specs().size());  // offline_put: above
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<Captured>();
    CommandCall call;
    call.name = c.name;
    call.payload = json::object();
    call.responder = std::make_shared<CommandResponder>(out);
    ASSERT_TRUE(dispatch(call));
    std::string runs = std::string(c.runs);
    bool queued_ordered = !ordered.jobs.empty();
    bool queued_task = !tasks.jobs.empty();
    // Argument errors of inline commands are answered in place.
    EXPECT_EQ(out->count(), runs == "main" || (runs == "ordered" && c.first_key) ? 1u : 0u);
    EXPECT_EQ(queued_ordered, runs == "ordered" && !c.first_key);
    EXPECT_EQ(queued_task, runs == "task");
    ordered.run_all();
    tasks.run_all();
    ASSERT_EQ(out->count(), 1u);
    std::string answer = describe(out->answers[0]);
    if (c.first_key) {
      EXPECT_EQ(answer, std::string("reject invalid args `") + c.first_key + "` for command `" + c.name +
                            "`: command " + c.name + " missing required key " + c.first_key);
    } else {
      EXPECT_EQ(answer.substr(0, 6), "value ");
    }
  }
}

TEST_F(Dispatcher, ACommandWithoutABodyIsNotHandled) {
  auto registry = std::make_shared<CommandRegistry>();
  registry->add("settings_get", echo);
  dispatch = make_command_dispatcher(app, registry, {tasks.executor(), ordered.executor()});
  EXPECT_TRUE(call("settings_get", json::object()).handled);
  for (const char* name : {"local_list", "launcher_state", "local_stop", "offline_put"}) {
    Outcome o = call(name, json::object());
    EXPECT_FALSE(o.handled) << name;
    EXPECT_TRUE(o.at_return.empty()) << name;
  }
}

TEST(DispatcherRegistry, RefusesUnknownNamesAndRecordsWithoutAReader) {
  CommandRegistry registry;
  EXPECT_THROW(registry.add("settings_ge", echo), std::invalid_argument);
  EXPECT_THROW(registry.add("offline_begin", echo), std::invalid_argument);
  EXPECT_NO_THROW(registry.add("settings_set", echo));  // Patch is known
  registry.add_record_reader("Manifest", make_record_reader<FakeRecord>(read_fake_record));
  EXPECT_NO_THROW(registry.add("offline_begin", echo));
}

// A body that throws is answered once, with its text, and logged; wherever
// it runs.
TEST_F(Dispatcher, AThrowingBodyIsAnsweredOnceAndLogged) {
  auto registry = echo_registry();
  CommandBody boom = [](const CommandInput&) -> CommandAnswer { throw std::runtime_error("disk on fire"); };
  for (const char* name : {"local_list", "local_stop", "local_open"}) registry->add(name, boom);
  dispatch = make_command_dispatcher(app, registry, {tasks.executor(), ordered.executor()});
  for (const char* name : {"local_list", "local_stop", "local_open"}) {
    SCOPED_TRACE(name);
    ::testing::internal::CaptureStderr();
    Outcome o = call(name, json{{"path", "/d"}});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.in_the_end, std::vector<std::string>{"reject Something went wrong: disk on fire"});
    EXPECT_EQ(err, std::string("[deck] command ") + name + " failed: disk on fire\n");
  }
}

// A body that waits answers after its task has ended, from whatever thread
// its answer comes on; its task goes to the workers of such bodies, when
// there are some. A body that throws before answering is answered with the
// failure.
TEST_F(Dispatcher, AWaitingBodyAnswersAfterItsTaskHasEnded) {
  auto registry = echo_registry();
  CommandReply kept;
  registry->add_waiting("local_ai_read", [&](const CommandInput& in, CommandReply reply) {
    if (in.args.u64("id") == 13) throw std::runtime_error("no reader");
    kept = std::move(reply);
  });
  Deferred brief;
  dispatch = make_command_dispatcher(app, registry, {tasks.executor(), ordered.executor(), brief.executor()});

  auto out = std::make_shared<Captured>();
  {
    CommandCall c;
    c.name = "local_ai_read";
    c.payload = json{{"id", 7}};
    c.responder = std::make_shared<CommandResponder>(out);
    ASSERT_TRUE(dispatch(c));
  }
  EXPECT_TRUE(tasks.jobs.empty());
  ASSERT_EQ(brief.jobs.size(), 1u);
  brief.run_all();
  ASSERT_TRUE(kept);
  EXPECT_EQ(out->count(), 0u);  // the task has ended, the call waits
  std::thread([&] { kept(CommandAnswer::bytes("late")); }).join();
  kept(CommandAnswer::bytes("again"));
  ASSERT_EQ(out->count(), 1u);
  EXPECT_EQ(describe(out->answers[0]), "bytes late");
  kept = nullptr;
  EXPECT_EQ(out->count(), 1u);

  dispatch = make_command_dispatcher(app, registry, {tasks.executor(), ordered.executor()});
  ::testing::internal::CaptureStderr();
  Outcome o = call("local_ai_read", json{{"id", 13}});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.in_the_end, std::vector<std::string>{"reject Something went wrong: no reader"});
}

// A job the executor cannot take still answers the call.
TEST_F(Dispatcher, AnExecutorThatCannotTakeTheJobRejectsTheCall) {
  Executor refuse = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  dispatch = make_command_dispatcher(app, echo_registry(), {refuse, refuse});
  for (const char* name : {"local_open", "local_forget"}) {
    SCOPED_TRACE(name);
    ::testing::internal::CaptureStderr();
    Outcome o = call(name, json{{"path", "/d"}});
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string what = std::make_error_code(std::errc::resource_unavailable_try_again).message();
    EXPECT_EQ(o.in_the_end, std::vector<std::string>{"reject Something went wrong: " + what});
    EXPECT_EQ(err, std::string("[deck] command ") + name + " failed: " + what + "\n");
  }
}

// --- room for answers --------------------------------------------------------------

// The room's count and its queue, step by step: a call starts at once while
// there is room, later calls wait behind one that waits, a made answer is
// counted in place of its call's place until its mark goes, a place let go
// of unused gives its room back, and a call larger than the whole budget
// runs alone.
TEST(AnswerRoom, CallsWaitForRoomInArrivalOrderAndAnswersCountUntilTheyAreLetGo) {
  auto room = AnswerRoom::make(100);
  std::map<std::string, std::shared_ptr<AnswerRoom::Place>> places;
  std::vector<std::string> started;
  std::map<std::string, std::thread::id> threads;
  auto enter = [&](const std::string& name, size_t most) {
    room->enter(most, [&, name](std::shared_ptr<AnswerRoom::Place> place) {
      started.push_back(name);
      threads[name] = std::this_thread::get_id();
      places[name] = std::move(place);
    });
  };
  using Names = std::vector<std::string>;

  enter("a", 40);
  enter("b", 40);
  enter("c", 40);  // 120 would pass the budget
  enter("d", 10);  // would fit, but c came first
  EXPECT_EQ(started, (Names{"a", "b"}));
  EXPECT_EQ(room->counted(), 80u);
  EXPECT_EQ(room->waiting(), 2u);

  // a's answer is made: 5 bytes counted instead of 40, room for c and d.
  std::shared_ptr<void> a_answer = places["a"]->keep(5);
  EXPECT_EQ(started, (Names{"a", "b", "c", "d"}));
  EXPECT_EQ(room->counted(), 5u + 40 + 40 + 10);
  // A second answer of the same call counts as one without a place.
  std::shared_ptr<void> a_again = places["a"]->keep(1);
  places.erase("a");
  EXPECT_EQ(room->counted(), 96u);
  a_again.reset();

  // Larger than the budget: waits until nothing at all is counted, and the
  // small call behind it waits too.
  enter("huge", 500);
  enter("e", 1);
  places.erase("b");  // gone without an answer
  places.erase("c");
  EXPECT_EQ(room->counted(), 15u);
  EXPECT_EQ(room->waiting(), 2u);
  places.erase("d");
  a_answer.reset();
  EXPECT_EQ(started, (Names{"a", "b", "c", "d", "huge"}));
  EXPECT_EQ(room->counted(), 500u);
  // The mark may go on any thread; the waiting call starts on that one.
  std::shared_ptr<void> huge_answer = places["huge"]->keep(300);
  places.erase("huge");
  EXPECT_EQ(room->counted(), 300u);
  std::thread::id letting_go;
  std::thread([&] {
    letting_go = std::this_thread::get_id();
    huge_answer.reset();
  }).join();
  EXPECT_EQ(started, (Names{"a", "b", "c", "d", "huge", "e"}));
  EXPECT_EQ(threads["e"], letting_go);
  EXPECT_EQ(threads["a"], std::this_thread::get_id());
  places.clear();
  EXPECT_EQ(room->counted(), 0u);
  EXPECT_EQ(room->waiting(), 0u);
}

// A waiting call that leaves the line never starts, what it holds goes at
// once, and the calls behind it that now have room start; a call that has
// started, or a ticket met twice, leaves nothing.
TEST(AnswerRoom, ACallThatLeavesTheLineNeverStartsAndMakesWayForTheNext) {
  auto room = AnswerRoom::make(100);
  std::vector<std::string> started;
  std::vector<std::shared_ptr<AnswerRoom::Place>> places;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> what_b_holds = held;
  auto enter = [&](const std::string& name, size_t most, std::shared_ptr<int> holds = nullptr) {
    return room->enter(most, [&, name, holds](std::shared_ptr<AnswerRoom::Place> place) {
      started.push_back(name);
      places.push_back(std::move(place));
    });
  };
  using Names = std::vector<std::string>;
  const auto a = enter("a", 60);
  const auto b = enter("b", 60, std::move(held));  // waits: 120 would pass the budget
  const auto c = enter("c", 30);                   // would fit, but b came first
  enter("d", 20);
  EXPECT_EQ(started, (Names{"a"}));
  EXPECT_EQ(room->waiting(), 3u);

  room->leave(b);
  EXPECT_TRUE(what_b_holds.expired());
  EXPECT_EQ(started, (Names{"a", "c"}));
  EXPECT_EQ(room->counted(), 90u);
  EXPECT_EQ(room->waiting(), 1u) << "d: 110 would pass the budget";

  room->leave(a);  // started: stays
  room->leave(b);  // gone already
  room->leave(c);
  EXPECT_EQ(room->counted(), 90u);
  // Letting go of a place starts d, whose place is kept anew.
  auto let_go = [&] { std::vector<std::shared_ptr<AnswerRoom::Place>>().swap(places); };
  let_go();
  EXPECT_EQ(started, (Names{"a", "c", "d"}));
  let_go();
  EXPECT_EQ(room->counted(), 0u);
  EXPECT_EQ(room->waiting(), 0u);
}

// --- the real threads --------------------------------------------------------------

// What the bodies of a threads test share with it. Bodies hold it by
// shared_ptr, so a worker still running after a failed test touches nothing
// freed; the gate opens when the test ends, however it ends.
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  std::vector<std::string> events;
  std::set<std::thread::id> threads;

  // Waits until the gate opens (bounded, so a fault fails instead of hanging).
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return open; });
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  void note(std::string event) {
    std::lock_guard lock(mutex);
    if (!event.empty()) events.push_back(std::move(event));
    threads.insert(std::this_thread::get_id());
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::set<std::thread::id> seen_threads() {
    std::lock_guard lock(mutex);
    return threads;
  }
};

struct OpenAtExit {
  std::shared_ptr<Shared> shared;
  ~OpenAtExit() { shared->release(); }
};

std::shared_ptr<Captured> send(const CommandHandler& dispatch, const std::string& name, Payload payload) {
  auto out = std::make_shared<Captured>();
  CommandCall c;
  c.name = name;
  c.payload = std::move(payload);
  c.responder = std::make_shared<CommandResponder>(out);
  EXPECT_TRUE(dispatch(c)) << name;
  return out;
}

// Calls are started in their order even while another thread is starting
// the earlier ones: a call that finds room meanwhile is started after them.
TEST(AnswerRoom, ACallNeverOvertakesOnesStartedOnAnotherThread) {
  auto room = AnswerRoom::make(101);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  bool y_may_end = false;
  std::vector<std::shared_ptr<AnswerRoom::Place>> places;
  auto enter = [&](const std::string& name, size_t most) {
    room->enter(most, [&, name](std::shared_ptr<AnswerRoom::Place> place) {
      std::unique_lock lock(mutex);
      started.push_back(name);
      places.push_back(std::move(place));
      changed.notify_all();
      if (name == "y") changed.wait_for(lock, 10s, [&] { return y_may_end; });
    });
  };
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return started;
  };
  using Names = std::vector<std::string>;
  enter("x", 100);
  enter("y", 50);
  enter("z", 50);
  std::shared_ptr<AnswerRoom::Place> x = places.front();
  places.clear();
  std::thread letting_go([&] { x.reset(); });  // starts y, which waits there
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started.size() == 2; }));
  }
  enter("w", 1);  // would fit now, but z comes first
  EXPECT_EQ(seen(), (Names{"x", "y"}));
  {
    std::lock_guard lock(mutex);
    y_may_end = true;
    changed.notify_all();
  }
  letting_go.join();
  EXPECT_EQ(seen(), (Names{"x", "y", "z", "w"}));
  places.clear();
  EXPECT_EQ(room->counted(), 0u);
}

// Whole-log polls wait for room before their answer is made, holding no
// thread; a local_stop sent behind them runs at once, and every poll is
// answered whole once the answers before it have been taken in. Every other
// answer counts too.
TEST_F(Dispatcher, CallsThatMakeLargeAnswersWaitForRoomWhileOthersGoOn) {
  constexpr size_t kLog = 3 * 1024 * 1024;
  auto registry = echo_registry();
  std::vector<std::string> ran;
  registry->add("local_logs", [&](const CommandInput& in) {
    ran.push_back("logs " + in.args.text("path"));
    return CommandAnswer::value(std::string(kLog, 'x'));
  });
  registry->add("local_stop", [&](const CommandInput& in) {
    ran.push_back("stop " + in.args.text("path"));
    return CommandAnswer::null();
  });
  registry->add("settings_get", [](const CommandInput&) { return CommandAnswer::bytes(std::string(20 << 20, 's')); });
  // Room for two whole logs.
  dispatch = make_command_dispatcher(app, registry, {tasks.executor(), ordered.executor()},
                                     AnswerRoom::make(2 * kMaxLogPageBytes));
  auto run_next = [&] {
    ASSERT_FALSE(ordered.jobs.empty());
    auto job = std::move(ordered.jobs.front());
    ordered.jobs.erase(ordered.jobs.begin());
    job();
  };
  std::map<std::string, std::shared_ptr<Captured>> out;
  for (const char* path : {"/1", "/2", "/3", "/4"})
    out[path] = send(dispatch, "local_logs", json{{"path", path}, {"since", 0}});
  out["stop"] = send(dispatch, "local_stop", json{{"path", "/deck"}});
  EXPECT_EQ(ordered.jobs.size(), 3u) << "two polls and the stop";

  run_next();  // /1: its answer (3 MiB) and /2's place (8 MiB) leave no room for /3
  run_next();  // /2: 6 MiB of answers, room for /3
  EXPECT_EQ(ordered.jobs.size(), 2u) << "the stop and /3";
  run_next();
  run_next();
  EXPECT_EQ(ran, (std::vector<std::string>{"logs /1", "logs /2", "stop /deck", "logs /3"}));
  EXPECT_TRUE(ordered.jobs.empty()) << "/4 waits while the answers of /1, /2 and /3 are held";
  ASSERT_EQ(out["stop"]->count(), 1u);
  EXPECT_EQ(describe(out["stop"]->answers[0]), "value null");

  // /1's answer is taken in (the page's side lets go of its body): /4 has
  // room.
  ASSERT_EQ(out["/1"]->count(), 1u);
  EXPECT_TRUE(out["/1"]->answers[0].body == json(std::string(kLog, 'x')).dump());
  out["/1"]->answers.clear();
  ASSERT_EQ(ordered.jobs.size(), 1u);
  run_next();
  EXPECT_EQ(ran, (std::vector<std::string>{"logs /1", "logs /2", "stop /deck", "logs /3", "logs /4"}));

  // A large answer of a command that never waits still counts.
  auto settings = send(dispatch, "settings_get", json::object());
  ASSERT_EQ(settings->count(), 1u);
  out["/5"] = send(dispatch, "local_logs", json{{"path", "/5"}, {"since", 0}});
  for (const char* path : {"/2", "/3", "/4"}) {
    ASSERT_EQ(out[path]->count(), 1u) << path;
    out[path]->answers.clear();
  }
  EXPECT_TRUE(ordered.jobs.empty()) << "20 MiB of settings are held";
  settings->answers.clear();
  run_next();
  EXPECT_EQ(ran.back(), "logs /5");
  ASSERT_EQ(out["/5"]->count(), 1u);
}

// Polls of a page that went: those still waiting for room leave the line
// as soon as their requests end, and those let through are not run when
// their turn comes on the ordered queue; nothing of theirs stays counted, a
// command sent with them (not one that waits for room) still runs, and a
// later page's call has the room at once.
TEST_F(Dispatcher, CallsWhoseRequestEndedAreDroppedUnbuilt) {
  auto registry = echo_registry();
  std::vector<std::string> ran;
  registry->add("local_logs", [&](const CommandInput& in) {
    ran.push_back("logs " + in.args.text("path"));
    return CommandAnswer::value(std::string(1024, 'x'));
  });
  registry->add("local_stop", [&](const CommandInput& in) {
    ran.push_back("stop " + in.args.text("path"));
    return CommandAnswer::null();
  });
  registry->add("offline_list", [&](const CommandInput&) {
    ran.push_back("offline list");
    return CommandAnswer::value(ordered_json::array());
  });
  auto room = AnswerRoom::make(2 * kMaxLogPageBytes);
  dispatch = make_command_dispatcher(app, registry, {tasks.executor(), ordered.executor()}, room);

  std::vector<std::shared_ptr<Captured>> polls;
  for (const char* path : {"/1", "/2", "/3", "/4", "/5"})
    polls.push_back(send(dispatch, "local_logs", json{{"path", path}, {"since", 0}}));
  auto stop = send(dispatch, "local_stop", json{{"path", "/deck"}});
  ASSERT_EQ(ordered.jobs.size(), 3u) << "two polls let through, and the stop";
  ASSERT_EQ(room->waiting(), 3u);

  polls[2]->end();
  EXPECT_EQ(room->waiting(), 2u) << "a waiting poll leaves the line once its request ends";
  for (auto& poll : polls) poll->end();
  stop->end();
  EXPECT_EQ(room->waiting(), 0u);
  EXPECT_EQ(ordered.jobs.size(), 3u) << "nothing more let through";
  ordered.run_all();
  EXPECT_EQ(ran, (std::vector<std::string>{"stop /deck"}));
  EXPECT_EQ(room->counted(), 0u);
  for (auto& poll : polls) EXPECT_EQ(poll->count(), 0u);

  // The next page.
  auto list = send(dispatch, "offline_list", json::object());
  ASSERT_EQ(ordered.jobs.size(), 1u);
  ordered.run_all();
  EXPECT_EQ(ran.back(), "offline list");
  ASSERT_EQ(list->count(), 1u);
  EXPECT_EQ(describe(list->answers[0]), "value []");
}

// Whole-log polls queued behind a slow ordered job (a local_stop in its
// grace, an offline_commit, update_apply at its password prompt) take their
// room as they are queued, and fill it; a model read sent behind them waits
// neither for them nor for that job, and its answer, though held, keeps no
// later poll waiting once the room is free again.
TEST_F(Dispatcher, AModelReadNeverWaitsBehindLogPollsHeldBehindASlowOrderedJob) {
  auto registry = echo_registry();
  registry->add("local_logs", [](const CommandInput&) { return CommandAnswer::value("log"); });
  // What the read's answer keeps goes with it, until the page's side lets go.
  auto turn = std::make_shared<int>(0);
  std::weak_ptr<int> kept = turn;
  registry->add("local_ai_read", [&turn](const CommandInput& in) {
    return CommandAnswer::bytes("chunk " + std::to_string(in.args.u64("id"))).kept_with(std::move(turn));
  });
  dispatch = make_command_dispatcher(app, registry, {tasks.executor(), ordered.executor()});
  auto stop = send(dispatch, "local_stop", json{{"path", "/deck"}});
  std::vector<std::shared_ptr<Captured>> polls;
  for (int i = 0; i < 5; ++i) polls.push_back(send(dispatch, "local_logs", json{{"path", "/d"}, {"since", 0}}));
  ASSERT_EQ(ordered.jobs.size(), 5u) << "the stop and the four polls that fill the room";

  auto read = send(dispatch, "local_ai_read", json{{"id", 7}});
  ASSERT_EQ(tasks.jobs.size(), 1u) << "the model read waits behind the polls";
  tasks.run_all();
  ASSERT_EQ(read->count(), 1u);
  EXPECT_EQ(describe(read->answers[0]), "bytes chunk 7");

  // The slow job ends and the polls are answered; the fifth has room once
  // the answers before it are taken in, the read's answer still held.
  ordered.run_all();
  EXPECT_EQ(stop->count(), 1u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(polls[i]->count(), 1u) << i;
    polls[i]->answers.clear();
  }
  ASSERT_EQ(ordered.jobs.size(), 1u);
  ordered.run_all();
  ASSERT_EQ(polls[4]->count(), 1u);
  EXPECT_EQ(describe(polls[4]->answers[0]), "value \"log\"");
  EXPECT_FALSE(kept.expired());
  read->answers.clear();
  EXPECT_TRUE(kept.expired());
}

TEST(DispatcherThreads, ManyLongTasksNeverHoldBackAShortOne) {
  testing::FakeApp app;
  auto shared = std::make_shared<Shared>();
  OpenAtExit guard{shared};
  auto registry = std::make_shared<CommandRegistry>();
  registry->add("local_open", [shared](const CommandInput&) {
    shared->note("");
    shared->pass();
    return CommandAnswer::null();
  });
  registry->add("launcher_state", [](const CommandInput&) { return CommandAnswer::value({{"online", false}}); });
  CommandHandler dispatch = make_command_dispatcher(app, registry);

  constexpr int kLong = 24;
  std::vector<std::shared_ptr<Captured>> long_calls;
  for (int i = 0; i < kLong; ++i) long_calls.push_back(send(dispatch, "local_open", json::object()));
  ASSERT_TRUE(shared->wait_for_waiting(kLong));  // all of them wait at once
  auto short_call = send(dispatch, "launcher_state", json::object());
  ASSERT_TRUE(short_call->wait(10s));
  EXPECT_EQ(describe(short_call->answers[0]), R"(value {"online":false})");
  for (auto& c : long_calls) EXPECT_EQ(c->count(), 0u);

  shared->release();
  for (auto& c : long_calls) ASSERT_TRUE(c->wait(10s));
  EXPECT_EQ(shared->seen_threads().size(), static_cast<size_t>(kLong));
  EXPECT_FALSE(shared->seen_threads().contains(std::this_thread::get_id()));
}

TEST(DispatcherThreads, WaitingInlineCommandsRunOneAtATimeInArrivalOrderOffTheMainThread) {
  testing::FakeApp app;
  auto shared = std::make_shared<Shared>();
  OpenAtExit guard{shared};
  auto registry = std::make_shared<CommandRegistry>();
  registry->add("local_stop", [shared](const CommandInput& in) {
    const std::string& path = in.args.text("path");
    shared->note("stop " + path + " begins");
    if (path == "/first") shared->pass();
    shared->note("stop " + path + " ends");
    return CommandAnswer::null();
  });
  for (const char* name : {"offline_remove", "local_forget", "offline_commit", "offline_put"}) {
    registry->add(name, [shared, name](const CommandInput&) {
      shared->note(name);
      return CommandAnswer::null();
    });
  }
  auto main_thread = std::this_thread::get_id();
  registry->add("settings_get", [main_thread](const CommandInput&) {
    return CommandAnswer::value(std::this_thread::get_id() == main_thread ? "on the main thread" : "elsewhere");
  });
  CommandHandler dispatch = make_command_dispatcher(app, registry);

  std::vector<std::shared_ptr<Captured>> calls;
  calls.push_back(send(dispatch, "local_stop", json{{"path", "/first"}}));
  ASSERT_TRUE(shared->wait_for_waiting(1));
  calls.push_back(send(dispatch, "offline_remove", json{{"rera", "a/b"}}));
  calls.push_back(send(dispatch, "offline_put", RawBody{"bytes"}));
  calls.push_back(send(dispatch, "local_stop", json{{"path", "/second"}}));
  calls.push_back(send(dispatch, "local_forget", json{{"path", "/third"}}));
  calls.push_back(send(dispatch, "offline_commit", json{{"rera", "a/b"}, {"version", 2}}));

  // The main thread is free meanwhile: other inline commands answer in place.
  auto view = send(dispatch, "settings_get", json::object());
  ASSERT_EQ(view->count(), 1u);
  EXPECT_EQ(describe(view->answers[0]), "value \"on the main thread\"");
  // Nothing behind the waiting stop has started.
  EXPECT_FALSE(calls[1]->wait(150ms));
  EXPECT_EQ(shared->seen(), std::vector<std::string>{"stop /first begins"});

  shared->release();
  for (auto& c : calls) ASSERT_TRUE(c->wait(10s));
  EXPECT_EQ(shared->seen(),
            (std::vector<std::string>{"stop /first begins", "stop /first ends", "offline_remove", "offline_put",
                                      "stop /second begins", "stop /second ends", "local_forget", "offline_commit"}));
  EXPECT_FALSE(shared->seen_threads().contains(std::this_thread::get_id()));
}

TEST(DispatcherThreads, AnIdleWorkerIsReusedAndEndsAfterItsIdleLimit) {
  {
    // An idle limit that no pause of a busy machine between the two jobs
    // reaches: the second job must find the first one's worker.
    WorkQueue queue(WorkQueue::kUnlimited, 10min);
    std::promise<std::thread::id> first, second;
    queue.submit([&] { first.set_value(std::this_thread::get_id()); });
    auto a = first.get_future().get();
    // Once that worker waits for work again, the next job finds it.
    ASSERT_TRUE(testing::wait_until([&] { return queue.idle_threads() == 1; }, 30));
    queue.submit([&] { second.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(second.get_future().get(), a);
    EXPECT_EQ(queue.threads(), 1u);
  }
  WorkQueue queue(WorkQueue::kUnlimited, 50ms);
  std::promise<void> done;
  queue.submit([&] { done.set_value(); });
  done.get_future().get();
  EXPECT_TRUE(testing::wait_until([&] { return queue.threads() == 0; }, 30)) << "the idle worker ends";
}

// Jobs run once their time has passed, in the order of their times; a
// cancelled one never runs.
TEST(DispatcherThreads, DeadlinesRunJobsInTheOrderOfTheirTimes) {
  Deadlines deadlines;
  auto shared = std::make_shared<Shared>();
  OpenAtExit guard{shared};
  const auto now = std::chrono::steady_clock::now();
  // The first job holds the thread while the others are scheduled, all of
  // them already due, out of order.
  deadlines.schedule(now - 1h, [shared] {
    shared->note("first");
    shared->pass();
  });
  ASSERT_TRUE(shared->wait_for_waiting(1));
  deadlines.schedule(now - 1min, [shared] { shared->note("third"); });
  auto dropped = deadlines.schedule(now - 2min, [shared] { shared->note("cancelled"); });
  deadlines.schedule(now - 10min, [shared] { shared->note("second"); });
  auto later = deadlines.schedule(now + 1h, [shared] { shared->note("never"); });
  deadlines.cancel(dropped);
  EXPECT_EQ(deadlines.waiting(), 3u);

  std::promise<void> ran;
  deadlines.schedule(now, [&] { ran.set_value(); });
  shared->release();
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(shared->seen(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(shared->seen_threads().size(), 1u);
  EXPECT_EQ(deadlines.waiting(), 1u);
  deadlines.cancel(later);
  deadlines.cancel(later);
  EXPECT_EQ(deadlines.waiting(), 0u);
}

// --- the core's commands -------------------------------------------------------------

class DispatcherCoreCommands : public testing::SettingsFixture {
 protected:
  std::vector<std::string> call(const std::string& name, const std::string& payload) {
    auto out = std::make_shared<Captured>();
    CommandCall c;
    c.name = name;
    c.payload = json::parse(payload);
    c.responder = std::make_shared<CommandResponder>(out);
    handled = dispatch(c);
    std::vector<std::string> answers;
    for (auto& r : out->answers) answers.push_back(describe(r));
    return answers;
  }
  Deferred tasks, ordered;
  CommandHandler dispatch = [this] {
    auto registry = std::make_shared<CommandRegistry>();
    register_core_commands(*registry);
    return make_command_dispatcher(app, registry, {tasks.executor(), ordered.executor()});
  }();
  bool handled = false;
};

TEST_F(DispatcherCoreCommands, SettingsCommandsAnswerInPlaceAndLauncherStateIsATask) {
  load("{\"shortcutsEnabled\":false}");
  shortcut_validator() = [](const std::string& text) { return validate_shortcut(text); };
  const std::string tail = ",\"launchAtLogin\":false,\"localAiPorts\":[11434,1234,8080,3000,5000],\"version\":" +
                           json(version_string()).dump() + ",\"platform\":\"linux\"}";
  const std::string initial =
      "value {\"shortcutsEnabled\":false,\"shortcuts\":{\"next\":\"Ctrl+Alt+Right\","
      "\"prev\":\"Ctrl+Alt+Left\",\"blackout\":\"Ctrl+Alt+B\"},\"launchAtLogin\":false,"
      "\"localAiPorts\":[11434,1234,8080],\"version\":" +
      json(version_string()).dump() + ",\"platform\":\"linux\"}";
  EXPECT_EQ(call("settings_get", "{}"), std::vector<std::string>{initial});

  // The array forms of Patch and Shortcuts.
  EXPECT_EQ(call("settings_set", R"({"patch":[true,["Ctrl+Alt+N"],null,[0,8080,3000,3000,11434,5000]]})"),
            std::vector<std::string>{"value {\"shortcutsEnabled\":true,\"shortcuts\":{\"next\":\"Ctrl+Alt+N\","
                                     "\"prev\":\"Ctrl+Alt+Left\",\"blackout\":\"Ctrl+Alt+B\"}" +
                                     tail});
  auto saved = settings_file();
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"next\": \"Ctrl+Alt+N\""), std::string::npos) << *saved;

  // Rejections leave the file as it was.
  EXPECT_EQ(call("settings_set", R"({"patch":{"shortcuts":{"next":"Ctrl+C"},"shortcutsEnabled":false}})"),
            std::vector<std::string>{"reject next: \u201CCtrl+C\u201D \u2014 that key belongs to every app (copy, "
                                     "paste, quit, switch\u2026)"});
  EXPECT_EQ(call("settings_set", R"({"patch":{"shortcutsEnabled":false,"localAiPorts":["3000"]}})"),
            std::vector<std::string>{"reject invalid args `patch` for command `settings_set`: invalid type: string "
                                     "\"3000\", expected u16"});
  EXPECT_EQ(settings_file(), saved);

  EXPECT_TRUE(call("launcher_state", "{}").empty());
  EXPECT_TRUE(handled);
  EXPECT_EQ(tasks.jobs.size(), 1u);
  tasks.jobs.clear();  // no network here: the unanswered call is dropped

  for (const char* other : {"local_list", "offline_put", "update_status", "local_ai_read"}) {
    EXPECT_TRUE(call(other, "{}").empty());
    EXPECT_FALSE(handled) << other;
  }
}

// Through the channel, the application's dispatcher answers the commands of
// every subsystem, the updates' last.
TEST_F(DispatcherCoreCommands, TheApplicationDispatcherAnswersEverySubsystemsCommands) {
  load("{}");
  AppContext context = app_context(builtin_launcher_assets());
  CommandChannel channel(context.permissions, make_dispatcher(app, context));
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"update_status", R"({"current":"0.3.1","state":"idle","lastCheck":0})"},
           {"desktop_sign_in_reopen", "\"There is no sign-in in progress.\""},
           {"settings_get", ""}}) {
    SchemeRequest request;
    request.method = "POST";
    request.uri = "ipc://localhost/" + name;
    request.headers = {{"origin", "app://localhost"}, {"content-type", "application/json"}};
    request.webview_label = "main";
    auto out = std::make_shared<Captured>();
    testing::send_body(channel.handle(std::move(request), out), "{}");
    ASSERT_EQ(out->answers.size(), 1u) << name;
    if (expected.empty()) {
      EXPECT_EQ(out->answers[0].status, 200) << name;
    } else {
      EXPECT_EQ(out->answers[0].body, expected);
    }
  }
}

// --- texts of I/O errors and bytes ---------------------------------------------------

TEST(DispatcherTexts, IoErrorsReadAsTheSystemMessageAndNumber) {
  EXPECT_EQ(io_error_text(std::error_code(ENOENT, std::system_category())), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
  std::error_code missing;
  EXPECT_EQ(std::filesystem::file_size("/nonexistent-vr-dir/file", missing), static_cast<uintmax_t>(-1));
  EXPECT_EQ(io_error_text(missing), "No such file or directory (os error 2)");
  try {
    ADD_FAILURE() << "a size of " << std::filesystem::file_size("/nonexistent-vr-dir/file");
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(io_error_text(e), "No such file or directory (os error 2)");
  }
  EXPECT_EQ(io_error_text(std::make_error_code(std::future_errc::broken_promise)),
            std::make_error_code(std::future_errc::broken_promise).message());
}

TEST(DispatcherTexts, Utf8TextKeepsWellFormedBytesOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"index.html", true},
      {"caf\xC3\xA9/\xE2\x80\x94.txt", true},
      {"\xF0\x9F\x98\x80", true},
      {"bad\xFF", false},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    auto text = utf8_text(c.bytes);
    EXPECT_EQ(text.has_value(), c.valid) << c.bytes;
    if (c.valid && text) {
      EXPECT_EQ(*text, c.bytes);
    }
  }
}

}  // namespace
}  // namespace vr
