// Whose listener takes a connection to 127.0.0.1 at a port, read from the
// kernel's socket tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "local/readiness.h"
#include "util/process_group.h"

namespace vr {
namespace {

// As /proc/net/tcp and /proc/net/tcp6 print them on this (little-endian)
// machine: 127.0.0.1 is 0100007F, ::ffff:127.0.0.1 ends in FFFF00000100007F.
const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 101 1 0 100 0 0 10 0\n"
    "   1: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 102 1 0 100 0 0 10 0\n"
    "   2: 0100007F:1F92 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 103 1 0 20 4 30 10 -1\n"
    "   3: 0200007F:1F93 00000000:0000 0A 00000000:00000000 00:00000000 00000000     7        0 104 1 0 100 0 0 10 0\n"
    "   4: 00000000:1F96 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 105 1 0 100 0 0 10 0\n"
    "   5: 0100007F:1F96 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 106 1 0 100 0 0 10 0\n"
    "   6: garbage\n";
const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:1F91 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 201 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000000000000:1F94 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    42        0 202 1 0 100 0 0 10 0\n"
    "   2: 00000000000000000000000001000000:1F95 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    43        0 203 1 0 100 0 0 10 0\n";

TEST(LoopbackListeners, OwnersByPort) {
  struct Case {
    uint16_t port;
    std::vector<uid_t> owners;
  } cases[] = {
      {0x1F90, {1000}},     // bound to 127.0.0.1
      {0x1F91, {0}},        // the IPv4-mapped 127.0.0.1 wins over a listener on every address
      {0x1F92, {}},         // a connection, not a listener
      {0x1F93, {}},         // 127.0.0.2 does not take 127.0.0.1's connections
      {0x1F94, {42}},       // IPv6 on every address (IPv4 too)
      {0x1F95, {}},         // ::1
      {0x1F96, {0}},        // 127.0.0.1 itself wins over 0.0.0.0
      {0x1F97, {}},         // nobody
  };
  for (const Case& c : cases) EXPECT_EQ(loopback_listener_owners(kTcp, kTcp6, c.port), c.owners) << c.port;
  EXPECT_TRUE(loopback_listener_owners("", "", 0x1F90).empty());
}

// The kernel hands its socket tables out a page at a time: with many
// listeners, ours may be printed far past the first read.
TEST(LoopbackListeners, OursIsFoundAmongManyListeners) {
  std::vector<OwnedFd> listeners;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 300; ++i) {
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd.get(), 1), 0);
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    ports.push_back(ntohs(address.sin_port));
    listeners.push_back(std::move(fd));
  }
  size_t missed = 0;
  for (uint16_t port : ports) missed += loopback_listener_is_ours(port) ? 0 : 1;
  EXPECT_EQ(missed, 0u) << "of " << ports.size() << " listeners";
}

}  // namespace
}  // namespace vr
