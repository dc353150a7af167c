// Counts heap allocations of a benchmark binary by replacing the global
// operator new. Include it in exactly one source file of the binary, then
// report `allocationsPerIteration` as a counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

namespace korvand::bench {
inline std::atomic<uint64_t> allocationCount{0};

// Call before the timed loop; the result's `finish` gives the counter.
struct AllocationWindow {
  uint64_t start = allocationCount.load();
  benchmark::Counter finish(const benchmark::State& state) const {
    return benchmark::Counter(static_cast<double>(allocationCount.load() - start) /
                              static_cast<double>(state.iterations()));
  }
};
}  // namespace korvand::bench

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  korvand::bench::allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
