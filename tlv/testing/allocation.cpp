/*
 * Replaces the global allocation functions so that each plain operator new raises a shared maximum
 * before taking memory from malloc.
 */
#include "tlv/testing/allocation.h"

#include <cstdlib>
#include <new>

namespace korvand::tlv::testing {

std::atomic<std::size_t> largestAllocation{0};

}  // namespace korvand::tlv::testing

void* operator new(std::size_t size) {
  auto& largest = korvand::tlv::testing::largestAllocation;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop also ends when another thread has recorded more:
  // with 100 stored and a size of 300, a rival's 500 ends it.
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would look like a failure, while operator new must return a
  // real pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
