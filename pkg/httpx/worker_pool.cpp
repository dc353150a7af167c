#include "pkg/httpx/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace korvand::httpx::detail {

namespace {
// How long an idle worker looks for work before it sleeps.
constexpr std::chrono::microseconds kSpin{50};
}  // namespace

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { run(); });
}

void WorkerPool::post(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    wake = sleepers_ > 0;
  }
  if (wake) wake_.notify_one();
}

void WorkerPool::join() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

bool WorkerPool::take(Task& task) {
  if (tasks_.empty()) return false;
  task = std::move(tasks_.front());
  tasks_.pop_front();
  queued_.store(tasks_.size(), std::memory_order_release);
  return true;
}

void WorkerPool::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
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
          wake_.wait(lock);
          --sleepers_;
        }
      }
    }
    task();
  }
}

}  // namespace korvand::httpx::detail
