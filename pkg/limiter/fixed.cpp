/*
 * Counts taken tokens under one mutex, with takers and releasers waiting on the same condition
 * variable.
 */
#include "pkg/limiter/fixed.h"

namespace korvand::limiter {

void Fixed::Take() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return taken_ < capacity_; });
  ++taken_;
  // Wakes all, since a single wake-up could reach another taker instead of a waiting Release.
  changed_.notify_all();
}

bool Fixed::TryTake() {
  std::lock_guard lock(mu_);
  if (taken_ >= capacity_) return false;
  ++taken_;
  changed_.notify_all();
  return true;
}

void Fixed::Release() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return taken_ > 0; });
  --taken_;
  changed_.notify_all();
}

int Fixed::Available() const {
  std::lock_guard lock(mu_);
  return capacity_ - taken_;
}

}  // namespace korvand::limiter
