// What the series benchmarks share: failing loudly and timing; medians are
// the shared benchmark helpers' own.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "bench/support/peers.h"
#include "pkg/errors/errors.h"

namespace korvand::bench {

[[noreturn]] inline void die(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.str().c_str());
  std::exit(1);
}

inline double secondsOf(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace korvand::bench
