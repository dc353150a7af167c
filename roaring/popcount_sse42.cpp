// Population counts at level sse42: the POPCNT instruction word by word.
#include "roaring/popcount.h"

#if defined(__x86_64__)
#include <bit>

#include "pkg/cpu/cpu.h"

namespace korvand::roaring::popcount_detail {

namespace {

// Walks the indexes of s and reads m beside it, so m needs at least as many words; an empty s
// gives 0 without touching m.
template <class Combine>
inline uint64_t sumOfCounts(std::span<const uint64_t> s, std::span<const uint64_t> m, Combine combine) {
  uint64_t total = 0;
  for (size_t i = 0; i < s.size(); ++i) total += static_cast<uint64_t>(std::popcount(combine(s[i], m[i])));
  return total;
}

template <class Count>
inline uint64_t dispatch(op o, std::span<const uint64_t> s, std::span<const uint64_t> m, Count count) {
  switch (o) {
    // Reads s alone, because callers pass an empty m for this operation.
    case op::count: {
      uint64_t total = 0;
      for (uint64_t w : s) total += static_cast<uint64_t>(count(w));
      return total;
    }
    // Clears from s the bits set in m: 0b1011 with 0b0010 leaves 0b1001, which adds 2 to the
    // total.
    case op::mask:
      return sumOfCounts(s, m, [](uint64_t a, uint64_t b) { return a & ~b; });
    case op::andOp:
      return sumOfCounts(s, m, [](uint64_t a, uint64_t b) { return a & b; });
    case op::orOp:
      return sumOfCounts(s, m, [](uint64_t a, uint64_t b) { return a | b; });
    case op::xorOp:
      return sumOfCounts(s, m, [](uint64_t a, uint64_t b) { return a ^ b; });
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return 0;
}

}  // namespace

// Does not check the processor level itself; the caller has to do so first, as run does.
KORVAND_TARGET_SSE42 uint64_t hardware(op o, std::span<const uint64_t> s, std::span<const uint64_t> m) {
  return dispatch(o, s, m, [](uint64_t w) { return __builtin_popcountll(w); });
}

}  // namespace korvand::roaring::popcount_detail

#endif
