// ErrorQueue: errors handed one at a time from the parts that report them to
// one reader, with no buffer: a send returns once the reader took the error.
// Each side waits until its own `closing` signal closes, which ends the wait
// at once; an error not taken by then is dropped. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "pkg/errors/errors.h"
#include "pkg/sync/signal.h"

namespace korvand::sync {

class ErrorQueue {
 public:
  // Blocks until the reader takes the error; false when `closing` closed first.
  bool send(Error err, Signal& closing);
  // The next error, or none once `closing` has closed.
  std::optional<Error> receive(Signal& closing);

 private:
  std::mutex mu_;  // guards pending_, sent_, taken_
  std::condition_variable cv_;  // notified on every change of pending_ and taken_, and by the closings
  std::optional<Error> pending_;
  uint64_t sent_ = 0, taken_ = 0;
};

}  // namespace korvand::sync
