#include "pkg/httpx/header_deadline.h"

#include <sys/socket.h>

#include <algorithm>

namespace korvand::httpx::detail {

namespace {

// A time as the clock's count, never 0: 0 stands for "none".
int64_t ticks(HeaderDeadline::Clock::time_point t) { return std::max<int64_t>(t.time_since_epoch().count(), 1); }

}  // namespace

struct HeaderDeadline::State {
  State(const boost::asio::any_io_executor& executor, int socket) : timer(executor), fd(socket) {}
  // Guards the timer, `open` and `generation`. Taken only to arm the timer,
  // when it fires and at the end: a header wait that finds the timer armed
  // soon enough only stores its time.
  std::mutex mu;
  boost::asio::steady_timer timer;
  int fd;
  bool open = true;         // until the connection ends; then the descriptor is no longer its own
  uint64_t generation = 0;  // of the timer's last wait: a handler overtaken by a later one does nothing
  // When the awaited header is due; 0 while none is awaited.
  std::atomic<int64_t> due{0};
  // When the timer fires; 0 while it is not armed. Cleared by the timer's
  // handler before it reads `due`, and read by `start` after it wrote
  // `due` (both sequentially consistent): a wait that starts as the timer
  // fires is seen by the handler, or sees the timer unarmed and arms it.
  std::atomic<int64_t> armedFor{0};
};

HeaderDeadline::HeaderDeadline(const boost::asio::any_io_executor& executor, int fd)
    : state_(std::make_shared<State>(executor, fd)) {}

HeaderDeadline::~HeaderDeadline() {
  std::lock_guard lock(state_->mu);
  state_->open = false;
  state_->timer.cancel();
}

void HeaderDeadline::start(Clock::time_point due) {
  int64_t at = ticks(due);
  state_->due.store(at);
  int64_t armed = state_->armedFor.load();
  if (armed != 0 && armed <= at) return;
  arm(due);
}

void HeaderDeadline::stop() { state_->due.store(0); }

void HeaderDeadline::arm(Clock::time_point due) {
  std::lock_guard lock(state_->mu);
  int64_t armed = state_->armedFor.load();
  if (state_->open && (armed == 0 || armed > ticks(due))) wait(state_, due);
}

void HeaderDeadline::wait(const std::shared_ptr<State>& state, Clock::time_point at) {
  State& s = *state;
  s.armedFor.store(ticks(at));
  uint64_t generation = ++s.generation;
  // Re-arming cancels the wait before: its handler sees the abort.
  s.timer.expires_at(at);
  s.timer.async_wait([weak = std::weak_ptr<State>(state), generation](const boost::system::error_code& ec) {
    if (ec) return;
    if (std::shared_ptr<State> alive = weak.lock()) fired(alive, generation);
  });
}

void HeaderDeadline::fired(const std::shared_ptr<State>& state, uint64_t generation) {
  State& s = *state;
  std::lock_guard lock(s.mu);
  if (!s.open || s.generation != generation) return;
  s.armedFor.store(0);
  int64_t due = s.due.load();
  // No header awaited: the next wait arms the timer again.
  if (due == 0) return;
  Clock::time_point at{Clock::duration(due)};
  if (at <= Clock::now()) {
    // Under the lock: the connection has not closed its socket yet.
    ::shutdown(s.fd, SHUT_RDWR);
    return;
  }
  wait(state, at);
}

}  // namespace korvand::httpx::detail
