// Catches SIGINT and SIGTERM for the orderly shutdown. While a catcher
// lives, either signal is queued instead of ending the process; the queue
// holds one signal and drops any that arrive while one is pending. One
// catcher at a time; `wait` is called from one thread.
#pragma once

#include <chrono>
#include <optional>

#include "pkg/sync/signal.h"

namespace korvand::cmd::korvand_meta {

class SignalCatcher {
 public:
  SignalCatcher();
  ~SignalCatcher();  // restores the previous handling
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  enum class Wake { Signal, Closed, Timeout };
  // Waits for a signal, for `closed` (when given) or for `timeout` (when
  // given), whichever comes first.
  Wake wait(const sync::SignalPtr& closed = nullptr,
            std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
};

}  // namespace korvand::cmd::korvand_meta
