/*
 * Drives a command channel from the request a page would send to the answer it would get back,
 * with a scripted handler in place of the real commands. A request passes the permission check
 * first, then its body is taken up to a limit, and then the handler runs and answers through the
 * call's responder. The tests watch three things along that path: the answers that came out, the
 * names the handler saw, and the body limit, which is absent when the body was never asked for.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/channel.h"
#include "fake_platform.h"

namespace vr {
namespace {

// Keeps a list and not just the last answer, so that a call answered twice, or not at all, shows
// up in the count.
struct Captured : SchemeResponder {
  std::vector<SchemeResponse> answers;
  void respond(SchemeResponse r) override { answers.push_back(std::move(r)); }
};

// GoogleTest builds a new fixture for each test, so the recorded names and the kept responder
// start out empty. The handler captures this and writes to the members above the channel, which
// are declared first and so outlive it.
struct Fixture : ::testing::Test {
  CommandPermissions permissions = CommandPermissions::build("https://vessa-rera.example");
  // Names in the order they reached the handler; a refused call must leave nothing here.
  std::vector<std::string> seen;
  // Holding this keeps a local_open call pending after the handler has returned; a later
  // local_open replaces it.
  std::shared_ptr<CommandResponder> kept;
  std::optional<size_t> body_limit;  // of the last call; nullopt when its body was not read

  CommandChannel channel{permissions, [this](CommandCall& call) {
                           seen.push_back(call.name);
                           // Each name picks one way for a command to end: a JSON value, a
                           // rejection, bytes, an echo, a late answer, an exception or no
                           // handling.
                           if (call.name == "settings_get") {
                             call.responder->resolve({{"b", 1}, {"a", 2}});
                           } else if (call.name == "local_stop") {
                             call.responder->reject("That folder isn't running.");
                           } else if (call.name == "local_ai_read") {
                             // The explicit length matters: built from the literal alone, the
                             // string would end at its leading zero byte and be empty.
                             call.responder->resolve_bytes(std::string("\0\1\2", 3));
                           } else if (call.name == "update_status") {
                             // The payload is either raw bytes or parsed JSON. Wrapping the raw
                             // case in an object lets a test tell from the answer which of the two
                             // the channel delivered.
                             if (auto* raw = std::get_if<RawBody>(&call.payload))
                               call.responder->resolve(nlohmann::json{{"raw", raw->bytes}});
                             else
                               call.responder->resolve(std::get<nlohmann::json>(call.payload));
                           } else if (call.name == "offline_put") {
                             // at() throws when the header is missing, so a deck answer also
                             // proves that request headers reach the command.
                             call.responder->resolve(nlohmann::json{{"deck", call.headers.at("x-deck")}});
                           } else if (call.name == "local_open") {
                             kept = call.responder;  // answered later, as a task would
                           } else if (call.name == "local_list") {
                             throw std::runtime_error("disk on fire");
                           } else {
                             // False means the name was not handled, and the channel then answers
                             // "not found" itself.
                             return false;
                           }
                           return true;
                         }};

  // The defaults describe an admitted call, so a test overrides only what it is about. It suits
  // only commands that answer before the handler returns: one that answers later, such as
  // local_open, would fail the count below.
  SchemeResponse call(std::string uri, std::string body = "{}", std::string type = "application/json",
                      std::optional<std::string> origin = std::string("app://localhost"), std::string label = "main",
                      std::string method = "POST") {
    SchemeRequest req;
    req.method = method;
    req.uri = std::move(uri);
    req.webview_label = std::move(label);
    // An empty type leaves the header out altogether, which differs from sending it empty.
    if (!type.empty()) req.headers["content-type"] = type;
    if (origin) req.headers["origin"] = *origin;
    req.headers["x-deck"] = "deck-1";
    auto out = std::make_shared<Captured>();
    body_limit = testing::send_body(channel.handle(std::move(req), out), std::move(body));
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value; hence the empty response on the next line.
    EXPECT_EQ(out->answers.size(), 1u);
    return out->answers.empty() ? SchemeResponse{} : out->answers.front();
  }
};

TEST_F(Fixture, AnswersJsonBytesAndRejections) {
  auto json = call("ipc://localhost/settings_get");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.content_type, "application/json");
  // The handler gave b before a; nlohmann::json sorts object keys, so the text comes out with a
  // first.
  EXPECT_EQ(json.body, R"({"a":2,"b":1})");

  auto rejected = call("ipc://localhost/local_stop");
  EXPECT_EQ(rejected.status, 400);
  EXPECT_EQ(nlohmann::json::parse(rejected.body), "That folder isn't running.");

  auto bytes = call("ipc://localhost/local_ai_read");
  EXPECT_EQ(bytes.content_type, "application/octet-stream");
  EXPECT_EQ(bytes.body, std::string("\0\1\2", 3));

  auto echoed = call("ipc://localhost/update_status", R"({"x":[1,2]})");
  EXPECT_EQ(echoed.body, R"({"x":[1,2]})");
  auto raw = call("ipc://localhost/update_status", std::string("a\0b", 3), "application/octet-stream");
  EXPECT_EQ(nlohmann::json::parse(raw.body)["raw"], std::string("a\0b", 3));
  auto put = call("ipc://localhost/offline_put", "bytes", "application/octet-stream");
  EXPECT_EQ(put.body, R"({"deck":"deck-1"})");
}

TEST_F(Fixture, RefusalsComeBeforeTheHandler) {
  // Each row departs from an admitted call in one respect: origin, missing origin, method, webview
  // label, or a command not granted to that origin.
  struct Case {
    std::string uri;
    std::optional<std::string> origin;
    std::string label;
    std::string method;
    std::string text;
  } cases[] = {
      {"ipc://localhost/settings_get", "http://127.0.0.1:8080", "main", "POST",
       "Command settings_get not allowed by ACL"},
      {"ipc://localhost/settings_get", std::nullopt, "main", "POST", "Command settings_get not allowed by ACL"},
      {"ipc://localhost/settings_get", "app://localhost", "main", "GET", "Command settings_get not allowed by ACL"},
      {"ipc://localhost/settings_get", "app://localhost", "rera", "POST", "Command settings_get not allowed by ACL"},
      {"ipc://localhost/launcher_state", "https://vessa-rera.example", "main", "POST",
       "Command launcher_state not allowed by ACL"},
  };
  for (const Case& c : cases) {
    auto answer = call(c.uri, "{}", "application/json", c.origin, c.label, c.method);
    EXPECT_EQ(answer.status, 400) << c.uri;
    EXPECT_EQ(nlohmann::json::parse(answer.body), c.text);
    EXPECT_FALSE(body_limit) << c.uri << ": a refused call's body is never read";
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(Fixture, AnUnknownNameIsNotFoundOnlyForACallerTheGrantsCover) {
  const std::string found = "not found", acl = "not allowed by ACL";
  // The decoded name is quoted back untrimmed: "settings_get%20" becomes "settings_get " and the
  // answer reads "Command settings_get  not found", with two spaces. The rows with port 443 and
  // with the longer host show that the default port still matches, while a host that merely begins
  // like the granted one does not.
  struct Case {
    std::string name;  // as the page writes it in the address
    std::optional<std::string> origin;
    std::string label;
    std::string method;
    std::string said;
    std::string decoded;
  } cases[] = {
      {"Settings_get", "app://localhost", "main", "POST", found, "Settings_get"},
      {"settings_get%20", "app://localhost", "main", "POST", found, "settings_get "},
      {"frobnicate", "app://localhost", "main", "POST", found, "frobnicate"},
      {"Settings_get", "https://vessa-rera.example", "main", "POST", found, "Settings_get"},
      {"settings_get%20", "https://vessa-rera.example:443", "main", "POST", found, "settings_get "},
      // A command of ours that the deck host's pages are not granted.
      {"launcher_state", "https://vessa-rera.example", "main", "POST", acl, "launcher_state"},
      // Callers that no grant covers: refused whatever the name.
      {"Settings_get", "http://127.0.0.1:8080", "main", "POST", acl, "Settings_get"},
      {"settings_get%20", "https://vessa-rera.example.evil", "main", "POST", acl, "settings_get "},
      {"Settings_get", "app://localhost", "rera", "POST", acl, "Settings_get"},
      {"Settings_get", std::nullopt, "main", "POST", acl, "Settings_get"},
      {"Settings_get", "app://localhost", "main", "GET", acl, "Settings_get"},
  };
  for (const Case& c : cases) {
    auto answer = call("ipc://localhost/" + c.name, "{}", "application/json", c.origin, c.label, c.method);
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(nlohmann::json::parse(answer.body), "Command " + c.decoded + " " + c.said)
        << c.name << " from " << c.origin.value_or("nothing") << " in " << c.label;
    EXPECT_FALSE(body_limit) << c.name;
  }
  // Even the "not found" answers here were given without asking the handler, unlike a granted name
  // that it declines.
  EXPECT_TRUE(seen.empty());
}

TEST_F(Fixture, AnAdmittedCallsBodyIsReadUpToItsLimit) {
  // A raw body: one offline file of 25 MiB and one byte more reaches the command.
  auto put = call("ipc://localhost/offline_put", std::string(kMaxRawCallBody, 'b'), "application/octet-stream");
  EXPECT_EQ(body_limit, kMaxRawCallBody);
  EXPECT_EQ(put.body, R"({"deck":"deck-1"})");
  EXPECT_EQ(seen, std::vector<std::string>{"offline_put"});

  auto json = call("ipc://localhost/settings_get", "{}", "application/json; charset=utf-8");
  EXPECT_EQ(body_limit, kMaxJsonCallBody);
  EXPECT_EQ(json.status, 200);

  // Over the limit: 413 and one line for the page; the command never runs.
  seen.clear();
  // The row with an empty type sends no content type and is still refused one byte past the raw
  // limit.
  struct Case {
    std::string uri;
    size_t size;
    std::string type;
  } over[] = {{"ipc://localhost/offline_put", kMaxRawCallBody + 1, "application/octet-stream"},
              {"ipc://localhost/update_status", kMaxRawCallBody + 1, ""},
              {"ipc://localhost/settings_get", kMaxJsonCallBody + 1, "application/json"}};
  for (const Case& c : over) {
    // Spaces alone are not valid JSON, so 413 and not 400 shows that size is judged before the
    // text is parsed.
    auto answer = call(c.uri, std::string(c.size, ' '), c.type);
    EXPECT_EQ(answer.status, 413) << c.uri;
    EXPECT_EQ(answer.content_type, "text/plain");
    EXPECT_EQ(answer.body, kCallBodyTooLarge);
    EXPECT_EQ(answer.body.find('\n'), std::string::npos);
    bool readable = false;  // the page's own fetch may read the answer
    for (auto& [k, v] : answer.headers) readable |= k == "Access-Control-Allow-Origin" && v == "*";
    EXPECT_TRUE(readable);
  }
  // The list was cleared after the two admitted calls, so any name here would come from an
  // oversized one.
  EXPECT_TRUE(seen.empty());
}

TEST_F(Fixture, GrantedButUnhandledIsNotFound) {
  auto answer = call("ipc://localhost/desktop_sign_in");
  EXPECT_EQ(nlohmann::json::parse(answer.body), "Command desktop_sign_in not found");
  // %5F is an underscore, so the name is decoded before it is matched and the call reaches
  // settings_get.
  auto encoded = call("ipc://localhost/settings%5Fget");
  EXPECT_EQ(encoded.body, R"({"a":2,"b":1})");
}

TEST_F(Fixture, PreflightIsAnsweredAtOnce) {
  // A browser's preflight carries no command body or type, so this one also lacks the origin and
  // label that a POST would need.
  auto answer = call("ipc://localhost/settings_get", "", "", std::nullopt, "", "OPTIONS");
  EXPECT_EQ(answer.status, 204);
  bool allows_origin = false;
  for (auto& [k, v] : answer.headers) allows_origin |= k == "Access-Control-Allow-Origin" && v == "*";
  EXPECT_TRUE(allows_origin);
  EXPECT_TRUE(seen.empty());
}

TEST_F(Fixture, EveryCallIsAnsweredExactlyOnce) {
  auto thrown = call("ipc://localhost/local_list");
  EXPECT_EQ(nlohmann::json::parse(thrown.body), "Something went wrong: disk on fire");

  auto bad_json = call("ipc://localhost/settings_get", "{", "application/json");
  EXPECT_EQ(bad_json.status, 400);

  // A task that answers later: the answer goes out once, later answers are ignored.
  SchemeRequest req{"POST", "ipc://localhost/local_open", {{"origin", "app://localhost"}}, "main"};
  // The request is passed on as an lvalue because it serves a second call below.
  auto out = std::make_shared<Captured>();
  testing::send_body(channel.handle(req, out), "");
  EXPECT_TRUE(out->answers.empty());
  // The handler stored the responder during the call above; a null value is still an answer and
  // goes out as the JSON text "null".
  kept->resolve(nullptr);
  kept->reject("too late");
  ASSERT_EQ(out->answers.size(), 1u);
  EXPECT_EQ(out->answers[0].body, "null");

  // A task that forgets to answer is rejected when its responder goes away.
  auto out2 = std::make_shared<Captured>();
  testing::send_body(channel.handle(req, out2), "");
  // The second call replaced the first responder, which had already answered. Dropping this last
  // reference is what triggers the rejection, so anything else still holding the responder would
  // leave the call unanswered here.
  kept.reset();
  ASSERT_EQ(out2->answers.size(), 1u);
  EXPECT_EQ(out2->answers[0].status, 400);
}

}  // namespace
}  // namespace vr
