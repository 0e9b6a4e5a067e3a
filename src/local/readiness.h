#pragma once
// Whether a deck's dev server answers on its loopback port, and whether the
// listener there is ours: between picking a free port and the dev server's
// bind, another program could take the port.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vr {

// A TCP connection to 127.0.0.1 at the port within the time-out, closed at
// once.
bool loopback_port_answers(uint16_t port, std::chrono::milliseconds timeout);

// The owners of the listening sockets that take a connection to
// 127.0.0.1:port, read from the texts of /proc/net/tcp and /proc/net/tcp6:
// those bound to 127.0.0.1 itself (IPv4, or IPv4-mapped IPv6) when there
// are any, else those bound to every address.
std::vector<uid_t> loopback_listener_owners(std::string_view tcp, std::string_view tcp6, uint16_t port);

// True when there is such a listener and every one belongs to our user.
bool loopback_listener_is_ours(uint16_t port);

}  // namespace vr
