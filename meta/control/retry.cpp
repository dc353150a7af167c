// Retries of the control client: an attempt is repeated with waits of 20 ms,
// 400 ms, 8 s and so on, capped, until it succeeds, fails fatally, or the
// call's overall deadline passes.
#include <random>
#include <thread>

#include "meta/control/client.h"

namespace korvand::meta::control {

namespace {

using Clock = std::chrono::steady_clock;

// The smaller of `cap` and 20^n milliseconds, without overflow.
Duration backoff(int n, Duration cap) {
  Duration wait = std::chrono::milliseconds(1);
  for (int i = 0; i < n; ++i) {
    if (wait >= cap) return cap;
    wait *= 20;
  }
  return std::min(wait, cap);
}

// Which of two timers that both fired is taken: either, as with a select
// over two ready channels.
bool coinFlip() {
  thread_local std::minstd_rand random{std::random_device{}()};
  return (random() & 1) != 0;
}

}  // namespace

Error Client::retryWithBackoff(const std::function<Error()>& attempt) const {
  const auto start = Clock::now();
  const auto deadline = start + timeout_;
  auto nextAttempt = start;
  Error last;
  for (int n = 0;;) {
    auto now = Clock::now();
    bool overallFired = now >= deadline;
    bool retryFired = now >= nextAttempt;
    if (!overallFired && !retryFired) {
      std::this_thread::sleep_until(std::min(deadline, nextAttempt));
      continue;
    }
    if (overallFired && (!retryFired || coinFlip())) return TimeoutError{last};
    Error err = attempt();
    if (!err) return {};
    if (FatalError::is(err)) return err;
    // An answer over the bound costs as much again on every attempt.
    if (err.is(httpx::ErrResponseTooLarge)) return FatalError{err};
    last = err;
    ++n;
    Duration wait = backoff(n, backoffCap_);
    nextAttempt = Clock::now() + wait;
    errorLogger_.info("Meta client error", {logger::Err(err), logger::Duration("retrying_after", wait.count())});
  }
}

}  // namespace korvand::meta::control
