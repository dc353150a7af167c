#include "yamux/waiters.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvand::yamux::detail {

namespace asio = boost::asio;

// The timer is the parking place: a waker cancels it, and it expires by itself
// at the deadline (never, without one).
struct Waiters::Waiter {
  Waiter(const asio::any_io_executor& executor, Clock::time_point expiry, std::list<Waiter*>& owner)
      : timer(executor, expiry), list(owner) {}
  // A coroutine destroyed while parked (its context torn down) leaves no
  // dangling entry behind.
  ~Waiter() {
    if (listed) list.erase(position);
  }
  asio::steady_timer timer;
  std::list<Waiter*>& list;
  std::list<Waiter*>::iterator position;
  bool listed = false;
  bool woken = false;
};

asio::awaitable<Wake> Waiters::wait(Deadline deadline, bool cancellable) {
  if (cancellable) {
    // A cancellation that came while the coroutine was not parked hit no
    // pending operation; it must still end the wait.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Wake::cancelled;
  }
  Waiter waiter(co_await asio::this_coro::executor, deadline.value_or(Clock::time_point::max()), waiters_);
  waiter.position = waiters_.insert(waiters_.end(), &waiter);
  waiter.listed = true;
  auto [ec] = co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter.listed) {
    waiters_.erase(waiter.position);
    waiter.listed = false;
  }
  if (waiter.woken) co_return Wake::woken;
  if (!ec) co_return Wake::timedOut;
  co_return cancellable ? Wake::cancelled : Wake::woken;
}

bool Waiters::wakeOne() {
  while (!waiters_.empty()) {
    Waiter* waiter = waiters_.front();
    waiters_.pop_front();
    waiter->listed = false;
    // Zero when the timer has already completed (expired or cancelled from
    // outside): that waiter is leaving anyway, so the next one is woken.
    if (waiter->timer.cancel() > 0) {
      waiter->woken = true;
      return true;
    }
  }
  return false;
}

void Waiters::wakeAll() {
  while (wakeOne()) {
  }
}

asio::awaitable<bool> AsyncLock::lock(bool cancellable) {
  while (locked_) {
    Wake wake = co_await waiters_.wait(Deadline(), cancellable);
    if (wake == Wake::cancelled) co_return false;
  }
  locked_ = true;
  co_return true;
}

void AsyncLock::unlock() {
  locked_ = false;
  waiters_.wakeOne();
}

}  // namespace korvand::yamux::detail
