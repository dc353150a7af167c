// WorkerPool: the threads that run request handlers, so that a handler that
// blocks never holds a network thread. An idle worker keeps looking for work
// for a short while before it sleeps: under a steady stream of requests the
// hand-over then costs no wake-up. The pool starts with `threads` workers and,
// when a task finds none idle, adds one, up to `maxThreads`: handlers that
// block (a write waiting for its commit) then do not queue behind each other.
// Added workers stay until `join`. Internal to pkg/httpx.
#pragma once

#include <atomic>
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
  WorkerPool(int threads, int maxThreads);
  ~WorkerPool() { join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(Task task);
  // Runs what is queued, then stops and joins the threads. Idempotent.
  void join();

 private:
  void run();
  bool take(Task& task);

  void addThread();  // with mu_ held

  std::mutex mu_;  // guards tasks_, stopping_, sleepers_, idle_, threads_
  std::condition_variable wake_;  // notified by post when a worker sleeps, and by join
  std::deque<Task> tasks_;
  bool stopping_ = false;
  int sleepers_ = 0;
  size_t idle_ = 0;  // workers not running a task, spinning or asleep
  size_t maxThreads_;
  std::atomic<size_t> queued_{0};  // tasks_.size(), read without the lock while spinning
  std::vector<std::thread> threads_;
};

}  // namespace korvand::httpx::detail
