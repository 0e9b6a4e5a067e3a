#pragma once
// Waiting in a test for a condition, with a time limit, never a fixed sleep.
#include <chrono>
#include <thread>

namespace vr::testing {

// True once `done` holds; false when `seconds` pass first.
template <typename Fn>
bool wait_until(Fn done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vr::testing
