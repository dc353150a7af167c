/*
 * Draws numbers from a generator under a lock.
 */
#include "pkg/tracing/random.h"

#include <chrono>

namespace korvand::tracing {

uint64_t Random::next() {
  std::lock_guard lock(mu_);
  return engine_();
}

Random& random() {
  // A function-local static is constructed once, even when several threads arrive together.
  static Random source(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  return source;
}

}  // namespace korvand::tracing
