#include "pkg/httpx/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace korvand::httpx::detail {

namespace {
// How long an idle worker looks for work before it sleeps.
constexpr std::chrono::microseconds kSpin{50};
}  // namespace

WorkerPool::WorkerPool(int threads, int maxThreads) {
  size_t initial = static_cast<size_t>(std::max(threads, 1));
  maxThreads_ = std::max(initial, static_cast<size_t>(std::max(maxThreads, 0)));
  std::lock_guard lock(mu_);
  while (threads_.size() < initial) addThread();
}

void WorkerPool::addThread() {
  ++idle_;
  threads_.emplace_back([this] { run(); });
}

void WorkerPool::post(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    wake = sleepers_ > 0;
    if (tasks_.size() > idle_ && threads_.size() < maxThreads_ && !stopping_) addThread();
  }
  if (wake) wake_.notify_one();
}

void WorkerPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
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
        wake_.wait(lock);
        --sleepers_;
      }
    }
    --idle_;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    ++idle_;
  }
}

}  // namespace korvand::httpx::detail
