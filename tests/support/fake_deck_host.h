#pragma once
// A fake deck host for tests: HTTPS on 127.0.0.1 with the tests' certificate.
// It answers "/api/health" with a chosen status, delay and redirect chain,
// serves pages put into it, answers routes a test installs, and records
// every request it sees.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace vr::testing {

struct SeenRequest {
  std::string method;
  std::string path;  // with the query
  std::map<std::string, std::string> headers;
};

// A request as a route sees it.
struct HostRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // with the query, as sent
  std::vector<std::pair<std::string, std::string>> params;  // the query, decoded, in order
  std::map<std::string, std::string> headers;
  std::string body;

  // The first value of the query parameter, or nullptr.
  const std::string* param(const std::string& name) const;
};

// Sends one piece of a streamed body; false once the peer has gone.
using HostWrite = std::function<bool(std::string_view piece)>;

struct HostAnswer {
  int status = 200;
  std::string body;
  std::string type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};  // besides the type
  // When set, the body is streamed by this instead: with `length` announced
  // as Content-Length, else in chunks. It runs on the host's thread and may
  // wait between pieces.
  std::function<void(const HostWrite& write)> stream{};
  std::optional<size_t> length{};
};

using HostRoute = std::function<HostAnswer(const HostRequest&)>;

class FakeDeckHost {
 public:
  // Listens on `port` (0: any free port) with the certificate and key in
  // `tls_dir` (server.pem, server.key).
  FakeDeckHost(const std::string& tls_dir, int port);
  ~FakeDeckHost();

  int port() const { return port_; }
  bool listening() const { return port_ > 0; }
  std::string url(const std::string& path) const;

  void set_health(int status, std::chrono::milliseconds delay = std::chrono::milliseconds(0), int redirects = 0);
  void page(const std::string& path, const std::string& html, const std::string& type = "text/html");
  // Answers GET or POST requests for exactly this path (query aside) with the
  // route, before pages; runs on the host's threads, without its lock held.
  void route(const std::string& method, const std::string& path, HostRoute route);
  std::vector<SeenRequest> requests();
  // The method and target of every request answered so far, one a line, for
  // a failure's message.
  std::string answered();
  bool wait_for_request(const std::string& path_prefix, double seconds);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  int health_status_ = 200;
  std::chrono::milliseconds health_delay_{0};
  int health_redirects_ = 0;
  std::map<std::string, std::pair<std::string, std::string>> pages_;
  std::map<std::pair<std::string, std::string>, HostRoute> routes_;
  std::vector<SeenRequest> seen_;
};

}  // namespace vr::testing
