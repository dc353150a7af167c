// What the series benchmarks share: failing loudly and timing; medians are
// the shared benchmark helpers' own.
#pragma once

#include <sys/resource.h>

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

// Processor time of the whole process (all threads, user and system) spent
// while fn runs. Less sensitive than the wall time to other load on the
// machine, and it shows what parallel work costs in all.
inline double processorSecondsOf(const std::function<void()>& fn) {
  auto now = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  };
  const double start = now();
  fn();
  return now() - start;
}

}  // namespace korvand::bench
