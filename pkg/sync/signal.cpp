/*
 * Implements a one-way flag with callbacks and a task counter, each guarded by a mutex and a
 * condition variable. Closing sets the flag and takes the callbacks under one lock, and
 * subscribing checks the flag under the same lock, so a callback is either run or refused with 0.
 */
#include "pkg/sync/signal.h"

#include <cassert>

namespace korvand::sync {

void Signal::close() {
  std::map<uint64_t, Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  // Outside the lock: a callback may touch this signal again.
  for (auto& [id, fn] : callbacks) fn();
}

bool Signal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Signal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

bool Signal::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return closed_; });
}

uint64_t Signal::subscribe(Callback fn) {
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  uint64_t id = next_id_++;
  // Ids only grow, so the end is the right hint.
  callbacks_.emplace_hint(callbacks_.end(), id, std::move(fn));
  return id;
}

void Signal::unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  assert(count_ >= 0 && "WaitGroup counter went negative");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::wait() const {
  std::unique_lock lock(mu_);
  // Returns at once on a zero count, so add tasks before waiting.
  cv_.wait(lock, [this] { return count_ == 0; });
}

}  // namespace korvand::sync
