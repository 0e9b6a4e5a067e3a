// A record argument of a call, read from the call's JSON text as the command
// channel and the dispatcher read it, refuses a key given twice, as the
// store's own records do: in offline_begin's manifest or in one of its
// files, and in local_ai_start's request, before any other mismatch, however
// many keys the call gives twice elsewhere (or, past what the channel notes,
// refuses the call unread). The arguments' own object, and objects the record
// does not read, keep the later value.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/channel.h"
#include "commands/dispatcher.h"
#include "fake_platform.h"
#include "local_ai/request.h"
#include "offline/records.h"

namespace vr {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct Captured : SchemeResponder {
  std::vector<SchemeResponse> answers;
  void respond(SchemeResponse r) override { answers.push_back(std::move(r)); }
};

class RecordArguments : public ::testing::Test {
 protected:
  RecordArguments() {
    auto registry = std::make_shared<CommandRegistry>();
    registry->add_record_reader("Manifest", make_record_reader<Manifest>(read_manifest));
    registry->add_record_reader("Request", make_record_reader<Request>(read_request));
    registry->add("offline_begin", [](const CommandInput& in) {
      const Manifest& m = in.args.record<Manifest>("manifest");
      return CommandAnswer::value(ordered_json::array({m.id, m.title, m.files.back().path}));
    });
    registry->add("local_ai_start", [](const CommandInput& in) {
      const Request& r = in.args.record<Request>("req");
      return CommandAnswer::value(ordered_json::array({r.url, r.method}));
    });
    // Jobs run as they are handed over: the call is answered before it returns.
    Executor at_once = [](std::function<void()> job) { job(); };
    handler = make_command_dispatcher(app, registry, {at_once, at_once});
  }

  // What the dashboard's call gets: "value <JSON>" or "reject <text>".
  std::string call(const std::string& command, const std::string& text) {
    SchemeRequest request;
    request.method = "POST";
    request.uri = "ipc://localhost/" + command;
    request.webview_label = "main";
    request.headers["content-type"] = "application/json";
    request.headers["origin"] = "https://vessa-rera.example";
    auto out = std::make_shared<Captured>();
    testing::send_body(channel.handle(std::move(request), out), text);
    if (out->answers.size() != 1) return "answered " + std::to_string(out->answers.size()) + " times";
    const SchemeResponse& answer = out->answers.front();
    if (answer.status == 200) return "value " + answer.body;
    const json reason = json::parse(answer.body, nullptr, false);
    return "reject " + (reason.is_string() ? reason.get<std::string>() : answer.body);
  }

  testing::FakeApp app;
  CommandPermissions permissions = CommandPermissions::build("https://vessa-rera.example");
  CommandHandler handler;
  CommandChannel channel{permissions, [this](CommandCall& c) { return handler(c); }};
};

TEST_F(RecordArguments, AKeyGivenTwiceInARecordIsRefused) {
  const std::string file = R"({"path":"index.html","size":1,"sha256":"x"})";
  auto manifest = [](const std::string& members, const std::string& files) {
    return R"({"manifest":{"id":"a","handle":"h","slug":"s","version":1,)" + members + R"("files":[)" + files + "]}}";
  };
  const std::string begin = "reject invalid args `manifest` for command `offline_begin`: ";
  const std::string start = "reject invalid args `req` for command `local_ai_start`: ";
  // 101 keys given again, in one object or one in each of 101 objects.
  std::string in_one = "{", in_each = "[";
  for (int i = 0; i <= 101; ++i) in_one += R"("k":1,)";
  for (int i = 0; i < 101; ++i) in_each += R"({"k":1,"k":2},)";
  in_one.back() = '}';
  in_each.back() = ']';
  const std::string req_twice = R"("req":{"url":"u","method":"GET","url":"v"})";
  const struct {
    const char* command;
    std::string text;
    std::string answer;
  } cases[] = {
      {"offline_begin", manifest("", file), R"(value ["a","","index.html"])"},
      {"offline_begin", manifest(R"("id":"b",)", file), begin + "duplicate field `id`"},
      {"offline_begin", manifest(R"("title":"t","title":"u",)", file), begin + "duplicate field `title`"},
      {"offline_begin", manifest(R"("extra":1,"extra":2,)", file), begin + "duplicate field `extra`"},
      {"offline_begin", manifest("", file + R"(,{"path":"a.js","size":1,"path":"b.js","sha256":"x"})"),
       begin + "duplicate field `path`"},
      {"offline_begin", R"({"manifest":["a","h","s","t",1,null,[{"path":"p","size":1,"sha256":"x","size":2}]]})",
       begin + "duplicate field `size`"},
      // Before a value that does not fit, wherever each comes.
      {"offline_begin", manifest(R"("title":5,)", R"({"path":"p","size":1,"sha256":"x","sha256":"y"})"),
       begin + "duplicate field `sha256`"},
      {"offline_begin", manifest(R"("title":5,)", file), begin + "invalid type: integer `5`, expected a string"},
      // Not inside what the record does not read, nor in the arguments' object.
      {"offline_begin", manifest(R"("extra":{"k":1,"k":2},)", file), R"(value ["a","","index.html"])"},
      {"offline_begin", R"({"manifest":{"id":"z"},)" + manifest(R"("title":"t",)", file).substr(1),
       R"(value ["a","t","index.html"])"},
      // Whatever else the call gives twice, before or around the record.
      {"offline_begin", R"({"junk":)" + in_one + "," + manifest(R"("id":"b",)", file).substr(1),
       begin + "duplicate field `id`"},
      {"offline_begin", manifest(R"("extra":)" + in_one + R"(,"id":"b",)", file), begin + "duplicate field `id`"},
      {"offline_begin", manifest(R"("extra":{"a":)" + in_one + R"(},"id":"b",)", file), begin + "duplicate field `id`"},
      {"offline_begin", manifest(R"("extra":)" + in_one + ",", file + R"(,{"path":"a","size":1,"path":"b"})"),
       begin + "duplicate field `path`"},
      // Or, past what is noted, refused unread.
      {"offline_begin", R"({"junk":)" + in_each + "," + manifest(R"("id":"b",)", file).substr(1),
       begin + "too many repeated keys"},
      {"offline_begin", manifest(R"("extra":)" + in_each + R"(,"id":"b",)", file), begin + "too many repeated keys"},
      {"offline_begin", R"({"junk":)" + in_each + "," + manifest("", file).substr(1), begin + "too many repeated keys"},
      {"local_ai_start", R"({"req":{"url":"u","method":"GET","url":"v"}})", start + "duplicate field `url`"},
      {"local_ai_start", R"({"junk":)" + in_one + "," + req_twice + "}", start + "duplicate field `url`"},
      {"local_ai_start", R"({"req":{"x":)" + in_one + R"(,"url":"u","method":"GET","url":"v"}})",
       start + "duplicate field `url`"},
      {"local_ai_start", R"({"junk":)" + in_each + "," + req_twice + "}", start + "too many repeated keys"},
      {"local_ai_start", R"({"req":{"x":)" + in_each + R"(,"url":"u","method":"GET","url":"v"}})",
       start + "too many repeated keys"},
      {"local_ai_start", R"({"req":{"url":"u","method":"GET","body":null,"body":"b"}})",
       start + "duplicate field `body`"},
      {"local_ai_start", R"({"req":{"url":"u","method":"GET","headers":[["a","1"],["a","2"]],"x":{"y":1,"y":2}}})",
       R"(value ["u","GET"])"},
      {"local_ai_start", R"({"req":{"url":"u","method":"GET"},"req":{"url":"v","method":"POST"}})",
       R"(value ["v","POST"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(call(c.command, c.text), c.answer);
  }
}

}  // namespace
}  // namespace vr
