#pragma once
// Threads for command work that must not run on the main thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Runs jobs once their time has come, on one thread of its own: a wait that
// ends at a deadline costs an entry here, not a thread. Jobs run one at a
// time in the order of their times and must be short. The thread starts with
// the first job and ends when the Deadlines are destroyed (jobs not yet due
// are dropped unrun then).
class Deadlines {
 public:
  using Id = uint64_t;

  Deadlines();
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Runs `job` once `at` has passed, unless it is cancelled first. Throws
  // std::system_error when the thread could not be started; nothing is kept.
  Id schedule(std::chrono::steady_clock::time_point at, std::function<void()> job);
  // Forgets a job that has not started; nothing happens for one that has run,
  // runs now or was cancelled.
  void cancel(Id id);

  // Jobs waiting for their time.
  size_t waiting() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// The process's deadlines (never destroyed).
Deadlines& shared_deadlines();

// Runs a detached task on the process's shared pool of task threads (a
// WorkQueue without a limit, kept for the life of the process): background
// work such as the sign-in poll. Throws as WorkQueue::submit does.
void spawn_task(std::function<void()> job);

}  // namespace vr
