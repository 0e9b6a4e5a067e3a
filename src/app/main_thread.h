#pragma once
// Asking the main thread a question: inline when already on it, otherwise the
// caller waits for the answer. When the main loop has ended and the question
// can no longer run, the answer is nullopt.
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/platform.h"

namespace vr {

template <typename Fn>
auto ask_main(MainThread& main, Fn&& fn) -> std::optional<std::invoke_result_t<Fn>> {
  using T = std::invoke_result_t<Fn>;
  if (main.is_main_thread()) return std::optional<T>(std::forward<Fn>(fn)());
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // The posted work holds the only reference to the promise.
  main.post([promise = std::move(promise), fn = std::forward<Fn>(fn)]() mutable {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  // When the posted work is dropped unrun, the promise dies with it and the
  // future reports a broken promise.
  try {
    return std::optional<T>(future.get());
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

// Runs a request on the main thread: inline there, posted from elsewhere.
inline void on_main(MainThread& main, std::function<void()> work) {
  if (main.is_main_thread()) {
    work();
  } else {
    main.post(std::move(work));
  }
}

}  // namespace vr
