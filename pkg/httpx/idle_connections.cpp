/*
 * Keeps waiting connections in a doubly linked list threaded through the entries themselves, so
 * joining, leaving and evicting take constant time. An entry joins at the newest end each time it
 * starts to wait again, and evictOldest takes from the other end.
 */
#include "pkg/httpx/idle_connections.h"

#include <sys/socket.h>

namespace korvand::httpx::detail {

void IdleConnections::Entry::enter() {
  std::lock_guard lock(table_.mu_);
  // Entering twice keeps the first place in the order, and an evicted entry never gets back in, so
  // it is counted in evicting_ once.
  if (listed_ || evicted_ || fd_ < 0) return;
  older_ = table_.newest_;
  newer_ = nullptr;
  (older_ ? older_->newer_ : table_.oldest_) = this;
  table_.newest_ = this;
  ++table_.count_;
  listed_ = true;
}

void IdleConnections::Entry::leave() {
  std::lock_guard lock(table_.mu_);
  if (listed_) table_.unlink(this);
}

void IdleConnections::unlink(Entry* entry) {
  (entry->older_ ? entry->older_->newer_ : oldest_) = entry->newer_;
  (entry->newer_ ? entry->newer_->older_ : newest_) = entry->older_;
  entry->older_ = entry->newer_ = nullptr;
  entry->listed_ = false;
  --count_;
}

bool IdleConnections::Entry::evicted() const { return evicted_.load(); }

IdleConnections::Entry::~Entry() {
  leave();
  // Pairs with the increment in evictOldest: an eviction counts as under way from the shutdown
  // until the entry is destroyed.
  if (evicted_) --table_.evicting_;
}

bool IdleConnections::evictOldest() {
  std::lock_guard lock(mu_);
  if (oldest_ == nullptr) return false;
  Entry* oldest = oldest_;
  unlink(oldest);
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
  return count_;
}

}  // namespace korvand::httpx::detail
