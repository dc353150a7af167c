#include "pkg/sync/async_signal.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvand::sync {
namespace {

namespace asio = boost::asio;

// One pending wait. Completed exactly once, by the signal or by cancellation,
// whichever takes `mu` first.
struct Waiter {
  Waiter(asio::any_io_executor ex, SignalHandler h)
      : executor(std::move(ex)), handler(std::make_shared<SignalHandler>(std::move(h))) {}

  asio::any_io_executor executor;  // the handler's; fixed at construction

  std::mutex mu;  // guards handler, done
  // Held by pointer: the executor may copy the function that completes it,
  // and this version's move assignment of the handler type recurses forever.
  std::shared_ptr<SignalHandler> handler;
  bool done = false;
  // Weak: the signal holds this waiter through its callback.
  std::weak_ptr<Signal> signal;  // set before any completion can happen
  uint64_t subscription = 0;

  void complete(boost::system::error_code ec) {
    std::shared_ptr<SignalHandler> held;
    uint64_t sub = 0;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      held.swap(handler);
      sub = subscription;
    }
    // A cancelled wait must not leave its callback behind on a signal that
    // may never close.
    if (ec && sub != 0) {
      if (auto s = signal.lock()) s->unsubscribe(sub);
    }
    asio::post(executor, [held, ec] { std::move(*held)(ec); });
  }
};

}  // namespace

void startSignalWait(SignalPtr signal, asio::any_io_executor executor, SignalHandler handler) {
  auto waiter = std::make_shared<Waiter>(std::move(executor), std::move(handler));
  waiter->signal = signal;
  auto slot = asio::get_associated_cancellation_slot(*waiter->handler);
  uint64_t id = signal->subscribe([waiter] { waiter->complete({}); });
  if (id == 0) {
    waiter->complete({});
    return;
  }
  {
    std::lock_guard lock(waiter->mu);
    waiter->subscription = id;
  }
  if (slot.is_connected()) {
    // The slot handler is left installed after completion; it only holds the
    // waiter, and completing twice is a no-op.
    slot.assign([waiter](asio::cancellation_type) { waiter->complete(asio::error::operation_aborted); });
  }
}

asio::awaitable<void> untilClosed(SignalPtr signal) {
  (void)co_await async_wait(std::move(signal), asio::as_tuple(asio::use_awaitable));
}

}  // namespace korvand::sync
