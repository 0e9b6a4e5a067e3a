#pragma once
// A process-wide value: created on first use (once, whichever thread gets
// there first) and guarded by a lock of its own. The lock is held only while
// the value is read, copied or changed, never across a wait.
#include <mutex>
#include <utility>

namespace vr {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn with the value under the lock and returns what fn returns.
  template <typename Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  T copy() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace vr
