#pragma once
// A fake deck host for tests: HTTPS on 127.0.0.1 with the tests' certificate.
// It answers "/api/health" with a chosen status, delay and redirect chain,
// serves pages put into it, and records every request it sees.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
  std::vector<SeenRequest> requests();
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
  std::vector<SeenRequest> seen_;
};

}  // namespace vr::testing
