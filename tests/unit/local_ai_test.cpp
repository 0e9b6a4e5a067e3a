// The local AI proxy's rules, its request record, the response headers a
// page sees, and the channel and reads of one answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "local_ai/channel.h"
#include "local_ai/ports.h"
#include "local_ai/request.h"
#include "local_ai/requests.h"
#include "local_ai/rules.h"

namespace vr {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char* const kHost = "The app reaches model servers on this computer only (localhost, 127.0.0.1, ::1).";
const char* const kScheme = "Only http and https model servers.";
const char* const kMethod = "Only GET and POST.";

std::string port_sentence(int port) {
  return "Port " + std::to_string(port) +
         " isn't allowed. Add it under AI keys \u2192 Models on this computer, then try again.";
}

TEST(ModelRequestRules, EachRuleInItsOrder) {
  struct Case {
    std::string url;
    std::string method;
    std::vector<uint16_t> extra;
    std::string expected;  // the address sent, or the refusal
  } cases[] = {
      {"http://localhost:11434/api/tags", "GET", {}, "http://localhost:11434/api/tags"},
      {"http://127.0.0.1:1234/v1/models", "POST", {}, "http://127.0.0.1:1234/v1/models"},
      {"http://[::1]:8080/v1/chat/completions", "POST", {}, "http://[::1]:8080/v1/chat/completions"},
      {"HTTP://LOCALHOST:11434/api/show", "GET", {}, "http://localhost:11434/api/show"},
      {"http://127.42.0.9:11434/api/version", "GET", {}, "http://127.42.0.9:11434/api/version"},
      // Every written form of a 127/8 address, sent as the parser writes it.
      {"http://127.1:11434/api/tags", "GET", {}, "http://127.0.0.1:11434/api/tags"},
      {"http://0x7f.1:11434/api/tags", "GET", {}, "http://127.0.0.1:11434/api/tags"},
      {"http://2130706433:11434/api/tags", "GET", {}, "http://127.0.0.1:11434/api/tags"},
      {"http://0177.0.0.1:11434/api/tags", "GET", {}, "http://127.0.0.1:11434/api/tags"},
      {"http://127.0.0.1.:11434/api/tags", "GET", {}, "http://127.0.0.1:11434/api/tags"},
      {"http://%6Cocalhost:11434/api/tags", "GET", {}, "http://localhost:11434/api/tags"},
      // Hosts that are not loopback, or not written as the rule wants.
      {"http://localhost.:11434/api/tags", "GET", {}, kHost},
      {"http://models.localhost:11434/api/tags", "GET", {}, kHost},
      {"http://[::ffff:127.0.0.1]:11434/api/tags", "GET", {}, kHost},
      {"http://[0:0:0:0:0:0:0:1]:11434/api/tags", "GET", {}, "http://[::1]:11434/api/tags"},
      {"http://0.0.0.0:11434/api/tags", "GET", {}, kHost},
      {"http://192.168.1.2:11434/api/tags", "GET", {}, kHost},
      {"http://128.0.0.1:11434/api/tags", "GET", {}, kHost},
      {"http://127.0.0.1.example:11434/api/tags", "GET", {}, kHost},
      // Credentials are refused before the host and the port are looked at.
      {"http://user@localhost:11434/api/tags", "GET", {}, "No credentials in the URL."},
      {"http://user:pw@192.168.1.2/api/tags", "GET", {}, "No credentials in the URL."},
      {"http://:pw@localhost:11434/api/tags", "GET", {}, "No credentials in the URL."},
      // Schemes, and texts that are no address at all.
      {"ws://localhost:11434/v1/x", "GET", {}, kScheme},
      {"file:///v1/x", "GET", {}, kScheme},
      {"localhost:11434/api/tags", "GET", {}, kScheme},
      {"", "GET", {}, "Not a URL."},
      {"/api/tags", "GET", {}, "Not a URL."},
      {"http://127.0.0.1.5:11434/api/tags", "GET", {}, "Not a URL."},
      // Ports: the default one counts when none is written.
      {"http://localhost/api/tags", "GET", {}, port_sentence(80)},
      {"http://localhost:80/api/tags", "GET", {}, port_sentence(80)},
      {"https://localhost/api/tags", "GET", {}, port_sentence(443)},
      {"http://localhost:80/api/tags", "GET", {80}, "http://localhost/api/tags"},
      {"https://localhost:5000/v1/x", "GET", {5000}, "https://localhost:5000/v1/x"},
      {"http://localhost:5009/v1/x", "GET", {1, 2, 3, 4, 5, 6, 7, 8, 5009}, port_sentence(5009)},
      // Paths, as parsed; query and fragment are never looked at.
      {"http://localhost:11434/v1", "GET", {}, "/v1 isn't a model server's path."},
      {"http://localhost:11434/v1/", "GET", {}, "http://localhost:11434/v1/"},
      {"http://localhost:11434/api/v0", "GET", {}, "/api/v0 isn't a model server's path."},
      {"http://localhost:11434/api/v0/models", "GET", {}, "http://localhost:11434/api/v0/models"},
      {"http://localhost:11434/api/tags/", "GET", {}, "/api/tags/ isn't a model server's path."},
      {"http://localhost:11434/API/tags", "GET", {}, "/API/tags isn't a model server's path."},
      {"http://localhost:11434/api/generate", "GET", {}, "/api/generate isn't a model server's path."},
      {"http://localhost:11434/api/tags?name=x#top", "GET", {}, "http://localhost:11434/api/tags?name=x#top"},
      {"http://localhost:11434/v1/../api/tags", "GET", {}, "http://localhost:11434/api/tags"},
      {"http://localhost:11434/v1/%2e%2e/api/tags", "GET", {}, "http://localhost:11434/api/tags"},
      {"http://localhost:11434/api/../etc", "GET", {}, "/etc isn't a model server's path."},
      {"http://localhost:11434/x?/v1/", "GET", {}, "/x isn't a model server's path."},
      // Methods come after the address.
      {"http://localhost:11434/api/tags", "post", {}, kMethod},
      {"http://localhost:11434/api/tags", "PUT", {}, kMethod},
      {"http://localhost:11434/api/tags", "", {}, kMethod},
      {"http://192.168.1.2:11434/api/tags", "PUT", {}, kHost},
  };
  for (const Case& c : cases) {
    Request request{c.url, c.method, {}, std::nullopt};
    auto outcome = check_model_request(request, allowed_model_ports(c.extra));
    std::string got =
        std::holds_alternative<Url>(outcome) ? std::get<Url>(outcome).href() : std::get<std::string>(outcome);
    EXPECT_EQ(got, c.expected) << c.url << " " << c.method;
  }
}

TEST(ModelRequestRules, BodiesAreMeasuredInBytes) {
  const std::string url = "http://localhost:11434/v1/chat/completions";
  struct Case {
    std::optional<std::string> body;
    bool passes;
  } cases[] = {
      {std::nullopt, true},
      {std::string(), true},
      {std::string(kMaxAiBody, 'x'), true},
      {std::string(kMaxAiBody + 1, 'x'), false},
      // 4,194,305 characters of two bytes each: fewer characters than the
      // limit, more bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 4194305; ++i) s += "\u00e9";
         return s;
       }(),
       false},
  };
  for (const Case& c : cases) {
    Request request{url, "GET", {}, c.body};
    auto outcome = check_model_request(request, allowed_model_ports({}));
    if (c.passes) {
      EXPECT_TRUE(std::holds_alternative<Url>(outcome)) << (c.body ? c.body->size() : 0);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
      EXPECT_EQ(std::get<std::string>(outcome), "The request is too large.");
    }
  }
  // An address refusal comes first, whatever the body.
  Request both{"http://localhost:1/v1/x", "GET", {}, std::string(kMaxAiBody + 1, 'x')};
  EXPECT_EQ(std::get<std::string>(check_model_request(both, allowed_model_ports({}))), port_sentence(1));
}

TEST(ModelRequestRecord, ObjectAndArrayFormsAndTheirErrors) {
  struct Case {
    const char* json_text;
    const char* expected;  // a description of the record, or the error
  } cases[] = {
      {R"({"url":"u","method":"GET"})", "u GET [] none"},
      {R"({"url":"u","method":"POST","headers":[["Accept","a"],["x","y"]],"body":"b","other":1})",
       "u POST [Accept=a,x=y] b"},
      {R"({"url":"u","method":"GET","body":null})", "u GET [] none"},
      {R"({"url":"u","method":"GET","body":""})", "u GET [] "},
      {R"(["u","GET"])", "u GET [] none"},
      {R"(["u","GET",[["a","b"]],"x"])", "u GET [a=b] x"},
      {R"(5)", "invalid type: integer `5`, expected struct Request"},
      {R"("u")", "invalid type: string \"u\", expected struct Request"},
      {R"({"method":"GET"})", "missing field `url`"},
      {R"({"url":"u"})", "missing field `method`"},
      {R"({"url":7,"method":"GET"})", "invalid type: integer `7`, expected a string"},
      {R"({"url":"u","method":"GET","headers":{"a":"b"}})", "invalid type: map, expected a sequence"},
      {R"({"url":"u","method":"GET","headers":null})", "invalid type: null, expected a sequence"},
      {R"({"url":"u","method":"GET","headers":["a"]})", "invalid type: string \"a\", expected a tuple of size 2"},
      {R"({"url":"u","method":"GET","headers":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"url":"u","method":"GET","headers":[["a",1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"url":"u","method":"GET","body":{}})", "invalid type: map, expected a string"},
      {R"(["u"])", "invalid length 1, expected struct Request with 4 elements"},
      {R"(["u","GET",[],null,1])", "invalid length 5, expected struct Request with 4 elements"},
  };
  for (const Case& c : cases) {
    auto read = read_request(json::parse(c.json_text));
    std::string got;
    if (auto* r = std::get_if<Request>(&read)) {
      got = r->url + " " + r->method + " [";
      for (size_t i = 0; i < r->headers.size(); ++i)
        got += (i ? "," : "") + r->headers[i].first + "=" + r->headers[i].second;
      got += "] " + (r->body ? *r->body : "none");
    } else {
      got = std::get<std::string>(read);
    }
    EXPECT_EQ(got, c.expected) << c.json_text;
  }
}

TEST(ModelResponseHeaders, CookiesAndUnreadableValuesStayBehind) {
  Headers fields = {{"Content-Type", "text/event-stream"},
                    {"Set-Cookie", "a=1"},
                    {"X-Two", "first"},
                    {"set-COOKIE", "b=2"},
                    {"X-Two", "second"},
                    {"X-Latin", "caf\xc3\xa9"},
                    {"X-Latin", "plain"},
                    {"X-Tab", "a\tb"},
                    {"X-Bell", "a\x07"},
                    {"X-Del", "a\x7f"},
                    {"X-Empty", ""}};
  HeaderPairs expected = {{"content-type", "text/event-stream"},
                          {"x-two", "first"},
                          {"x-two", "second"},
                          {"x-latin", "plain"},
                          {"x-tab", "a\tb"},
                          {"x-empty", ""}};
  EXPECT_EQ(model_response_headers(fields), expected);
  AiHead head{7, 301, {{"location", "/v1/y"}}};
  EXPECT_EQ(head.to_json().dump(), R"({"id":7,"status":301,"headers":[["location","/v1/y"]]})");
}

// --- one answer's channel and reads ----------------------------------------------

std::string part(std::string_view bytes) { return std::string(1, '\0') + std::string(bytes); }
const std::string kEnd(1, '\1');
const std::string kQuiet(1, '\0');

TEST(AiReads, ChunksThatWaitAreJoinedUpToTheBatch) {
  auto channel = std::make_shared<AiChannel>(kAiChannelCapacity);
  AiReader reader(channel);
  // Small chunks that arrived before the read come back in one answer, and a
  // waiting end is kept for the next read, which answers at once.
  for (const char* piece : {"a", "b", "c"}) ASSERT_TRUE(channel->send(AiMessage::data(piece)));
  ASSERT_TRUE(channel->send(AiMessage::end()));
  EXPECT_EQ(reader.read(0ms).bytes, part("abc"));
  auto end = reader.read(0ms);
  EXPECT_EQ(end.bytes, kEnd);
  EXPECT_TRUE(end.closes);

  // 300 KiB chunks: the answer passes 1 MiB by less than one chunk, and the
  // rest waits for the next read.
  auto big = std::make_shared<AiChannel>(kAiChannelCapacity);
  AiReader big_reader(big);
  const size_t chunk = 300 * 1024;
  for (char c : std::string("abcdef")) ASSERT_TRUE(big->send(AiMessage::data(std::string(chunk, c))));
  ASSERT_TRUE(big->send(AiMessage::error("The model server stopped: gone")));
  // (Compared as booleans: a failure would print megabytes.)
  EXPECT_TRUE(big_reader.read(0ms).bytes == part(std::string(chunk, 'a') + std::string(chunk, 'b') +
                                                 std::string(chunk, 'c') + std::string(chunk, 'd')));
  EXPECT_TRUE(big_reader.read(0ms).bytes == part(std::string(chunk, 'e') + std::string(chunk, 'f')));
  auto error = big_reader.read(0ms);
  EXPECT_EQ(error.bytes, "\2The model server stopped: gone");
  EXPECT_TRUE(error.closes);
}

TEST(AiReads, QuietStreamsAndClosedChannels) {
  auto channel = std::make_shared<AiChannel>(kAiChannelCapacity);
  AiReader reader(channel);
  auto quiet = reader.read(20ms);
  EXPECT_EQ(quiet.bytes, kQuiet);
  EXPECT_FALSE(quiet.closes);

  // What was queued before the sending side closed is still read, then the
  // close reads as the end.
  ASSERT_TRUE(channel->send(AiMessage::data("x")));
  channel->close_sending();
  EXPECT_FALSE(channel->send(AiMessage::data("late")));
  EXPECT_EQ(reader.read(10s).bytes, part("x"));
  auto closed = reader.read(10s);
  EXPECT_EQ(closed.bytes, kEnd);
  EXPECT_TRUE(closed.closes);

  // A read that waits sees a close from elsewhere at once.
  auto waiting_channel = std::make_shared<AiChannel>(kAiChannelCapacity);
  AiReader waiting(waiting_channel);
  auto pending = std::async(std::launch::async, [&] { return waiting.read(60s).bytes; });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  waiting_channel->close_sending();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), kEnd);
}

// Reads of one request take turns, each waiting without a thread: a read
// returns at once and is answered later, when its turn has come and a
// message arrives or its own wait has passed.
TEST(AiReads, ReadsTakeTurnsAndWaitWithoutAThread) {
  struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> got;
    AiReader::Done done(std::string name) {
      return [this, name](AiAnswer a) {
        std::lock_guard lock(mutex);
        got.push_back(name + " " + std::to_string(a.bytes[0]) + a.bytes.substr(1) + (a.closes ? " closes" : ""));
        changed.notify_all();
      };
    }
    bool reach(size_t n) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 10s, [&] { return got.size() >= n; });
    }
    std::vector<std::string> seen() {
      std::lock_guard lock(mutex);
      return got;
    }
  };
  auto answers = std::make_shared<Answers>();
  auto channel = std::make_shared<AiChannel>(kAiChannelCapacity);
  auto reader = std::make_shared<AiReader>(channel);

  // The first read's wait passes at once; the second then waits a whole
  // wait of its own, and the third waits behind it.
  reader->read(0s, answers->done("first"));
  reader->read(1h, answers->done("second"));
  reader->read(1h, answers->done("third"));
  ASSERT_TRUE(answers->reach(1));
  EXPECT_EQ(answers->seen(), std::vector<std::string>{"first 0"});

  ASSERT_TRUE(channel->send(AiMessage::data("a")));
  ASSERT_TRUE(answers->reach(2));
  EXPECT_EQ(answers->seen(), (std::vector<std::string>{"first 0", "second 0a"}));
  ASSERT_TRUE(channel->send(AiMessage::end()));
  channel->close_sending();
  ASSERT_TRUE(answers->reach(3));
  // A read that comes after the end finds the channel closed.
  reader->read(1h, answers->done("fourth"));
  ASSERT_TRUE(answers->reach(4));
  EXPECT_EQ(answers->seen(), (std::vector<std::string>{"first 0", "second 0a", "third 1 closes", "fourth 1 closes"}));
}

// A read takes its turn only once the data answered before it has been let
// go of (on any thread), so however many reads a request has, their
// answers hold one part of its data at a time; an answer without data keeps
// no read waiting.
TEST(AiReads, AReadTakesItsTurnOnceTheDataBeforeItIsLetGoOf) {
  struct Kept : std::enable_shared_from_this<Kept> {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AiAnswer> answers;
    AiReader::Done done() {
      return [self = shared_from_this()](AiAnswer a) {
        std::lock_guard lock(self->mutex);
        self->answers.push_back(std::move(a));
        self->changed.notify_all();
      };
    }
    bool reach(size_t n) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 10s, [&] { return answers.size() >= n; });
    }
    size_t count() {
      std::lock_guard lock(mutex);
      return answers.size();
    }
    // The answer's bytes, and whether it keeps the next read waiting.
    std::pair<std::string, bool> at(size_t i) {
      std::lock_guard lock(mutex);
      return {answers.at(i).bytes, answers.at(i).turn != nullptr};
    }
    void let_go(size_t i) {
      std::shared_ptr<void> turn;
      {
        std::lock_guard lock(mutex);
        turn = std::move(answers.at(i).turn);
      }
    }
  };
  auto kept = std::make_shared<Kept>();
  auto channel = std::make_shared<AiChannel>(kAiChannelCapacity);
  auto reader = std::make_shared<AiReader>(channel);
  for (int i = 0; i < 3; ++i) reader->read(1h, kept->done());

  // A message is handed to a waiting read as it is sent.
  ASSERT_TRUE(channel->send(AiMessage::data("a")));
  ASSERT_TRUE(channel->send(AiMessage::data("b")));
  EXPECT_EQ(kept->count(), 1u) << "the second read took its part while the first one's was kept";
  EXPECT_EQ(kept->at(0), std::make_pair(part("a"), true));

  std::thread([&] { kept->let_go(0); }).join();
  ASSERT_TRUE(kept->reach(2));
  EXPECT_EQ(kept->at(1), std::make_pair(part("b"), true));
  channel->close_sending();
  EXPECT_EQ(kept->count(), 2u) << "the third read took its turn while the second one's data was kept";
  kept->let_go(1);
  ASSERT_TRUE(kept->reach(3));
  EXPECT_EQ(kept->at(2), std::make_pair(kEnd, false));
  // The end keeps nothing: a later read is answered while it is kept.
  reader->read(1h, kept->done());
  ASSERT_TRUE(kept->reach(4));
  EXPECT_EQ(kept->at(3), std::make_pair(kEnd, false));
}

TEST(AiReads, AFullChannelHoldsTheSenderUntilARead) {
  auto channel = std::make_shared<AiChannel>(kAiChannelCapacity);
  auto reader = std::make_shared<AiReader>(channel);
  for (size_t i = 0; i < kAiChannelCapacity; ++i) ASSERT_TRUE(channel->send(AiMessage::data("x")));
  auto blocked = std::async(std::launch::async, [&] { return channel->send(AiMessage::data("y")); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(reader->read(0ms).bytes, part(std::string(kAiChannelCapacity, 'x')));
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());

  // With the queue full again, the reader going away releases the sender.
  for (size_t i = 1; i < kAiChannelCapacity; ++i) ASSERT_TRUE(channel->send(AiMessage::data("x")));
  auto refused = std::async(std::launch::async, [&] { return channel->send(AiMessage::data("z")); });
  EXPECT_EQ(refused.wait_for(100ms), std::future_status::timeout);
  reader.reset();
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(refused.get());
}

}  // namespace
}  // namespace vr
