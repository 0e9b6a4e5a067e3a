/*
 * Accepts loopback connections on one thread and gives each a thread that reads the whole request,
 * records it and lets the test's handler write the answer through a ModelConnection. Handlers can
 * pause on `signal` until the test posts to it. The destructor ends those waits and shuts the
 * sockets down before it joins the threads, so a handler has to return once a wait or a send gives
 * false. Handlers of several connections can run at the same time, so state they share needs its
 * own guard.
 */
#pragma once
// A model server on 127.0.0.1 for tests and the bench: plain sockets, so a
// test sees every request header exactly as it arrived and decides every
// byte of the answer (chunks, pauses, a connection dropped mid-body). Each
// connection carries one request and runs the handler on a thread of its
// own; the connection is closed when the handler returns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vr::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The value of the first header of that name (ASCII case ignored), or "".
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      // The sizes are compared first because std::equal reads as many characters of `name` as `n`
      // has.
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    }
    return "";
  }
};

// One connection, as the handler writes its answer.
class ModelConnection {
 public:
  // Borrows the descriptor: serve() closes it after the handler returns, so a handler must not
  // keep the connection.
  explicit ModelConnection(int fd) : fd_(fd) {}

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
      // a closed peer into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The status line and headers; with `chunked`, the body follows in chunks.
  bool head(int status, const std::vector<std::pair<std::string, std::string>>& headers, bool chunked = true) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (chunked) text += "Transfer-Encoding: chunked\r\n";
    // Without chunks and without a Content-Length among `headers`, the closing of the connection
    // marks the end of the body.
    text += "Connection: close\r\n\r\n";
    return send(text);
  }
  // The size goes out in hex: 26 bytes are announced as "1a". Empty data writes the same bytes as
  // last_chunk() and so ends the body.
  bool chunk(std::string_view data) {
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    // One write of the three parts: no copy of the data, no extra packet.
    iovec parts[3] = {
        {size, static_cast<size_t>(n)}, {const_cast<char*>(data.data()), data.size()}, {const_cast<char*>("\r\n"), 2}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    size_t left = static_cast<size_t>(n) + data.size() + 2;
    while (left > 0) {
      ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      left -= static_cast<size_t>(sent);
      // Moves the parts past what was sent. For 5 bytes of data the parts are 3, 5 and 2 long; if
      // 6 go out, the first part is dropped, the second keeps its last 2 bytes, and the next call
      // sends the remaining 4.
      while (sent > 0 && message.msg_iovlen > 0) {
        size_t step = std::min(static_cast<size_t>(sent), message.msg_iov->iov_len);
        message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + step;
        message.msg_iov->iov_len -= step;
        sent -= static_cast<ssize_t>(step);
        if (message.msg_iov->iov_len == 0) {
          ++message.msg_iov;
          --message.msg_iovlen;
        }
      }
    }
    return true;
  }
  bool last_chunk() { return send("0\r\n\r\n"); }
  // Waits up to `limit` for the client to close its end.
  bool peer_closed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char byte;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
      if (ready > 0) {
        // Bytes the client still sends are read and thrown away. An end of stream or an error such
        // as a reset counts as closed.
        ssize_t n = ::recv(fd_, &byte, 1, 0);
        if (n <= 0) return true;
      }
    }
  }

 private:
  int fd_;
};

// A counting signal a test posts to and handlers wait on; stop() releases
// every wait for good.
class Signal {
 public:
  void post(int n = 1) {
    std::lock_guard lock(mutex_);
    count_ += n;
    changed_.notify_all();
  }
  // Each successful wait uses up one post, and posts are counted, so one made before the wait is
  // not lost. Returns false on timeout, and after stop() even if posts are left.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return count_ > 0 || stopped_; })) return false;
    if (stopped_) return false;
    --count_;
    return true;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  bool stopped_ = false;
};

class FakeModelServer {
 public:
  using Handler = std::function<void(const SeenRequest&, ModelConnection&)>;

  // Listens on 127.0.0.1:`port` (0: any free port).
  FakeModelServer(Handler handler, uint16_t port = 0) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a fixed port be bound again while connections of an earlier server on it linger in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      // Marks the server as not listening; port() stays 0 and no thread is started.
      listen_fd_ = -1;
      return;
    }
    // With port 0 the kernel picks the port, so the real one is read back.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }

  ~FakeModelServer() {
    // The order matters. Waiting handlers are released first; shutting the listening socket down
    // then makes accept4 fail, and joining the accepter means connections_ can no longer grow.
    // Only then are the open connections shut down, which ends reads and sends still blocked on
    // them.
    signal.stop();
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, because serve() needs it to take its descriptor off the list before
    // it ends.
    for (auto& t : connections_) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  bool listening() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  size_t request_count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // Connections whose handler has returned.
  size_t finished() { return finished_.load(); }

  // Waits up to `limit` for `done` to hold.
  static bool wait_until(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the deadline, so it is tried at least once. It runs without
    // the server's lock and may call requests() or request_count().
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Posted by tests, waited on by handlers.
  Signal signal;

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Sends small chunks at once rather than holding them back until earlier data is
      // acknowledged, which would blur the pauses a handler makes.
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(mutex_);
      // Listed before its thread starts, so the removal in serve() finds it.
      open_fds_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SeenRequest request;
    if (read_request(fd, request)) {
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a test can see a request whose handler is still
        // waiting. A connection that ends before its request is complete is not recorded.
        seen_.push_back(request);
      }
      ModelConnection connection(fd);
      handler_(request, connection);
    }
    {
      std::lock_guard lock(mutex_);
      // Taken off the list before the close: the system may reuse the number afterwards, and the
      // destructor must not shut down an unrelated descriptor.
      open_fds_.remove(fd);
    }
    ::close(fd);
    // Also counts connections that ended before a whole request came.
    ++finished_;
  }

  static bool read_request(int fd, SeenRequest& out) {
    std::string data;
    char buffer[65536];
    size_t end;
    // The whole text is searched again after each read, since the blank line can be split between
    // two reads.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, end);
    // Bytes that arrived together with the headers are the start of the body.
    std::string rest = data.substr(end + 4);
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4:
    // "/a".
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      size_t next = head.find("\r\n", at);
      if (next == std::string::npos) next = head.size();
      std::string field = head.substr(at, next - at);
      size_t colon = field.find(':');
      std::string value = colon == std::string::npos ? "" : field.substr(colon + 1);
      // For a value of nothing but spaces the search gives npos, and erase then clears it all.
      value.erase(0, value.find_first_not_of(' '));
      out.headers.emplace_back(field.substr(0, colon), value);
      at = next + 2;
    }
    // Without a Content-Length the body stays empty.
    size_t length = 0;
    if (std::string cl = out.header("content-length"); !cl.empty()) length = std::stoul(cl);
    while (rest.size() < length) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      rest.append(buffer, static_cast<size_t>(n));
    }
    out.body = rest.substr(0, length);
    return true;
  }

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accepter_;
  std::mutex mutex_;
  std::list<int> open_fds_;
  // A finished thread stays here until the destructor joins it.
  std::list<std::thread> connections_;  // joined at the end
  std::vector<SeenRequest> seen_;
  std::atomic<size_t> finished_{0};
};

}  // namespace vr::testing
