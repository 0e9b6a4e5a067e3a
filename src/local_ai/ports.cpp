/*
 * Builds the list of loopback ports a model request may use, the fixed ones first.
 */
#include "local_ai/ports.h"

#include <algorithm>

namespace vr {

bool is_built_in_model_port(uint16_t port) {
  return std::find(kBuiltInModelPorts.begin(), kBuiltInModelPorts.end(), port) != kBuiltInModelPorts.end();
}

std::vector<uint16_t> allowed_model_ports(const std::vector<uint16_t>& extra) {
  std::vector<uint16_t> ports(kBuiltInModelPorts.begin(), kBuiltInModelPorts.end());
  // Zeros and duplicates count towards the eight: with 0 first, at most seven extra ports get in.
  const size_t considered = std::min<size_t>(extra.size(), 8);
  for (size_t i = 0; i < considered; ++i) {
    const uint16_t port = extra[i];
    if (port != 0 && std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

}  // namespace vr
