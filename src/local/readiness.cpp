/*
 * Tells whether a loopback port takes connections and whether its listeners run under this
 * process's user. The first is a non-blocking connect with a time limit. The second reads the
 * kernel's IPv4 and IPv6 socket tables, reduces their rows to listeners with a kind of address and
 * a uid, and keeps those that matter for a connection to 127.0.0.1. The parsing works on text
 * handed in and passes over rows it cannot read.
 */
#include "local/readiness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "util/file.h"
#include "util/process_group.h"

namespace vr {
namespace {

constexpr std::string_view kListen = "0A";

std::optional<uint32_t> hex32(std::string_view text) {
  uint32_t value = 0;
  // The whole text must be digits: an empty field, a trailing character or a value beyond 32 bits
  // gives nullopt, not a partial number.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit word of an address as the number the word's
// bytes make in this machine's order: reading it back the same way gives
// the address's bytes.
template <size_t Words>
std::optional<std::array<unsigned char, 4 * Words>> address_bytes(std::string_view hex) {
  if (hex.size() != 8 * Words) return std::nullopt;
  std::array<unsigned char, 4 * Words> bytes{};
  // For example, "0100007F" on a little-endian machine is the number 0x0100007F, whose bytes in
  // memory are 127, 0, 0, 1.
  for (size_t i = 0; i < Words; ++i) {
    auto word = hex32(hex.substr(8 * i, 8));
    if (!word) return std::nullopt;
    std::memcpy(bytes.data() + 4 * i, &*word, 4);
  }
  return bytes;
}

enum class Bound { Loopback, Any, Other };

struct Listener {
  Bound bound;
  uid_t uid;
};

// The listeners on `port` in one /proc/net table.
template <size_t Words>
void read_table(std::string_view table, uint16_t port, std::vector<Listener>& out) {
  // One word makes the 4 bytes of IPv4, four words the 16 of IPv6. "any" stays all zero, which is
  // the wildcard address in both.
  std::array<unsigned char, 4 * Words> loopback{}, any{};
  if constexpr (Words == 1) {
    const in_addr_t lo = htonl(INADDR_LOOPBACK);
    std::memcpy(loopback.data(), &lo, 4);
  } else {
    // ::ffff:127.0.0.1
    loopback[10] = loopback[11] = 0xff;
    loopback[12] = 127;
    loopback[15] = 1;
  }
  size_t line_start = table.find('\n');  // the heading
  while (line_start != std::string_view::npos && line_start < table.size()) {
    // line_start rests on the line break before a row. A last row without a break runs to the end
    // of the text, and npos then ends the loop.
    size_t line_end = table.find('\n', line_start + 1);
    std::string_view line = table.substr(line_start + 1, line_end == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : line_end - line_start - 1);
    line_start = line_end;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size() && fields.size() < 8) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // sl, local address, remote address, state, queues, timer, retransmits, uid
    if (fields.size() < 8 || fields[3] != kListen) continue;
    std::string_view local = fields[1];
    size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    auto bytes = address_bytes<Words>(local.substr(0, colon));
    // The port is hexadecimal too, but printed as a plain number: "1F90" is 8080. The uid further
    // down is decimal.
    auto local_port = hex32(local.substr(colon + 1));
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (!bytes || !local_port || *local_port != port || ec != std::errc() ||
        end != fields[7].data() + fields[7].size())
      continue;
    Bound bound = *bytes == loopback ? Bound::Loopback : *bytes == any ? Bound::Any : Bound::Other;
    out.push_back(Listener{bound, uid});
  }
}

// A kernel socket table, read to its end. The kernel hands it out a page at
// a time, so a short read does not mean the end, as it would for a file on
// disk; the file reads as empty when it is no regular file.
std::string read_socket_table(const char* path) {
  // O_NONBLOCK keeps the open from waiting if the path turns out to be a pipe; fstat then refuses
  // anything but a regular file.
  OwnedFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string table;
  char buffer[16384];
  // The size is tested before each read, so the table can pass the limit by at most one buffer of
  // 16384 bytes.
  while (table.size() <= kMaxReadFileBytes) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    table.append(buffer, static_cast<size_t>(n));
  }
  return table;
}

}  // namespace

bool loopback_port_answers(uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect returns at once and poll below can bound the wait.
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  // poll also wakes up for a refused connection; SO_ERROR tells which it was, with 0 for a
  // connection that stands.
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

std::vector<uid_t> loopback_listener_owners(std::string_view tcp, std::string_view tcp6, uint16_t port) {
  std::vector<Listener> listeners;
  read_table<1>(tcp, port, listeners);
  read_table<4>(tcp6, port, listeners);
  const bool exact = std::any_of(listeners.begin(), listeners.end(),
                                 [](const Listener& l) { return l.bound == Bound::Loopback; });
  std::vector<uid_t> owners;
  for (const Listener& l : listeners)
    if (l.bound == (exact ? Bound::Loopback : Bound::Any)) owners.push_back(l.uid);
  return owners;
}

bool loopback_listener_is_ours(uint16_t port) {
  const std::string tcp = read_socket_table("/proc/net/tcp");
  const std::string tcp6 = read_socket_table("/proc/net/tcp6");
  const auto owners = loopback_listener_owners(tcp, tcp6, port);
  const uid_t us = ::geteuid();
  // No listener found counts as not ours, which all_of alone would answer with true. One foreign
  // uid among several is enough to refuse.
  return !owners.empty() && std::all_of(owners.begin(), owners.end(), [us](uid_t uid) { return uid == us; });
}

}  // namespace vr
