#pragma once
// Whether a figure of a process's growth is checked: not in a sanitized
// build (scripts/sanitize sets VR_SANITIZED), whose AddressSanitizer keeps
// freed memory back for a while (up to 256 MiB) to catch its use, and lays
// red zones around every block. The figures are printed all the same.
#include <cstdio>
#include <cstdlib>

namespace vr::testing {

inline bool memory_growth_checked(const char* who) {
  if (!std::getenv("VR_SANITIZED")) return true;
  std::printf("[%s] memory growth not checked: a sanitized build (VR_SANITIZED) holds freed memory back\n", who);
  return false;
}

}  // namespace vr::testing
