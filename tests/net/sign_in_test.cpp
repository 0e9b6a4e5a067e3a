// The device-code sign-in against the fake deck host. Sleeping and the
// clock are the test's: a pause is recorded and moves the clock on, and the
// poll tasks run on the test's thread when the test says so. The host checks
// that each poll carries the code and poll token of the sign-in it expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "signin/device_label.h"
#include "signin/sign_in.h"
#include "support/fake_deck_host.h"
#include "unit/fake_platform.h"

namespace vr {
namespace {

using namespace std::chrono_literals;
using testing::FakeDeckHost;
using testing::HostAnswer;
using testing::HostRequest;
using Params = std::vector<std::pair<std::string, std::string>>;

const std::string kHost = "https://127.0.0.1:" + std::to_string(VR_TEST_PORT);
// A poll token with every kind of byte the form encoding treats apart.
const std::string kPoll = "p/ q+r~*-._\xc3\xa9!&=";
const std::string kPollEncoded = "p%2F+q%2Br%7E*-._%C3%A9%21%26%3D";

std::string started(const std::string& code = "ABCD-EF23", uint64_t interval = 5, uint64_t expires_in = 600,
                    const std::string& poll = kPoll) {
  return nlohmann::json{{"code", code},
                        {"poll", poll},
                        {"interval", interval},
                        {"verify_url", "https://elsewhere.example/approve"},
                        {"expires_in", expires_in},
                        {"extra", true}}
      .dump();
}

const std::string kParseFailure =
    "The host's answer didn't parse: error decoding response body for url (" + kHost + "/api/v1/desktop/start)";

// What the host was asked and what it answers: start answers in turn, and
// the polls it expects, each with the code and token it must carry.
struct HostScript {
  std::mutex mutex;
  std::deque<HostAnswer> starts;
  std::vector<HostRequest> start_requests;
  std::string code;
  std::string poll;
  std::deque<int> polls;
  std::vector<std::string> poll_targets;
  std::vector<std::string> faults;

  void install(FakeDeckHost& host) {
    host.route("POST", "/api/v1/desktop/start", [this](const HostRequest& request) {
      std::lock_guard lock(mutex);
      start_requests.push_back(request);
      if (starts.empty()) return HostAnswer{500, "no start expected"};
      HostAnswer answer = starts.front();
      starts.pop_front();
      return answer;
    });
    host.route("GET", "/api/v1/desktop/poll", [this](const HostRequest& request) {
      std::lock_guard lock(mutex);
      poll_targets.push_back(request.target);
      if (request.params != Params{{"code", code}, {"poll", poll}})
        faults.push_back("poll " + std::to_string(poll_targets.size()) + " was " + request.target);
      if (polls.empty()) {
        faults.push_back("a poll after the last expected one");
        return HostAnswer{410, ""};
      }
      int status = polls.front();
      polls.pop_front();
      return HostAnswer{status, "{}"};
    });
  }
  void expect_polls(const std::string& for_code, std::vector<int> statuses, const std::string& token = kPoll) {
    std::lock_guard lock(mutex);
    code = for_code;
    poll = token;
    polls.assign(statuses.begin(), statuses.end());
  }
  size_t polls_seen() {
    std::lock_guard lock(mutex);
    return poll_targets.size();
  }
};

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<FakeDeckHost>(VR_TEST_TLS, VR_TEST_PORT);
    ASSERT_TRUE(host->listening());
    script.install(*host);
    main = app.open_window("main", kHost + "/app/");
    sign_in = make_sign_in();
  }

  std::unique_ptr<DeviceSignIn> make_sign_in() {
    tasks.clear();
    return std::make_unique<DeviceSignIn>(SignInEnvironment{
        [this](std::function<void()> task) { tasks.push_back(std::move(task)); },
        [this](std::chrono::milliseconds pause) {
          pauses.push_back(pause);
          now += pause;
          if (!jumps.empty()) {
            now += jumps.front();
            jumps.pop_front();
          }
        },
        [this] { return now; },
        [this](std::string_view url) { opened.emplace_back(url); },
    });
  }

  // Starts a sign-in whose start the host answers with `status` and `body`;
  // the answer's compact JSON or "REJECTED " and the sentence.
  std::string start(int status, const std::string& body) {
    {
      std::lock_guard lock(script.mutex);
      script.starts.push_back(HostAnswer{status, body});
    }
    auto outcome = sign_in->start_sign_in(app);
    if (auto* sentence = std::get_if<std::string>(&outcome)) return "REJECTED " + *sentence;
    return std::get<nlohmann::ordered_json>(outcome).dump();
  }

  // The payloads of the "signin" events the main window got, as sent.
  std::vector<std::string> events() const {
    const std::string head = "eval window.__reraShell&&window.__reraShell._emit(\"signin\",";
    std::vector<std::string> out;
    for (const std::string& entry : main->log) {
      if (entry.rfind(head, 0) == 0) out.push_back(entry.substr(head.size(), entry.size() - head.size() - 1));
    }
    return out;
  }
  std::vector<std::string> navigations() const {
    std::vector<std::string> out;
    for (const std::string& entry : main->log)
      if (entry.rfind("navigate ", 0) == 0) out.push_back(entry.substr(9));
    return out;
  }

  static std::string waiting(const std::string& code = "ABCD-EF23") {
    return R"({"code":")" + code + R"(","state":"waiting","verifyUrl":")" + kHost + "/app/desktop?code=" + code +
           R"("})";
  }
  // The completion page's address, loaded out of the disk cache's reach, as
  // is every address that holds the poll token.
  static std::string completion(const std::string& code = "ABCD-EF23") {
    return "unstored " + kHost + "/api/v1/desktop/complete?code=" + code + "&poll=" + kPollEncoded + " (secret " +
           kPoll + ")";
  }

  std::unique_ptr<FakeDeckHost> host;
  HostScript script;
  testing::FakeApp app;
  std::shared_ptr<testing::FakeWindow> main;
  std::unique_ptr<DeviceSignIn> sign_in;
  std::vector<std::function<void()>> tasks;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000h);
  std::vector<std::chrono::milliseconds> pauses;
  std::deque<std::chrono::milliseconds> jumps;  // added to the clock after a pause, one each
  std::vector<std::string> opened;
};

TEST_F(SignInTest, StartAnswers) {
  auto without = [](const char* key) {
    auto body = nlohmann::json::parse(started());
    body.erase(key);
    return body.dump();
  };
  auto with = [](const char* key, const char* raw) {
    auto body = nlohmann::json::parse(started());
    body.erase(key);
    std::string text = body.dump();
    return text.substr(0, text.size() - 1) + ",\"" + key + "\":" + raw + "}";
  };
  const std::string ok = R"({"code":"ABCD-EF23","verifyUrl":")" + kHost + R"(/app/desktop?code=ABCD-EF23","expiresIn":600})";
  struct Case {
    int status;
    std::string body;
    std::string answer;
  } cases[] = {
      {200, started(), ok},
      {201, started(), ok},
      {200, without("code"), "REJECTED " + kParseFailure},
      {200, without("poll"), "REJECTED " + kParseFailure},
      {200, without("interval"), "REJECTED " + kParseFailure},
      {200, without("verify_url"), "REJECTED " + kParseFailure},
      {200, without("expires_in"), "REJECTED " + kParseFailure},
      {200, with("interval", "-1"), "REJECTED " + kParseFailure},
      {200, with("interval", "1.5"), "REJECTED " + kParseFailure},
      {200, with("interval", "18446744073709551616"), "REJECTED " + kParseFailure},
      {200, with("expires_in", "-60"), "REJECTED " + kParseFailure},
      {200, with("expires_in", "600.0"), "REJECTED " + kParseFailure},
      {200, with("expires_in", "\"600\""), "REJECTED " + kParseFailure},
      {200, with("code", "null"), "REJECTED " + kParseFailure},
      {200, "[]", "REJECTED " + kParseFailure},
      {200, "", "REJECTED " + kParseFailure},
      {200, started() + "x", "REJECTED " + kParseFailure},
      {200, started("ABCD-EF2I"), "REJECTED The host sent a malformed sign-in code."},
      {200, started("abcd-ef23"), "REJECTED The host sent a malformed sign-in code."},
      {200, started("ABCD-EF23 "), "REJECTED The host sent a malformed sign-in code."},
      {429, started(), "REJECTED Too many sign-in attempts. Wait a minute and try again."},
      {503, started(), "REJECTED The host answered 503 Service Unavailable to the sign-in."},
      {500, "", "REJECTED The host answered 500 Internal Server Error to the sign-in."},
      {404, started(), "REJECTED The host answered 404 Not Found to the sign-in."},
      {599, started(), "REJECTED The host answered 599 <unknown status code> to the sign-in."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    sign_in = make_sign_in();
    main->log.clear();
    opened.clear();

    EXPECT_EQ(start(c.status, c.body), c.answer);
    if (c.answer == ok) {
      // The approval address is built from the deck host's, whatever the
      // host's own `verify_url` says.
      EXPECT_EQ(opened, std::vector<std::string>{kHost + "/app/desktop?code=ABCD-EF23"});
      EXPECT_EQ(events(), std::vector<std::string>{waiting()});
      EXPECT_EQ(tasks.size(), 1u);
      EXPECT_EQ(sign_in->pending_user_code(), "ABCD-EF23");
      EXPECT_EQ(sign_in->sign_in_generation(), 1u);
    } else {
      EXPECT_EQ(opened, std::vector<std::string>{});
      EXPECT_EQ(main->log, std::vector<std::string>{});
      EXPECT_EQ(tasks.size(), 0u);
      EXPECT_EQ(sign_in->pending_user_code(), std::nullopt);
      EXPECT_EQ(sign_in->reopen_sign_in(), "There is no sign-in in progress.");
    }
  }

  // Every start was a JSON POST naming this computer.
  std::lock_guard lock(script.mutex);
  ASSERT_EQ(script.start_requests.size(), std::size(cases));
  for (const HostRequest& request : script.start_requests) {
    EXPECT_EQ(request.headers.at("Content-Type"), "application/json");
    EXPECT_EQ(request.headers.at("User-Agent"), "VessaRera/0.3.1");
    EXPECT_EQ(request.body, (nlohmann::json{{"device", device_label()}}.dump()));
  }
  EXPECT_EQ(script.poll_targets, std::vector<std::string>{});
}

TEST_F(SignInTest, AClosedPortCannotBeReached) {
  host.reset();
  EXPECT_EQ(start(200, started()), "REJECTED Couldn't reach 127.0.0.1. Check your connection.");
  EXPECT_EQ(main->log, std::vector<std::string>{});
  EXPECT_EQ(opened, std::vector<std::string>{});
  EXPECT_EQ(tasks.size(), 0u);
}

// The pause between polls is the host's interval within 1 to 10 seconds; the
// code lives for its lifetime within 60 to 1800 seconds: it is still polled
// at exactly that age, and has expired at the next wake.
TEST_F(SignInTest, PauseAndLifetimeAreKeptWithinBounds) {
  struct Case {
    uint64_t interval, expires_in;
    std::chrono::seconds pause, kept;
  } cases[] = {
      {0, 0, 1s, 60s}, {3, 600, 3s, 600s}, {60, 7200, 10s, 1800s}, {10, 59, 10s, 60s}, {1, 1801, 1s, 1800s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.expires_in));
    sign_in = make_sign_in();
    main->log.clear();
    pauses.clear();
    script.poll_targets.clear();
    script.expect_polls("ABCD-EF23", {202});
    jumps = {c.kept - c.pause};

    EXPECT_EQ(start(200, started("ABCD-EF23", c.interval, c.expires_in)),
              R"({"code":"ABCD-EF23","verifyUrl":")" + kHost + R"(/app/desktop?code=ABCD-EF23","expiresIn":)" +
                  std::to_string(c.kept.count()) + "}");
    ASSERT_EQ(tasks.size(), 1u);
    tasks[0]();
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{c.pause, c.pause}));
    EXPECT_EQ(script.polls_seen(), 1u);
    EXPECT_EQ(events(), (std::vector<std::string>{waiting(), R"({"state":"expired"})"}));
    EXPECT_EQ(sign_in->pending_user_code(), std::nullopt);
  }
  EXPECT_EQ(script.faults, std::vector<std::string>{});
}

TEST_F(SignInTest, PollSequences) {
  const std::string approved = R"({"state":"approved"})";
  struct Case {
    std::vector<int> statuses;
    std::string last_event;
  } cases[] = {
      {{202, 503, 200}, approved},
      {{200}, approved},
      {{201}, R"({"message":"The host answered 201.","state":"error"})"},
      {{202, 404}, R"({"message":"The host answered 404.","state":"error"})"},
      {{499}, R"({"message":"The host answered 499.","state":"error"})"},
      {{403}, R"({"state":"denied"})"},
      {{500, 502, 410}, R"({"state":"expired"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.statuses));
    sign_in = make_sign_in();
    main->log.clear();
    pauses.clear();
    script.poll_targets.clear();
    script.expect_polls("ABCD-EF23", c.statuses);

    start(200, started());
    ASSERT_EQ(tasks.size(), 1u);
    tasks[0]();
    // One pause before every poll, and a poll for every status.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.statuses.size(), 5s));
    EXPECT_EQ(script.poll_targets,
              std::vector<std::string>(c.statuses.size(), "/api/v1/desktop/poll?code=ABCD-EF23&poll=" + kPollEncoded));
    EXPECT_EQ(events(), (std::vector<std::string>{waiting(), c.last_event}));
    EXPECT_EQ(sign_in->pending_user_code(), std::nullopt);
    if (c.last_event == approved) {
      // Brought forward, then sent to the completion page with the token.
      EXPECT_EQ(navigations(), std::vector<std::string>{completion()});
      auto focus = std::find(main->log.begin(), main->log.end(), "focus");
      auto navigate = std::find(main->log.begin(), main->log.end(), "navigate " + completion());
      EXPECT_LT(focus, navigate);
    } else {
      EXPECT_EQ(navigations(), std::vector<std::string>{});
    }
    // The token went to the host and the completion page only.
    for (const std::string& event : events()) {
      EXPECT_EQ(event.find("p/ q"), std::string::npos);
      EXPECT_EQ(event.find("p%2F"), std::string::npos);
    }
  }
  EXPECT_EQ(script.faults, std::vector<std::string>{});
}

TEST_F(SignInTest, FailedPollsGoOnUntilTheDeadline) {
  start(200, started("ABCD-EF23", 10, 60));
  ASSERT_EQ(tasks.size(), 1u);
  host.reset();  // every poll now fails to connect
  tasks[0]();
  // Polls at 10, 20, … 60 seconds, all failed; expired at 70.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(7, 10s));
  EXPECT_EQ(events(), (std::vector<std::string>{waiting(), R"({"state":"expired"})"}));
  EXPECT_EQ(sign_in->pending_user_code(), std::nullopt);
}

TEST_F(SignInTest, OnlyTheLatestStartIsPolledAndCompleted) {
  EXPECT_NE(start(200, started("AAAA-AAAA", 1, 600, "first")).find("AAAA-AAAA"), std::string::npos);
  EXPECT_NE(start(200, started("BBBB-BBBB", 1, 600, "second")).find("BBBB-BBBB"), std::string::npos);
  EXPECT_EQ(sign_in->sign_in_generation(), 2u);
  ASSERT_EQ(tasks.size(), 2u);
  script.expect_polls("BBBB-BBBB", {202, 200}, "second");

  // The first code no longer completes anything.
  sign_in->complete_sign_in(app, "AAAA-AAAA");
  EXPECT_EQ(events(), (std::vector<std::string>{waiting("AAAA-AAAA"), waiting("BBBB-BBBB")}));

  // The first task wakes once, finds another sign-in and stops unheard.
  tasks[0]();
  EXPECT_EQ(script.polls_seen(), 0u);
  EXPECT_EQ(pauses.size(), 1u);
  tasks[1]();
  EXPECT_EQ(script.polls_seen(), 2u);
  EXPECT_EQ(script.faults, std::vector<std::string>{});
  EXPECT_EQ(events().back(), R"({"state":"approved"})");
  EXPECT_EQ(navigations(),
            std::vector<std::string>{"unstored " + kHost +
                                     "/api/v1/desktop/complete?code=BBBB-BBBB&poll=second (secret second)"});
}

TEST_F(SignInTest, CancelAndReopen) {
  // Nothing pending: cancel still tells the pages, reopen refuses.
  sign_in->cancel_sign_in(app);
  EXPECT_EQ(events(), std::vector<std::string>{R"({"state":"idle"})"});
  EXPECT_EQ(sign_in->reopen_sign_in(), "There is no sign-in in progress.");
  EXPECT_EQ(opened, std::vector<std::string>{});
  main->log.clear();

  start(200, started());
  EXPECT_EQ(sign_in->reopen_sign_in(), std::nullopt);
  const std::string approval = kHost + "/app/desktop?code=ABCD-EF23";
  EXPECT_EQ(opened, (std::vector<std::string>{approval, approval}));

  // A code that differs only in letter case completes nothing.
  sign_in->complete_sign_in(app, "abcd-ef23");
  EXPECT_EQ(sign_in->pending_user_code(), "ABCD-EF23");

  sign_in->cancel_sign_in(app);
  EXPECT_EQ(events(), (std::vector<std::string>{waiting(), R"({"state":"idle"})"}));
  EXPECT_EQ(sign_in->reopen_sign_in(), "There is no sign-in in progress.");
  // The poll task stops at its first wake without asking the host.
  ASSERT_EQ(tasks.size(), 1u);
  tasks[0]();
  EXPECT_EQ(script.polls_seen(), 0u);
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(navigations(), std::vector<std::string>{});
}

TEST_F(SignInTest, ACompletedSignInIsGone) {
  start(200, started());
  sign_in->complete_sign_in(app, "ABCD-EF23");
  sign_in->complete_sign_in(app, "ABCD-EF23");
  EXPECT_EQ(events(), (std::vector<std::string>{waiting(), R"({"state":"approved"})"}));
  EXPECT_EQ(navigations(), std::vector<std::string>{completion()});
  EXPECT_EQ(sign_in->reopen_sign_in(), "There is no sign-in in progress.");
  ASSERT_EQ(tasks.size(), 1u);
  tasks[0]();
  EXPECT_EQ(script.polls_seen(), 0u);
  EXPECT_EQ(events().size(), 2u);
}

}  // namespace
}  // namespace vr
