// Internal to the yamux package: the waits of a session. Everything here is
// confined to the session's strand: a coroutine checks its condition and parks
// with no suspension in between, so no wake-up can slip past it, and a waker
// needs no lock. Every wait ends when it is woken, at its deadline, or (when
// cancellable) when the awaiting operation is cancelled, for example as the
// losing side of `||`.
//
// Bind the result of a co_await to a variable before comparing it: g++ 12
// miscompiles a coroutine holding `if (co_await f() == x)` (its frame is
// garbage from the first resumption).
#pragma once

#include <chrono>
#include <list>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace korvand::yamux::detail {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

enum class Wake { woken, timedOut, cancelled };

class Waiters {
 public:
  Waiters() = default;
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;

  // Parks the calling coroutine, which must run on the strand. A woken waiter
  // looks at its condition again: being woken promises nothing more.
  boost::asio::awaitable<Wake> wait(Deadline deadline, bool cancellable = true);
  // Wakes the longest-waiting coroutine that has not already timed out or been
  // cancelled; false when there was none.
  bool wakeOne();
  void wakeAll();
  bool empty() const { return waiters_.empty(); }

 private:
  struct Waiter;
  std::list<Waiter*> waiters_;
};

// A lock held across suspensions by coroutines of one strand.
class AsyncLock {
 public:
  // False when the wait was cancelled; the lock is then not held.
  boost::asio::awaitable<bool> lock(bool cancellable);
  void unlock();

 private:
  bool locked_ = false;
  Waiters waiters_;
};

}  // namespace korvand::yamux::detail
