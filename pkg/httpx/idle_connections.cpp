#include "pkg/httpx/idle_connections.h"

#include <sys/socket.h>

namespace korvand::httpx::detail {

void IdleConnections::Entry::enter() {
  std::lock_guard lock(table_.mu_);
  if (listed_ || evicted_ || fd_ < 0) return;
  at_ = table_.list_.insert(table_.list_.end(), this);
  listed_ = true;
}

void IdleConnections::Entry::leave() {
  std::lock_guard lock(table_.mu_);
  if (listed_) table_.list_.erase(at_);
  listed_ = false;
}

bool IdleConnections::Entry::evicted() const {
  std::lock_guard lock(table_.mu_);
  return evicted_;
}

IdleConnections::Entry::~Entry() {
  leave();
  if (evicted_) --table_.evicting_;
}

bool IdleConnections::evictOldest() {
  std::lock_guard lock(mu_);
  if (list_.empty()) return false;
  Entry* oldest = list_.front();
  list_.pop_front();
  oldest->listed_ = false;
  oldest->evicted_ = true;
  ++evicting_;
  ++evictedTotal_;
  // Under the lock: the connection cannot have closed its socket yet, so
  // the descriptor is still its own.
  ::shutdown(oldest->fd_, SHUT_RDWR);
  return true;
}

size_t IdleConnections::waiting() const {
  std::lock_guard lock(mu_);
  return list_.size();
}

}  // namespace korvand::httpx::detail
