// Signal: a close-once broadcast. Closing is idempotent and wakes every
// present and future waiter, whether it waits on a thread (`wait`,
// `wait_for`) or in a coroutine (`async_wait` in async_signal.h). Owners that
// need "close and renew" swap a fresh SignalPtr in under their own lock;
// waiters keep the one they were handed. All members are thread-safe.
//
// WaitGroup: counts outstanding tasks; `wait` returns when the count is zero.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace korvand::sync {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void close();
  bool closed() const;
  void wait() const;
  // True when the signal was closed within `timeout`.
  bool wait_for(std::chrono::nanoseconds timeout) const;

  // Registers `fn` to run once on the closing thread when the signal closes.
  // Returns 0 and runs nothing when already closed (the caller proceeds as
  // woken); otherwise an id for `unsubscribe`. `fn` must not block.
  // Callbacks run in the order they subscribed. Both calls are logarithmic
  // in the number of subscribers: thousands of waiters share one signal.
  using Callback = std::function<void()>;
  uint64_t subscribe(Callback fn);
  void unsubscribe(uint64_t id);

 private:
  mutable std::mutex mu_;  // guards closed_, callbacks_, next_id_
  mutable std::condition_variable cv_;  // notified once, by close()
  bool closed_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Callback> callbacks_;
};

using SignalPtr = std::shared_ptr<Signal>;
inline SignalPtr makeSignal() { return std::make_shared<Signal>(); }

class WaitGroup {
 public:
  void add(int n = 1);
  void done() { add(-1); }
  void wait() const;

 private:
  mutable std::mutex mu_;  // guards count_
  mutable std::condition_variable cv_;  // notified when count_ reaches zero
  int64_t count_ = 0;
};

}  // namespace korvand::sync
