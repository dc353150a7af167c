#include "pkg/sync/error_queue.h"

namespace korvand::sync {

bool ErrorQueue::send(Error err, Signal& closing) {
  std::unique_lock lock(mu_);
  uint64_t id = closing.subscribe([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  if (id == 0) return false;
  // One error at a time: wait for the slot, then until it is taken.
  cv_.wait(lock, [&] { return !pending_ || closing.closed(); });
  bool taken = false;
  if (!closing.closed()) {
    pending_ = std::move(err);
    uint64_t mine = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= mine || closing.closed(); });
    taken = taken_ >= mine;
    // Not taken: the slot still holds this error (the next sender waits for
    // it to empty), and it leaves with its sender, so that no reader sees an
    // error whose sender was told it was dropped.
    if (!taken) {
      pending_.reset();
      --sent_;  // the latest number, as the slot was held: the next sender reuses it
      cv_.notify_all();
    }
  }
  lock.unlock();
  closing.unsubscribe(id);
  return taken;
}

std::optional<Error> ErrorQueue::receive(Signal& closing) {
  std::unique_lock lock(mu_);
  uint64_t id = closing.subscribe([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::optional<Error> out;
  if (id != 0) {
    cv_.wait(lock, [&] { return pending_ || closing.closed(); });
    if (pending_ && !closing.closed()) {
      out = std::move(pending_);
      pending_.reset();
      ++taken_;
      cv_.notify_all();
    }
  }
  lock.unlock();
  if (id != 0) closing.unsubscribe(id);
  return out;
}

}  // namespace korvand::sync
