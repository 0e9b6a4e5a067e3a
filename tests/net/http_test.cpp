// The HTTP clients and the launcher state against loopback servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "net/http.h"
#include "net/launcher_state.h"
#include "support/fake_deck_host.h"

namespace vr {
namespace {

using namespace std::chrono_literals;

std::string state_text() { return launcher_state().dump(); }

// Compared as text, so key order and the compact form count as well as the values.
std::string expected_state(bool online) {
  return std::string(R"({"reraHost":"https://127.0.0.1:)") + std::to_string(VR_TEST_PORT) +
         R"(","online":)" + (online ? "true" : "false") + R"(,"version":"0.3.1"})";
}

TEST(LauncherState, OnlineFollowsTheHostsAnswer) {
  testing::FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  // The host redirects the given number of times and then answers with the status. Any final
  // status below 500 counts as online, even 404 or 499. Ten redirects are followed and the
  // eleventh is not, so {200, 11} is offline; {503, 3} is offline because the last answer decides.
  struct Case {
    int status;
    int redirects;
    bool online;
  } cases[] = {{200, 0, true}, {404, 0, true}, {499, 0, true}, {500, 0, false}, {503, 0, false},
               {200, 2, true}, {200, 10, true}, {200, 11, false}, {503, 3, false}};
  for (const Case& c : cases) {
    host.set_health(c.status, 0ms, c.redirects);
    EXPECT_EQ(state_text(), expected_state(c.online)) << c.status << " after " << c.redirects << " redirects";
  }
  // Both clients name themselves.
  for (const auto& seen : host.requests()) EXPECT_EQ(seen.headers.at("User-Agent"), "VessaRera/0.3.1");
}

TEST(LauncherState, ASlowHostIsOfflineAfterFiveSeconds) {
  testing::FakeDeckHost host(VR_TEST_TLS, VR_TEST_PORT);
  ASSERT_TRUE(host.listening());
  // The delay is longer than the client's limit, so the good status must arrive too late to count.
  host.set_health(200, 6000ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(state_text(), expected_state(false));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the client really waited, with 200 ms of slack; the upper one that
  // it gave up before the host's answer was due.
  EXPECT_GE(took, 4800ms);
  EXPECT_LE(took, 6000ms);
}

// No fake host is started, so this needs the test port to be free. The 2 s bound tells a quick
// connection failure from the five-second timeout.
TEST(LauncherState, NoHostIsOffline) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(state_text(), expected_state(false));
  EXPECT_LE(std::chrono::steady_clock::now() - start, 2s);
}

TEST(LocalAiClient, ReturnsRedirectsUnfollowed) {
  testing::FakeDeckHost host(VR_TEST_TLS, 0);
  ASSERT_TRUE(host.listening());
  host.set_health(200, 0ms, 1);
  HttpRequest request;
  request.url = host.url("/api/health");
  auto outcome = local_ai_client().send(request);
  // The message is evaluated only when the check fails, which is when the variant should hold an
  // HttpError.
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(outcome)) << std::get<HttpError>(outcome).message;
  const auto& response = std::get<HttpResponse>(outcome);
  EXPECT_EQ(response.status, 302);
  bool location = false;
  // Headers are a list of pairs, so one match anywhere is enough. The target is the first hop,
  // still unvisited.
  for (const auto& [name, value] : response.headers) location |= name == "Location" && value == "/api/health?hop=1";
  EXPECT_TRUE(location);
  EXPECT_EQ(host.requests().at(0).headers.at("User-Agent"), "VessaRera/0.3.1");
}

// A loopback HTTP proxy that answers every request itself and records its
// request line.
class FakeProxy {
 public:
  FakeProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0, so the system picks a free one and getsockname() reads it back below.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started after listen(), so a client can connect as soon as the constructor returns.
    // Connections are served one at a time, with one request each.
    thread_ = std::thread([this] {
      for (;;) {
        int client = accept(fd_, nullptr, nullptr);
        // The way out of the loop: the destructor's shutdown() makes the waiting accept() fail.
        if (client < 0) return;
        std::string request;
        char buffer[2048];
        // The headers may arrive in several pieces, so read until the blank line that ends them,
        // or until the client closes.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(client, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, n);
        }
        {
          // Recorded before the reply is written, so a client that has its answer will find its
          // line in lines().
          std::lock_guard lock(mutex_);
          lines_.push_back(request.substr(0, request.find("\r\n")));
        }
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
        // One byte less than the array, to leave out the terminating null; the 7 in Content-Length
        // is the length of "proxied".
        write(client, reply, sizeof reply - 1);
        close(client);
      }
    });
  }
  ~FakeProxy() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    // A std::thread destroyed while still joinable would end the program.
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(HttpClients, OnlyTheMainClientTakesTheProxyFromTheEnvironment) {
  FakeProxy proxy;
  // Clears inherited settings that could override HTTP_PROXY or exempt the address from it.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(name);
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);

  HttpRequest request;
  // Nothing is expected to listen on port 9, so a successful answer can only have come from the
  // proxy.
  request.url = "http://127.0.0.1:9/through-the-proxy";
  auto via_api = api_client().send(request);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(via_api)) << std::get<HttpError>(via_api).message;
  EXPECT_EQ(std::get<HttpResponse>(via_api).body, "proxied");

  request.url = "http://127.0.0.1:9/never-proxied";
  auto via_local = local_ai_client().send(request);
  ASSERT_TRUE(std::holds_alternative<HttpError>(via_local));
  EXPECT_EQ(std::get<HttpError>(via_local).kind, HttpFailure::Connect);

  // A proxied request carries the full URL in its request line. A single entry also shows that the
  // second client never reached the proxy.
  EXPECT_EQ(proxy.lines(), std::vector<std::string>{"GET http://127.0.0.1:9/through-the-proxy HTTP/1.1"});
  unsetenv("HTTP_PROXY");
}

TEST(HttpClients, ProxyChoiceTable) {
  // An empty proxy means a direct connection. The rows show that the lower-case name wins over the
  // upper-case one, that HTTPS_PROXY wins over ALL_PROXY, that HTTP_PROXY does not apply to https,
  // and that the URL's scheme is matched in any case.
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    const char* proxy;
  } cases[] = {
      {{{"HTTP_PROXY", "http://a"}}, "http://x/", "http://a"},
      {{{"HTTP_PROXY", "http://a"}, {"http_proxy", "http://b"}}, "http://x/", "http://b"},
      {{{"HTTPS_PROXY", "http://c"}}, "https://x/", "http://c"},
      {{{"HTTP_PROXY", "http://a"}}, "https://x/", ""},
      {{{"ALL_PROXY", "socks5://d"}}, "https://x/", "socks5://d"},
      {{{"HTTPS_PROXY", "http://c"}, {"ALL_PROXY", "socks5://d"}}, "HTTPS://x/", "http://c"},
      {{}, "http://x/", ""},
  };
  for (const Case& c : cases) {
    // Behaves like getenv(), with null for an unset name. The pointer refers into c.env, which
    // outlives the call.
    auto get = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(proxy_for(c.url, get), c.proxy) << c.url;
  }
  EXPECT_EQ(no_proxy_list([](const char* n) { return std::string(n) == "NO_PROXY" ? "localhost" : nullptr; }),
            "localhost");
}

}  // namespace
}  // namespace vr
