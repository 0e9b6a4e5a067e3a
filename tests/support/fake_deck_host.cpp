/*
 * Runs an HTTPS server on its own thread and answers from tables that a test can change meanwhile.
 * The constructor registers the handlers, binds the port, and returns once the server is running,
 * or early with port 0 if it cannot start. GET "/api/health" has its own handler; other requests
 * try the installed routes, then for GET the pages, and end in a 404. One mutex guards the
 * settings, the tables and the request log; it is released before a delay or a route runs, so
 * neither blocks the test's own calls.
 */
#include "support/fake_deck_host.h"

#include <httplib.h>

#include <utility>

namespace vr::testing {
namespace {

// Parses the query from the raw target because httplib keeps its parameters in a multimap, which
// loses their order across names. A header sent twice keeps the value copied last.
HostRequest host_request(const httplib::Request& req) {
  HostRequest out{req.method, req.path, req.target, {}, {}, req.body};
  for (const auto& [k, v] : req.headers) out.headers[k] = v;
  auto mark = req.target.find('?');
  std::string query = mark == std::string::npos ? "" : req.target.substr(mark + 1);
  size_t at = 0;
  // The query "a=1&&b" gives ("a", "1") and ("b", ""): the empty piece is skipped, and a name
  // without "=" gets an empty value. After the last piece `at` is one past the size, which ends
  // the loop.
  while (at <= query.size() && !query.empty()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string piece = query.substr(at, end - at);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string name = eq == std::string::npos ? piece : piece.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : piece.substr(eq + 1);
      // Decoding comes after the splitting, so an encoded "&" or "=" stays inside its name or
      // value. The `true` also turns "+" into a space.
      out.params.emplace_back(httplib::detail::decode_url(name, true), httplib::detail::decode_url(value, true));
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

const std::string* HostRequest::param(const std::string& name) const {
  // The pointer returned points into `params`, so it lasts only as long as the request and its
  // unchanged list.
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

FakeDeckHost::FakeDeckHost(const std::string& tls_dir, int port)
    : server_(std::make_unique<httplib::SSLServer>((tls_dir + "/server.pem").c_str(),
                                                   (tls_dir + "/server.key").c_str())) {
  // port_ is still 0 here and no thread has started, so listening() is false and the destructor
  // has nothing to join.
  if (!server_->is_valid()) return;
  // One request per connection, closed after its answer: no connection sits
  // idle, so stopping never waits on one, and a client never sends a request
  // on a connection the host is just closing for idleness (a POST lost that
  // way is not sent again: a page's report would be lost). A client on a busy
  // machine can take seconds between connecting and sending its request: a
  // short read limit would drop its connection (and a page load with it).
  server_->set_keep_alive_max_count(1);
  server_->set_read_timeout(30, 0);
  // httplib calls the logger after writing the answer, so a request shows up in seen_ once
  // answered, not when it arrives.
  server_->set_logger([this](const httplib::Request& req, const httplib::Response&) {
    SeenRequest seen{req.method, req.target, {}};
    for (const auto& [k, v] : req.headers) seen.headers[k] = v;
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  });
  server_->Get("/api/health", [this](const httplib::Request& req, httplib::Response& res) {
    int status, redirects;
    std::chrono::milliseconds delay;
    {
      // Copied out so that the sleep below runs without the lock; a later set_health does not
      // change a request already waiting.
      std::lock_guard lock(mutex_);
      status = health_status_;
      redirects = health_redirects_;
      delay = health_delay_;
    }
    int hop = req.has_param("hop") ? std::stoi(req.get_param_value("hop")) : 0;
    // With 2 redirects the client goes from no hop to hop=1 to hop=2, where 2 < 2 fails and the
    // real answer is given. The delay applies to that last step alone.
    if (hop < redirects) {
      res.set_redirect("/api/health?hop=" + std::to_string(hop + 1), 302);
      return;
    }
    std::this_thread::sleep_for(delay);
    res.status = status;
    res.set_content("{\"ok\":true}", "application/json");
  });
  // A route installed by the test answers first; the lock is not held
  // while it runs.
  auto routed = [this](const httplib::Request& req, httplib::Response& res) {
    HostRoute route;
    {
      std::lock_guard lock(mutex_);
      auto found = routes_.find({req.method, req.path});
      if (found == routes_.end()) return false;
      // The copy lets the test replace the route while this one is still running.
      route = found->second;
    }
    HostAnswer answer = route(host_request(req));
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (!answer.stream) {
      res.set_content(answer.body, answer.type.c_str());
      return true;
    }
    // The stream runs once; asked again (it sent less than it announced),
    // the answer is cut off.
    auto stream = std::make_shared<std::function<void(const HostWrite&)>>(std::move(answer.stream));
    // httplib copies the provider as a std::function; the shared pointer makes all copies see the
    // same stream, so taking it out once counts for each of them.
    auto provide = [stream](httplib::DataSink& sink) {
      if (!*stream) return false;
      auto run = std::exchange(*stream, nullptr);
      run([&sink](std::string_view piece) { return sink.write(piece.data(), piece.size()); });
      if (sink.done) sink.done();
      return true;
    };
    if (answer.length) {
      res.set_content_provider(*answer.length, answer.type,
                               [provide](size_t, size_t, httplib::DataSink& sink) { return provide(sink); });
    } else {
      res.set_chunked_content_provider(answer.type, [provide](size_t, httplib::DataSink& sink) { return provide(sink); });
    }
    return true;
  };
  server_->Post(".*", [routed](const httplib::Request& req, httplib::Response& res) {
    if (routed(req, res)) return;
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  server_->Get(".*", [this, routed](const httplib::Request& req, httplib::Response& res) {
    if (routed(req, res)) return;
    // Taken only after routed() has returned: that locks the same mutex, which is not recursive.
    std::lock_guard lock(mutex_);
    auto found = pages_.find(req.path);
    if (found == pages_.end()) {
      res.status = 404;
      res.set_content("not here", "text/plain");
      return;
    }
    res.set_content(found->second.first, found->second.second.c_str());
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  // bind_to_any_port reports failure as a negative number; it becomes 0, the one value that means
  // not listening.
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  // The wait below keeps the constructor from returning before the server runs, so a test can
  // connect at once and stop() finds a running server to end.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeDeckHost::~FakeDeckHost() {
  // Stopping makes the listening call return; the join must follow before the members go, since
  // the handlers use them.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeDeckHost::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeDeckHost::set_health(int status, std::chrono::milliseconds delay, int redirects) {
  std::lock_guard lock(mutex_);
  health_status_ = status;
  health_delay_ = delay;
  health_redirects_ = redirects;
}

void FakeDeckHost::page(const std::string& path, const std::string& html, const std::string& type) {
  std::lock_guard lock(mutex_);
  pages_[path] = {html, type};
}

void FakeDeckHost::route(const std::string& method, const std::string& path, HostRoute route) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(route);
}

std::vector<SeenRequest> FakeDeckHost::requests() {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::string FakeDeckHost::answered() {
  std::string out = "requests answered:\n";
  for (const auto& r : requests()) out += r.method + " " + r.path + "\n";
  return out;
}

// Looks at the whole log, so a request answered before the call counts too. The prefix is matched
// against the target with its query: "/report" also finds "/report?x=1". The log is checked at
// least once, even with zero seconds.
bool FakeDeckHost::wait_for_request(const std::string& path_prefix, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    for (const auto& r : requests())
      if (r.path.rfind(path_prefix, 0) == 0) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vr::testing
