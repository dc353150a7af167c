/*
 * Runs posted tasks in queue order on a set of threads that grows and shrinks. The queue and the
 * worker counts change under mu_, and two atomics mirror them for readers without the lock. A task
 * goes from post() to take() inside run(); a worker that retires leaves its thread handle in
 * retired_ for a later post() or join().
 */
#include "pkg/httpx/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace korvand::httpx::detail {

namespace {
// How long an idle worker looks for work before it sleeps.
constexpr std::chrono::microseconds kSpin{50};
}  // namespace

WorkerPool::WorkerPool(int threads, int maxThreads, std::chrono::milliseconds retireAfter)
    : retireAfter_(retireAfter) {
  baseThreads_ = static_cast<size_t>(std::max(threads, 1));
  maxThreads_ = std::max(baseThreads_, static_cast<size_t>(std::max(maxThreads, 0)));
  std::lock_guard lock(mu_);
  while (threads_.size() < baseThreads_) addThread();
}

void WorkerPool::addThread() {
  ++idle_;
  idleNow_.store(idle_, std::memory_order_relaxed);
  threads_.emplace_back([this] { run(); });
}

void WorkerPool::post(Task task, bool shortTask) {
  bool wake = false;
  bool reap = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    wake = sleepers_ > 0;
    // The new task is already in the queue and idle_ counts workers that have yet to take one, so
    // with two idle workers the third waiting task adds a thread.
    if (!shortTask && tasks_.size() > idle_ && threads_.size() < maxThreads_ && !stopping_) addThread();
    reap = !retired_.empty();
  }
  // A spinning worker needs no notification: it sees queued_, or finds the task when it retries
  // take() under mu_ before sleeping.
  if (wake) wake_.notify_one();
  if (reap) joinRetired();
}

void WorkerPool::joinRetired() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(retired_);
  }
  for (std::thread& t : done) t.join();
}

void WorkerPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  // Joined without mu_, which the workers need to drain the queue.
  for (std::thread& t : threads) t.join();
  joinRetired();
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

bool WorkerPool::starved() const {
  return queued_.load(std::memory_order_acquire) > 0 && idleNow_.load(std::memory_order_relaxed) == 0;
}

bool WorkerPool::take(Task& task) {
  if (tasks_.empty()) return false;
  task = std::move(tasks_.front());
  tasks_.pop_front();
  queued_.store(tasks_.size(), std::memory_order_release);
  return true;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    Task task;
    if (!take(task)) {
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + kSpin;
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        spinPause();
      }
      lock.lock();
      while (!take(task)) {
        if (stopping_) return;
        ++sleepers_;
        bool extra = threads_.size() > baseThreads_;
        bool timedOut = false;
        if (extra) {
          timedOut = wake_.wait_for(lock, retireAfter_) == std::cv_status::timeout;
        } else {
          wake_.wait(lock);
        }
        --sleepers_;
        // Checked again because others may have left meanwhile: with a base of 2 and 4 threads,
        // two can go and the third to time out stays.
        if (timedOut && tasks_.empty() && !stopping_ && threads_.size() > baseThreads_) {
          // Past the pool's base size and idle for long: this worker ends.
          // Its thread is joined by whoever next posts or joins.
          auto self = std::find_if(threads_.begin(), threads_.end(),
                                   [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
          if (self != threads_.end()) {
            retired_.push_back(std::move(*self));
            threads_.erase(self);
            --idle_;
            idleNow_.store(idle_, std::memory_order_relaxed);
            return;
          }
        }
      }
    }
    // Still under the lock that took the task, so post() never sees the task gone and its worker
    // still idle.
    --idle_;
    idleNow_.store(idle_, std::memory_order_relaxed);
    lock.unlock();
    task();
    // Destroys what the task captured before the worker counts as idle, and outside the lock.
    task = nullptr;
    lock.lock();
    ++idle_;
    idleNow_.store(idle_, std::memory_order_relaxed);
  }
}

}  // namespace korvand::httpx::detail
