// Requests to a model server on this computer, against a fake model server on
// loopback: the head, the streamed body, cancels, the limit, expiry, and
// exactly what reaches the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "local_ai/commands.h"
#include "local_ai/ports.h"
#include "local_ai/requests.h"
#include "support/fake_model_server.h"
#include "unit/fake_platform.h"

namespace vr {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::ModelConnection;
using testing::SeenRequest;

// The table's clock: real time moved on by the test, counting its readings.
struct TestClock {
  std::atomic<int64_t> moved_s{0};
  std::atomic<int> readings{0};
  std::chrono::steady_clock::time_point now() {
    ++readings;
    return std::chrono::steady_clock::now() + std::chrono::seconds(moved_s.load());
  }
};

struct Proxy {
  TestClock clock;
  std::unique_ptr<AiRequestTable> table;

  explicit Proxy(std::vector<uint16_t> extra_ports, std::chrono::milliseconds read_wait = 15s) {
    AiRequestSettings settings;
    settings.allowed_ports = [extra_ports] { return allowed_model_ports(extra_ports); };
    settings.now = [this] { return clock.now(); };
    settings.read_wait = read_wait;
    table = std::make_unique<AiRequestTable>(std::move(settings));
  }

  std::variant<AiHead, std::string> start(const std::string& url, const std::string& method = "GET",
                                          HeaderPairs headers = {}, std::optional<std::string> body = std::nullopt) {
    return table->start(Request{url, method, std::move(headers), std::move(body)});
  }
  // The id of a start that must succeed.
  uint64_t open(const std::string& url, const std::string& method = "GET") {
    auto head = start(url, method);
    if (auto* refusal = std::get_if<std::string>(&head)) {
      ADD_FAILURE() << url << ": " << *refusal;
      return 0;
    }
    return std::get<AiHead>(head).id;
  }
  // Reads until the request closes: the data, then the closing answer.
  std::pair<std::string, std::string> drain(uint64_t id, int* reads = nullptr) {
    std::string body;
    for (int i = 0; i < 100000; ++i) {
      std::string answer = table->read(id);
      if (answer.empty() || answer[0] != '\0') return {body, answer};
      if (reads && answer.size() > 1) ++*reads;
      body += answer.substr(1);
    }
    return {body, "never closed"};
  }
};

const std::string kEnd(1, '\1');
const std::string kNoLongerOpen = "\2This request is no longer open.";

std::string refusal(const std::variant<AiHead, std::string>& outcome) {
  auto* text = std::get_if<std::string>(&outcome);
  return text ? *text : "(started)";
}

// A head, then nothing until the client goes away.
void hold(const SeenRequest&, ModelConnection& c) {
  c.head(200, {{"Content-Type", "application/x-ndjson"}});
  c.peer_closed(60s);
}

TEST(LocalAiRequests, ABodyStreamsInOrderAndWaitingChunksComeInBatches) {
  const int kChunks = 200;
  std::string expected;
  for (int i = 0; i < kChunks; ++i) expected += "{\"token\":" + std::to_string(i) + "}\n";
  std::atomic<bool> sent_all{false};
  FakeModelServer server([&](const SeenRequest&, ModelConnection& c) {
    c.head(200, {{"Content-Type", "application/x-ndjson"}, {"Set-Cookie", "s=1"}});
    c.chunk("first\n");
    // The rest only once the page has read the first chunk: the start and
    // the first read do not wait for the whole body.
    if (!server.signal.wait()) return;
    for (int i = 0; i < kChunks; ++i) c.chunk("{\"token\":" + std::to_string(i) + "}\n");
    c.last_chunk();
    sent_all = true;
  });
  ASSERT_TRUE(server.listening());
  Proxy proxy({server.port()});

  auto head = proxy.start(server.url("/v1/chat/completions"), "POST", {}, "{}");
  ASSERT_TRUE(std::holds_alternative<AiHead>(head)) << refusal(head);
  const AiHead& h = std::get<AiHead>(head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers,
            (HeaderPairs{
                {"content-type", "application/x-ndjson"}, {"transfer-encoding", "chunked"}, {"connection", "close"}}));
  EXPECT_EQ(proxy.table->read(h.id), std::string(1, '\0') + "first\n");

  server.signal.post();
  ASSERT_TRUE(FakeModelServer::wait_until([&] { return sent_all.load(); }));
  int reads = 0;
  auto [body, last] = proxy.drain(h.id, &reads);
  EXPECT_TRUE(body == expected) << body.size() << " bytes of " << expected.size();
  EXPECT_EQ(last, kEnd);
  // 200 chunks that were sent before the reads came back in fewer answers.
  EXPECT_LT(reads, kChunks);
  EXPECT_EQ(proxy.table->read(h.id), kNoLongerOpen);
  EXPECT_EQ(proxy.table->open_requests(), 0u);
}

TEST(LocalAiRequests, ABodyCutOffGivesItsDataThenTheError) {
  FakeModelServer server([](const SeenRequest&, ModelConnection& c) {
    c.head(200, {{"Content-Length", "100"}}, false);
    c.send(std::string(40, 'x'));
  });
  ASSERT_TRUE(server.listening());
  Proxy proxy({server.port()});
  uint64_t id = proxy.open(server.url("/api/tags"));
  auto [body, last] = proxy.drain(id);
  EXPECT_EQ(body, std::string(40, 'x'));
  EXPECT_EQ(last.substr(0, 27), "\2The model server stopped: ") << last;
  EXPECT_GT(last.size(), 27u);
  EXPECT_EQ(proxy.table->read(id), kNoLongerOpen);
}

TEST(LocalAiRequests, ACancelEndsAWaitingReadAndTheTransfer) {
  std::atomic<int> closed_by_client{0};
  FakeModelServer server([&](const SeenRequest&, ModelConnection& c) {
    c.head(200, {});
    if (c.peer_closed(30s)) ++closed_by_client;
  });
  ASSERT_TRUE(server.listening());
  Proxy proxy({server.port()}, 60s);
  uint64_t id = proxy.open(server.url("/v1/completions"), "POST");

  const int readings = proxy.clock.readings.load();
  auto reading = std::async(std::launch::async, [&] { return proxy.table->read(id); });
  // The read has found its entry (it touched it) and waits.
  ASSERT_TRUE(FakeModelServer::wait_until([&] { return proxy.clock.readings.load() > readings; }));
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  proxy.table->cancel(id);
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get(), kEnd);
  EXPECT_EQ(proxy.table->read(id), kNoLongerOpen);
  // The model server sees the connection go.
  EXPECT_TRUE(FakeModelServer::wait_until([&] { return closed_by_client.load() == 1; }));
  // Cancelling again, or an id never given, changes nothing.
  proxy.table->cancel(id);
  proxy.table->cancel(999);
}

TEST(LocalAiRequests, AQuietReadAnswersEmptyAndTheRequestStaysOpen) {
  FakeModelServer server(hold);
  ASSERT_TRUE(server.listening());
  Proxy proxy({server.port()}, 300ms);
  uint64_t id = proxy.open(server.url("/api/show"), "POST");
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(proxy.table->read(id), std::string(1, '\0'));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_EQ(proxy.table->open_requests(), 1u);
  proxy.table->cancel(id);
}

TEST(LocalAiRequests, EightOpenRequestsRefuseANinthUntilOneEnds) {
  FakeModelServer server([](const SeenRequest& r, ModelConnection& c) {
    if (r.target == "/v1/short") {
      c.head(200, {});
      c.chunk("done");
      c.last_chunk();
    } else {
      hold(r, c);
    }
  });
  ASSERT_TRUE(server.listening());
  Proxy proxy({server.port()});
  // Starts that fail before or at the server leave no place taken.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(refusal(proxy.start(server.url("/v1/x"), "GET", {{"Accept", "a\nb"}})),
              "Couldn't reach 127.0.0.1:" + std::to_string(server.port()) + ": invalid header value");
  }
  uint64_t short_id = proxy.open(server.url("/v1/short"));
  std::vector<uint64_t> ids = {short_id};
  for (int i = 0; i < 7; ++i) ids.push_back(proxy.open(server.url("/v1/hold")));
  EXPECT_EQ(refusal(proxy.start(server.url("/v1/hold"))), "Too many requests to the local model at once.");

  EXPECT_EQ(proxy.drain(short_id).second, kEnd);
  uint64_t ninth = proxy.open(server.url("/v1/hold"));
  EXPECT_GT(ninth, ids.back());
  EXPECT_EQ(refusal(proxy.start(server.url("/v1/hold"))), "Too many requests to the local model at once.");
  for (uint64_t id : ids) proxy.table->cancel(id);
  proxy.table->cancel(ninth);
}

TEST(LocalAiRequests, StartsWaitingForTheirHeadHoldAPlace) {
  FakeModelServer server([&](const SeenRequest& r, ModelConnection& c) {
    if (!server.signal.wait()) return;
    hold(r, c);
  });
  ASSERT_TRUE(server.listening());
  Proxy proxy({server.port()});
  std::vector<std::future<std::variant<AiHead, std::string>>> starts;
  for (int i = 0; i < 8; ++i)
    starts.push_back(std::async(std::launch::async, [&] { return proxy.start(server.url("/v1/slow")); }));
  ASSERT_TRUE(FakeModelServer::wait_until([&] { return server.request_count() == 8; }));
  EXPECT_EQ(refusal(proxy.start(server.url("/v1/slow"))), "Too many requests to the local model at once.");
  server.signal.post(8);
  for (auto& s : starts) {
    auto head = s.get();
    ASSERT_TRUE(std::holds_alternative<AiHead>(head)) << refusal(head);
    proxy.table->cancel(std::get<AiHead>(head).id);
  }
}

TEST(LocalAiRequests, AnIdleRequestIsDroppedByTheNextStart) {
  std::atomic<int> closed_by_client{0};
  FakeModelServer server([&](const SeenRequest&, ModelConnection& c) {
    c.head(200, {});
    if (c.peer_closed(60s)) ++closed_by_client;
  });
  ASSERT_TRUE(server.listening());
  Proxy proxy({server.port()}, 10ms);
  std::vector<uint64_t> idle;
  for (int i = 0; i < 7; ++i) idle.push_back(proxy.open(server.url("/v1/idle")));
  uint64_t read_later = proxy.open(server.url("/v1/read-later"));

  proxy.clock.moved_s = 300;
  EXPECT_EQ(proxy.table->read(read_later), std::string(1, '\0'));  // touched now
  proxy.clock.moved_s = 599;
  EXPECT_EQ(refusal(proxy.start(server.url("/v1/x"))), "Too many requests to the local model at once.");
  // Ten minutes after their start the seven are gone before the limit is
  // tested; the one read at 300 s stays.
  proxy.clock.moved_s = 600;
  uint64_t fresh = proxy.open(server.url("/v1/fresh"));
  EXPECT_EQ(proxy.table->open_requests(), 2u);
  for (uint64_t id : idle) EXPECT_EQ(proxy.table->read(id), kNoLongerOpen);
  EXPECT_EQ(proxy.table->read(read_later), std::string(1, '\0'));
  EXPECT_TRUE(FakeModelServer::wait_until([&] { return closed_by_client.load() == 7; }));
  proxy.table->cancel(read_later);
  proxy.table->cancel(fresh);
}

TEST(LocalAiRequests, ARedirectIsAnsweredNotFollowed) {
  FakeModelServer server([](const SeenRequest&, ModelConnection& c) {
    c.head(301, {{"Location", "/v1/moved"}, {"Content-Length", "5"}}, false);
    c.send("moved");
  });
  ASSERT_TRUE(server.listening());
  Proxy proxy({server.port()});
  auto head = proxy.start(server.url("/v1/models"));
  ASSERT_TRUE(std::holds_alternative<AiHead>(head)) << refusal(head);
  EXPECT_EQ(std::get<AiHead>(head).status, 301);
  EXPECT_EQ(std::get<AiHead>(head).headers,
            (HeaderPairs{{"location", "/v1/moved"}, {"content-length", "5"}, {"connection", "close"}}));
  auto [body, last] = proxy.drain(std::get<AiHead>(head).id);
  EXPECT_EQ(body, "moved");
  EXPECT_EQ(last, kEnd);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(LocalAiRequests, TheServerSeesOnlyTheAdmittedHeaders) {
  FakeModelServer server([](const SeenRequest&, ModelConnection& c) { c.head(200, {{"Content-Length", "0"}}, false); });
  ASSERT_TRUE(server.listening());
  Proxy proxy({server.port()});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string method;
    HeaderPairs headers;
    std::optional<std::string> body;
    std::string seen_method;
    std::vector<std::pair<std::string, std::string>> seen;  // every header, in order
  } cases[] = {
      {"GET", {}, std::nullopt, "GET", {{"Host", host}, {"User-Agent", "VessaRera/0.3.1"}}},
      {"POST",
       {{"Accept", "text/event-stream"},
        {"X-Custom", "1"},
        {"Authorization", "Bearer t"},
        {"CONTENT-TYPE", "application/json"},
        {"Cookie", "c=1"},
        {"Host", "evil"}},
       "{\"model\":\"m\"}",
       "POST",
       {{"Host", host},
        {"User-Agent", "VessaRera/0.3.1"},
        {"Accept", "text/event-stream"},
        {"Authorization", "Bearer t"},
        {"CONTENT-TYPE", "application/json"},
        {"Content-Length", "13"}}},
      // A GET with a body stays a GET; a pair given twice goes twice; an
      // empty value goes empty; a dropped pair may hold anything.
      {"GET",
       {{"accept", ""}, {"x-evil", "a\r\nInjected: 1"}, {"authorization", "a"}, {"authorization", "b"}},
       "q",
       "GET",
       {{"Host", host},
        {"User-Agent", "VessaRera/0.3.1"},
        {"accept", ""},
        {"authorization", "a"},
        {"authorization", "b"},
        {"Content-Length", "1"}}},
  };
  for (const Case& c : cases) {
    auto head = proxy.start(server.url("/v1/chat/completions"), c.method, c.headers, c.body);
    ASSERT_TRUE(std::holds_alternative<AiHead>(head)) << refusal(head);
    EXPECT_EQ(proxy.drain(std::get<AiHead>(head).id).second, kEnd);
    SeenRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, c.seen_method);
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    EXPECT_EQ(seen.headers, c.seen) << c.method;
    EXPECT_EQ(seen.body, c.body.value_or(""));
  }

  // A header value that would split the line refuses the start; nothing is sent.
  const size_t before = server.request_count();
  const std::pair<std::string, std::string> bad[] = {{"Authorization", "x\r\nX-Injected: 1"},
                                                     {"accept", "x\ny"},
                                                     {"Authorization", "a\x7f"},
                                                     {"Content-Type", std::string("a\0b", 3)}};
  for (const auto& pair : bad) {
    EXPECT_EQ(refusal(proxy.start(server.url("/v1/x"), "POST", {{"X-Fine", "1"}, pair})),
              "Couldn't reach " + host + ": invalid header value")
        << pair.first;
  }
  EXPECT_EQ(server.request_count(), before);
}

// What the page's side of many local_ai_read calls holds: each answer is
// kept, with its mark, until the test lets go of it, as the page's side
// keeps it until it has taken it in.
struct HeldAnswers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SchemeResponse> kept;
  size_t answered = 0;
  std::string data;           // of every answer, in the order they came
  size_t most_data_kept = 0;  // answers carrying data kept at once
  size_t most_bytes_kept = 0;

  struct Into : SchemeResponder {
    std::shared_ptr<HeldAnswers> held;
    explicit Into(std::shared_ptr<HeldAnswers> h) : held(std::move(h)) {}
    void respond(SchemeResponse r) override { held->add(std::move(r)); }
  };

  void add(SchemeResponse r) {
    std::lock_guard lock(mutex);
    ++answered;
    if (r.status == 200 && r.body.size() > 1 && r.body[0] == '\0') data.append(r.body, 1);
    kept.push_back(std::move(r));
    size_t with_data = 0, bytes = 0;
    for (const SchemeResponse& k : kept) {
      with_data += k.body.size() > 1 && k.body[0] == '\0';
      bytes += k.body.size();
    }
    most_data_kept = std::max(most_data_kept, with_data);
    most_bytes_kept = std::max(most_bytes_kept, bytes);
    changed.notify_all();
  }
};

// A model that streams as fast as it can and a page that sends 1,000 reads
// of that one request at once: each read takes its part only once the parts
// before it have been taken in, so the page's side never holds more than
// one read's answer of the request (not a megabyte for every read), and
// every byte comes, in order.
TEST(LocalAiRequests, ManyReadsOfOneRequestHoldOneAnswerAtATime) {
  constexpr size_t kReads = 1000;
  constexpr size_t kChunks = 40;
  std::string expected;
  for (size_t i = 0; i < kChunks; ++i) expected += std::string(100 * 1024, static_cast<char>('a' + i % 26));
  FakeModelServer server([&](const SeenRequest&, ModelConnection& c) {
    c.head(200, {{"Content-Type", "application/x-ndjson"}});
    if (!server.signal.wait()) return;
    for (size_t i = 0; i < kChunks && c.chunk(std::string_view(expected).substr(i * 100 * 1024, 100 * 1024)); ++i) {
    }
    c.last_chunk();
  });
  ASSERT_TRUE(server.listening());
  Proxy proxy({server.port()});
  auto registry = std::make_shared<CommandRegistry>();
  register_local_ai_commands(*registry, *proxy.table);
  testing::FakeApp app;
  const CommandHandler dispatch = make_command_dispatcher(app, registry);

  const uint64_t id = proxy.open(server.url("/v1/chat/completions"), "POST");
  auto held = std::make_shared<HeldAnswers>();
  for (size_t i = 0; i < kReads; ++i) {
    CommandCall c;
    c.name = "local_ai_read";
    c.payload = nlohmann::json{{"id", id}};
    c.responder = std::make_shared<CommandResponder>(std::make_shared<HeldAnswers::Into>(held));
    ASSERT_TRUE(dispatch(c));
  }
  server.signal.post();

  // Each time answers have come, the page's side takes them in.
  for (size_t seen = 0; seen < kReads;) {
    std::vector<SchemeResponse> taken_in;
    {
      std::unique_lock lock(held->mutex);
      ASSERT_TRUE(held->changed.wait_for(lock, 30s, [&] { return held->answered > seen; }))
          << seen << " reads answered, then none for 30 s";
      seen = held->answered;
      taken_in.swap(held->kept);
    }
  }
  std::lock_guard lock(held->mutex);
  EXPECT_EQ(held->most_data_kept, 1u) << "answers with data held at once";
  EXPECT_LE(held->most_bytes_kept, kMaxAiReadBytes) << "bytes of answers held at once";
  EXPECT_TRUE(held->data == expected) << held->data.size() << " bytes of " << expected.size();
}

TEST(LocalAiRequests, FailuresBeforeTheHeadHaveTheirSentences) {
  // Nothing listens on the built-in ports in this network namespace.
  Proxy proxy({});
  EXPECT_EQ(refusal(proxy.start("http://localhost:11434/api/tags")),
            "Nothing is answering on localhost:11434. Start the model server, then try again.");
  EXPECT_EQ(refusal(proxy.start("http://[::1]:11434/api/tags")),
            "Nothing is answering on [::1]:11434. Start the model server, then try again.");
  EXPECT_EQ(refusal(proxy.start("http://127.1:8080/api/tags")),
            "Nothing is answering on 127.0.0.1:8080. Start the model server, then try again.");

  FakeModelServer server([](const SeenRequest&, ModelConnection&) {});  // closes without a word
  ASSERT_TRUE(server.listening());
  Proxy with_server({server.port()});
  EXPECT_EQ(refusal(with_server.start(server.url("/api/tags#part"))),
            "Couldn't reach 127.0.0.1:" + std::to_string(server.port()) + ": error sending request for url (" +
                server.url("/api/tags") + ")");
  // A rule refusal comes before any connection.
  EXPECT_EQ(refusal(with_server.start(server.url("/api/generate"))), "/api/generate isn't a model server's path.");
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace vr
