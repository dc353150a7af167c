// Population counts: the portable count, and the choice among the
// processor levels' counts (popcount_sse42.cpp, popcount_avx512.cpp).
#include "roaring/popcount.h"

#include <bit>

#include "pkg/cpu/cpu.h"

namespace korvand::roaring {
namespace popcount_detail {
namespace {

// The classic bit-parallel count: what the compiler would emit without
// POPCNT, written out so that the portable path is the same on every build.
inline int portableCount(uint64_t x) {
  // Each 2-bit field becomes the count of its own two bits: 0b11 gives 3 - 1 = 2, 0b10 gives 2 - 1
  // = 1. No field goes below zero, so nothing borrows from its neighbour.
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  // Both halves are masked before the addition, because a sum can reach 4 and would not fit in a
  // 2-bit field.
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  // Here one mask after the addition is enough: two 4-bit counts add up to at most 8, which still
  // fits in four bits.
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  // The multiplication gathers the sum of all eight byte counts in the top byte, which the shift
  // brings down. The largest sum is 64, so the byte cannot overflow.
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// The length comes from s alone and m is read at the same indexes, so a shorter m would be read
// past its end.
template <class Combine>
inline uint64_t portableSum(std::span<const uint64_t> s, std::span<const uint64_t> m, Combine combine) {
  uint64_t total = 0;
  for (size_t i = 0; i < s.size(); ++i) total += static_cast<uint64_t>(portableCount(combine(s[i], m[i])));
  return total;
}

}  // namespace

uint64_t portable(op o, std::span<const uint64_t> s, std::span<const uint64_t> m) {
  switch (o) {
    // Has its own loop because m is empty for this operation and portableSum would index it.
    case op::count: {
      uint64_t total = 0;
      for (uint64_t w : s) total += static_cast<uint64_t>(portableCount(w));
      return total;
    }
    case op::mask:
      return portableSum(s, m, [](uint64_t a, uint64_t b) { return a & ~b; });
    case op::andOp:
      return portableSum(s, m, [](uint64_t a, uint64_t b) { return a & b; });
    case op::orOp:
      return portableSum(s, m, [](uint64_t a, uint64_t b) { return a | b; });
    case op::xorOp:
      return portableSum(s, m, [](uint64_t a, uint64_t b) { return a ^ b; });
  }
  return 0;
}

#if !defined(__x86_64__)
// On other processors both names still exist and forward to the portable count, so run needs no
// platform check of its own.
uint64_t hardware(op o, std::span<const uint64_t> s, std::span<const uint64_t> m) { return portable(o, s, m); }
uint64_t vector(op o, std::span<const uint64_t> s, std::span<const uint64_t> m) { return portable(o, s, m); }
#endif

}  // namespace popcount_detail

namespace {
using popcount_detail::op;

// Tests the highest level first: a processor at avx512 also passes the sse42 test, so the reverse
// order would never reach the vector count.
inline uint64_t run(op o, std::span<const uint64_t> s, std::span<const uint64_t> m) {
  if (cpu::atLeast(cpu::Level::avx512)) return popcount_detail::vector(o, s, m);
  if (cpu::atLeast(cpu::Level::sse42)) return popcount_detail::hardware(o, s, m);
  return popcount_detail::portable(o, s, m);
}
}  // namespace

uint64_t popcntSlice(std::span<const uint64_t> s) { return run(op::count, s, {}); }
// The one operation where the order of the operands matters: s = 0b1110 with m = 0b0110 leaves
// 0b1000 and counts 1, while swapped they would count 0.
uint64_t popcntMaskSlice(std::span<const uint64_t> s, std::span<const uint64_t> m) { return run(op::mask, s, m); }
uint64_t popcntAndSlice(std::span<const uint64_t> s, std::span<const uint64_t> m) { return run(op::andOp, s, m); }
uint64_t popcntOrSlice(std::span<const uint64_t> s, std::span<const uint64_t> m) { return run(op::orOp, s, m); }
uint64_t popcntXorSlice(std::span<const uint64_t> s, std::span<const uint64_t> m) { return run(op::xorOp, s, m); }

}  // namespace korvand::roaring
