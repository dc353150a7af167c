// Fixed: a counting semaphore of fixed capacity, with every token free at
// the start. Safe from any thread. A null limiter (no Fixed at all) reads as
// one with no capacity: see the free functions below.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace korvand::limiter {

class Fixed {
 public:
  // NewFixed: a negative capacity is treated as 0, which never admits anyone.
  explicit Fixed(int capacity) : capacity_(capacity < 0 ? 0 : capacity) {}
  Fixed(const Fixed&) = delete;
  Fixed& operator=(const Fixed&) = delete;

  // Waits until a token is free, then takes it.
  void Take();
  // Takes a token if one is free; never waits.
  bool TryTake();
  // Gives a token back; waits while none is taken.
  void Release();

  int Available() const;
  int Capacity() const { return capacity_; }
  // True when every token is taken (none is available).
  bool Idle() const { return Available() == 0; }

 private:
  const int capacity_;
  mutable std::mutex mu_;  // guards taken_
  // Notified by Release (a token came free) and by Take/TryTake (one is in
  // use, so a waiting Release may proceed).
  std::condition_variable changed_;
  int taken_ = 0;
};

using FixedPtr = std::shared_ptr<Fixed>;
inline FixedPtr NewFixed(int capacity) { return std::make_shared<Fixed>(capacity); }

// The answers of a limiter that may be null.
inline int Available(const Fixed* limiter) { return limiter ? limiter->Available() : 0; }
inline int Capacity(const Fixed* limiter) { return limiter ? limiter->Capacity() : 0; }
inline bool Idle(const Fixed* limiter) { return limiter ? limiter->Idle() : true; }

}  // namespace korvand::limiter
