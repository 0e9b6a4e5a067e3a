#include "commands/task_pool.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "util/log.h"

namespace vr {
namespace {

// Runs a job of a worker thread: a failure is logged, and the thread goes on.
void run_job(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log_err(std::string("[deck] background work failed: ") + e.what());
  } catch (...) {
    log_err("[deck] background work failed");
  }
}

}  // namespace

struct WorkQueue::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  size_t max_threads = 1;
  std::chrono::milliseconds idle_limit{0};
  size_t threads = 0;
  size_t idle = 0;  // workers waiting for a job
  bool closed = false;
};

void WorkQueue::work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->jobs.empty()) {
      if (state->closed) break;
      ++state->idle;
      bool woken = state->wake.wait_for(lock, state->idle_limit, [&] { return !state->jobs.empty() || state->closed; });
      --state->idle;
      if (!woken) break;
      continue;
    }
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    run_job(job);
    job = nullptr;  // whatever it holds goes away outside the lock
    lock.lock();
  }
  --state->threads;
}

WorkQueue::WorkQueue(size_t max_threads, std::chrono::milliseconds idle_limit) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_limit = idle_limit;
}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->wake.notify_all();
}

void WorkQueue::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  // Every queued job beyond the idle workers needs a worker of its own.
  if (state_->idle >= state_->jobs.size()) {
    lock.unlock();
    state_->wake.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;  // a busy worker takes it next
  try {
    std::thread(work, state_).detach();
  } catch (...) {
    std::function<void()> dropped = std::move(state_->jobs.back());
    state_->jobs.pop_back();
    lock.unlock();
    throw;
  }
  ++state_->threads;
}

size_t WorkQueue::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

size_t WorkQueue::idle_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

struct Deadlines::State {
  using Key = std::pair<std::chrono::steady_clock::time_point, Id>;
  std::mutex mutex;
  std::condition_variable changed;
  // By time, then by id: jobs of the same time run in the order they came.
  std::map<Key, std::function<void()>> jobs;
  std::map<Id, std::chrono::steady_clock::time_point> times;
  Id next_id = 1;
  bool running = false;
  bool closed = false;
};

void Deadlines::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (!state->closed) {
    if (state->jobs.empty()) {
      state->changed.wait(lock);
      continue;
    }
    auto first = state->jobs.begin();
    const auto at = first->first.first;
    if (std::chrono::steady_clock::now() < at) {
      state->changed.wait_until(lock, at);
      continue;
    }
    std::function<void()> job = std::move(first->second);
    state->times.erase(first->first.second);
    state->jobs.erase(first);
    lock.unlock();
    run_job(job);
    job = nullptr;  // what it holds goes away outside the lock
    lock.lock();
  }
  std::map<State::Key, std::function<void()>> dropped;
  dropped.swap(state->jobs);
  state->times.clear();
  lock.unlock();
}

Deadlines::Deadlines() : state_(std::make_shared<State>()) {}

Deadlines::~Deadlines() {
  std::map<State::Key, std::function<void()>> dropped;  // let go of outside the lock
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->jobs);
    state_->times.clear();
  }
  state_->changed.notify_all();
}

Deadlines::Id Deadlines::schedule(std::chrono::steady_clock::time_point at, std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (!state_->running) {
    std::thread(run, state_).detach();
    state_->running = true;
  }
  const Id id = state_->next_id++;
  const bool sooner = state_->jobs.empty() || at < state_->jobs.begin()->first.first;
  state_->jobs.emplace(State::Key{at, id}, std::move(job));
  state_->times.emplace(id, at);
  lock.unlock();
  if (sooner) state_->changed.notify_one();
  return id;
}

void Deadlines::cancel(Id id) {
  std::function<void()> dropped;  // let go of outside the lock
  std::lock_guard lock(state_->mutex);
  auto found = state_->times.find(id);
  if (found == state_->times.end()) return;
  auto job = state_->jobs.find(State::Key{found->second, id});
  dropped = std::move(job->second);
  state_->jobs.erase(job);
  state_->times.erase(found);
}

size_t Deadlines::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

Deadlines& shared_deadlines() {
  static Deadlines* const deadlines = new Deadlines();
  return *deadlines;
}

void spawn_task(std::function<void()> job) {
  // Never destroyed: a task may still run while the process ends.
  static WorkQueue* const tasks = new WorkQueue(WorkQueue::kUnlimited);
  tasks->submit(std::move(job));
}

}  // namespace vr
