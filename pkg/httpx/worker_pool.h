// WorkerPool: the threads that run request handlers, so that a handler that
// blocks never holds a network thread. An idle worker keeps looking for work
// for a short while before it sleeps: under a steady stream of requests the
// hand-over then costs no wake-up. The pool starts with `threads` workers and,
// when a task finds none idle, adds one, up to `maxThreads`: handlers that
// block (a write waiting for its commit) then do not queue behind each other.
// A task posted as short (one that never blocks, such as the reply of a
// long-poll that woke) adds no worker: a thousand of them at once are served
// by the workers there are. A worker added past `threads` that has had
// nothing to do for `retireAfter` ends, so that a burst leaves no threads
// behind. Internal to pkg/httpx.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvand::httpx::detail {

// A short pause in a spin loop that keeps the core (yielding to the
// scheduler could hand it away for a whole time slice on a busy machine).
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  // `maxThreads` below `threads` means a pool of fixed size.
  WorkerPool(int threads, int maxThreads, std::chrono::milliseconds retireAfter = std::chrono::seconds(2));
  ~WorkerPool() { join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(Task task, bool shortTask = false);
  // Runs what is queued, then stops and joins the threads. Idempotent.
  void join();

  bool growable() const { return maxThreads_ > baseThreads_; }
  size_t maxThreads() const { return maxThreads_; }
  size_t threads() const;
  // Tasks are waiting and no worker is free to take them.
  bool starved() const;
  // More workers are free than tasks wait.
  bool hasIdle() const {
    return idleNow_.load(std::memory_order_relaxed) > queued_.load(std::memory_order_acquire);
  }

 private:
  void run();
  bool take(Task& task);

  void addThread();  // with mu_ held
  // Joins the workers that ended on their own; called without mu_ held.
  void joinRetired();

  mutable std::mutex mu_;  // guards tasks_, stopping_, sleepers_, idle_, threads_, retired_
  std::condition_variable wake_;  // notified by post when a worker sleeps, and by join
  std::deque<Task> tasks_;
  bool stopping_ = false;
  int sleepers_ = 0;
  size_t idle_ = 0;  // workers not running a task, spinning or asleep
  size_t baseThreads_;
  size_t maxThreads_;
  std::chrono::milliseconds retireAfter_;
  std::atomic<size_t> queued_{0};  // tasks_.size(), read without the lock while spinning
  std::atomic<size_t> idleNow_{0};  // idle_, read without the lock
  std::vector<std::thread> threads_;
  std::vector<std::thread> retired_;  // ended on their own, not joined yet
};

}  // namespace korvand::httpx::detail
