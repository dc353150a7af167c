// The pseudo-random source behind trace identifiers: one generator per
// process, seeded from the clock at first use. Not for secrets.
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace korvand::tracing {

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  uint64_t next();

 private:
  std::mutex mu_;  // guards engine_
  std::mt19937_64 engine_;
};

// The process's source, seeded with the Unix time in nanoseconds.
Random& random();

}  // namespace korvand::tracing
