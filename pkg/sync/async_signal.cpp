#include "pkg/sync/async_signal.h"

#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvand::sync {
namespace {

namespace asio = boost::asio;

struct Waiter;

// The waits parked in one execution context. When the context shuts down
// (its destructor does that) every wait still parked is destroyed with it,
// handler and coroutine frame included, as the context's own operations are.
// Left in the signal instead, a parked frame that owns the signal's owner
// would keep itself alive through the signal forever.
class ParkedWaits final : public asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& context) : service(context) {}

  // False when the context has already shut down: the wait is not parked.
  bool add(const std::shared_ptr<Waiter>& waiter);
  void remove(Waiter* waiter);

 private:
  void shutdown() override;

  std::mutex mu_;  // guards waiters_ and shutDown_
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> waiters_;
  bool shutDown_ = false;
};

// One pending wait. Completed exactly once, by the signal or by cancellation,
// whichever takes `mu` first, or abandoned with its context.
struct Waiter {
  Waiter(asio::any_io_executor ex, SignalHandler h)
      : executor(std::move(ex)), handler(std::make_shared<SignalHandler>(std::move(h))) {}

  asio::any_io_executor executor;  // the handler's; fixed at construction
  ParkedWaits* parked = nullptr;   // the context's registry; fixed before any completion

  std::mutex mu;  // guards handler, done
  // Held by pointer: the executor may copy the function that completes it,
  // and this version's move assignment of the handler type recurses forever.
  std::shared_ptr<SignalHandler> handler;
  bool done = false;
  // Weak: the signal holds this waiter through its callback.
  std::weak_ptr<Signal> signal;  // set before any completion can happen
  uint64_t subscription = 0;

  // Takes the handler for completion or destruction; null when already taken.
  std::shared_ptr<SignalHandler> take(uint64_t& sub) {
    std::lock_guard lock(mu);
    if (done) return nullptr;
    done = true;
    sub = subscription;
    std::shared_ptr<SignalHandler> held;
    held.swap(handler);
    return held;
  }

  void unsubscribe(uint64_t sub) {
    if (sub == 0) return;
    if (auto s = signal.lock()) s->unsubscribe(sub);
  }

  void complete(boost::system::error_code ec) {
    uint64_t sub = 0;
    std::shared_ptr<SignalHandler> held = take(sub);
    if (!held) return;
    if (parked != nullptr) parked->remove(this);
    // A cancelled wait must not leave its callback behind on a signal that
    // may never close.
    if (ec) unsubscribe(sub);
    asio::post(executor, [held, ec] { std::move(*held)(ec); });
  }

  // The context is going away: the handler is destroyed, never run.
  void abandon() {
    uint64_t sub = 0;
    std::shared_ptr<SignalHandler> held = take(sub);
    unsubscribe(sub);
  }
};

bool ParkedWaits::add(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  if (shutDown_) return false;
  waiters_.emplace(waiter.get(), waiter);
  return true;
}

void ParkedWaits::remove(Waiter* waiter) {
  std::lock_guard lock(mu_);
  waiters_.erase(waiter);
}

void ParkedWaits::shutdown() {
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> parked;
  {
    std::lock_guard lock(mu_);
    shutDown_ = true;
    parked.swap(waiters_);
  }
  // Outside the lock: destroying a frame may end other waits of this context.
  for (auto& [raw, weak] : parked) {
    if (auto waiter = weak.lock()) waiter->abandon();
  }
}

}  // namespace

void startSignalWait(SignalPtr signal, asio::any_io_executor executor, SignalHandler handler) {
  auto waiter = std::make_shared<Waiter>(std::move(executor), std::move(handler));
  waiter->signal = signal;
  auto slot = asio::get_associated_cancellation_slot(*waiter->handler);
  if (!signal->closed()) {
    auto& parked = asio::use_service<ParkedWaits>(asio::query(waiter->executor, asio::execution::context));
    if (parked.add(waiter)) waiter->parked = &parked;
  }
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
