#pragma once
// Clients that load the offline server, for its tests and its bench: raw
// sockets, answers read whole, and a load of clients that hold places with
// replies they do not take, or ask again and again, while newcomers ask
// among them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vr::testing {

// A socket of a raw client, connected to the server's port (-1 when the
// connection failed, or none asked for); closed with the object.
struct Socket {
  Socket() = default;
  explicit Socket(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) reset();
  }
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool send(std::string_view bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether the server has closed its end, read without waiting: every byte
  // it sent is read and dropped.
  bool closed_by_server() const {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }
  int fd = -1;
};

// Sends `request` on `fd` and reads the whole answer (its body read and
// dropped); its status, or 0 when none came back whole.
inline int ask_and_read(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  std::string head;
  char chunk[16384];
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    head.append(chunk, static_cast<size_t>(n));
  }
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return 0;
  const size_t at = head.find("\r\nContent-Length: ");
  const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
  for (size_t got = head.size() - end - 4; got < length;) {
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, length - got), 0);
    if (n <= 0) return 0;
    got += static_cast<size_t>(n);
  }
  return std::stoi(head.substr(9, 3));
}

// A load of the server: clients that hold places, clients that keep it
// busy, and newcomers among them. The files named are those of one saved
// copy, below `copy` ("/@handle/slug/").
struct PlacesLoad {
  std::string copy;
  size_t non_readers = 0;  // ask for `held` and read nothing of it
  size_t tricklers = 0;    // ask for `held` and read 1 KiB of it every 2 s
  size_t busy = 0;         // ask for the page, `small` and `large` in turn, reading each answer whole
  size_t newcomers = 0;    // each asks for `small` on a connection of its own,
  std::chrono::milliseconds period{250};  // one each period
  bool ask_again = true;   // a holder whose connection the server closes asks again on a new one
  std::string held = "huge.bin", small = "small.js", large = "large.bin";
};

// What the clients of a load saw; it may live in memory that a server
// process and a client process share.
struct PlacesSeen {
  static constexpr size_t kMostNewcomers = 4096;
  std::atomic<size_t> holders_asked{0}, holders_closed{0}, busy_answered{0};
  std::atomic<size_t> newcomers_asked{0}, newcomers_answered{0}, newcomers_cut_off{0}, newcomers_other{0};
  std::atomic<uint32_t> waited_ms[kMostNewcomers]{};  // each newcomer's wait for its whole answer

  // The newcomers' waits, shortest first.
  std::vector<uint32_t> waits() const {
    std::vector<uint32_t> all;
    for (size_t i = 0; i < std::min(newcomers_asked.load(), kMostNewcomers); ++i) all.push_back(waited_ms[i]);
    std::sort(all.begin(), all.end());
    return all;
  }
};

// The wait below which `share` of `waits` (sorted) fall.
inline uint32_t wait_at(const std::vector<uint32_t>& waits, double share) {
  if (waits.empty()) return 0;
  return waits[std::min(waits.size() - 1, static_cast<size_t>(share * static_cast<double>(waits.size())))];
}

// Runs `load` against the server on `port` until every newcomer has asked
// and been answered (or given up after 20 s).
inline void run_places_load(uint16_t port, const PlacesLoad& load, PlacesSeen& seen) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto request = [&](const std::string& file) {
    return "GET " + load.copy + file + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  };
  const std::string hold = request(load.held), small = request(load.small);
  const std::string asked_again[] = {request(""), small, request(load.large)};
  struct Holder {
    Socket socket;
    bool reads;
  };
  std::vector<Holder> holders;
  auto ask = [&](Holder& holder) {
    holder.socket = Socket(port);
    if (holder.socket.fd >= 0 && holder.socket.send(hold)) ++seen.holders_asked;
  };
  for (size_t i = 0; i < load.non_readers + load.tricklers; ++i) {
    holders.push_back({Socket(), i >= load.non_readers});
    ask(holders.back());
  }
  std::atomic<bool> stop{false};
  std::thread holding([&] {
    auto next_read = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<pollfd> waits(holders.size());
    char kib[1024];
    while (!stop) {
      for (size_t i = 0; i < holders.size(); ++i) waits[i] = {holders[i].socket.fd, POLLRDHUP, 0};
      ::poll(waits.data(), waits.size(), 100);
      for (size_t i = 0; i < holders.size(); ++i) {
        if (holders[i].socket.fd < 0 && !load.ask_again) continue;
        if (holders[i].socket.fd >= 0 && !(waits[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        if (holders[i].socket.fd >= 0) ++seen.holders_closed;
        if (load.ask_again)
          ask(holders[i]);
        else
          holders[i].socket.reset();
      }
      if (std::chrono::steady_clock::now() < next_read) continue;
      next_read += std::chrono::seconds(2);
      for (auto& holder : holders)
        if (holder.reads) [[maybe_unused]] auto n = ::recv(holder.socket.fd, kib, sizeof kib, MSG_DONTWAIT);
    }
  });
  std::vector<std::thread> busy;
  for (size_t c = 0; c < load.busy; ++c) {
    busy.emplace_back([&, c] {
      for (size_t i = c; !stop;) {
        Socket socket(port);
        if (socket.fd < 0) continue;
        while (!stop && ask_and_read(socket.fd, asked_again[i++ % 3]) != 0) ++seen.busy_answered;
      }
    });
  }

  std::vector<std::thread> newcomers;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < std::min(load.newcomers, PlacesSeen::kMostNewcomers); ++i) {
    std::this_thread::sleep_until(start + i * load.period);
    newcomers.emplace_back([&, i] {
      const auto asked = std::chrono::steady_clock::now();
      ++seen.newcomers_asked;
      Socket socket(port);
      timeval limit{20, 0};
      ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const int status = socket.fd < 0 ? 0 : ask_and_read(socket.fd, small);
      seen.waited_ms[i] = static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
      ++(status == 200 ? seen.newcomers_answered : status == 0 ? seen.newcomers_cut_off : seen.newcomers_other);
    });
  }
  for (auto& t : newcomers) t.join();
  stop = true;
  holding.join();
  for (auto& t : busy) t.join();
}

}  // namespace vr::testing
