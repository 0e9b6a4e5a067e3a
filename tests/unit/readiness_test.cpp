// Whose listener takes a connection to 127.0.0.1 at a port, read from the
// kernel's socket tables.
#include <gtest/gtest.h>

#include "local/readiness.h"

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

}  // namespace
}  // namespace vr
