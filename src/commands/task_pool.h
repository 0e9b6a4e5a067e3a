#pragma once
// Threads for command work that must not run on the main thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>

namespace vr {

// Runs jobs on worker threads, in the order they were submitted, with at
// most `max_threads` of them at once. A job waits only when every allowed
// worker is busy: an idle worker takes it, and while fewer than
// `max_threads` run, a new worker is started for it. A worker that stays
// idle for `idle_limit` ends. With one thread the jobs run one at a time in
// arrival order; without a limit a job that waits for minutes never holds
// back another.
//
// Workers are detached. When the queue is destroyed, what is queued still
// runs and then the workers end on their own.
class WorkQueue {
 public:
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

  explicit WorkQueue(size_t max_threads, std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues the job. Throws std::system_error when it needed a new worker and
  // none could be started; the job is then dropped without running.
  void submit(std::function<void()> job);

  // Workers alive now, and those of them waiting for a job.
  size_t threads() const;
  size_t idle_threads() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// Runs a detached task on the process's shared pool of task threads (a
// WorkQueue without a limit, kept for the life of the process): background
// work such as the sign-in poll. Throws as WorkQueue::submit does.
void spawn_task(std::function<void()> job);

}  // namespace vr
