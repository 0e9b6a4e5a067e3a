#pragma once
// The loopback ports on which the dashboard may reach model servers.
#include <array>
#include <cstdint>
#include <vector>

namespace vr {

// Ports of the usual model servers, always allowed.
inline constexpr std::array<uint16_t, 3> kBuiltInModelPorts = {11434, 1234, 8080};

bool is_built_in_model_port(uint16_t port);

// The built-in ports, then each of the first eight `extra` ports that is not
// 0 and not listed already, in their order.
std::vector<uint16_t> allowed_model_ports(const std::vector<uint16_t>& extra);

}  // namespace vr
