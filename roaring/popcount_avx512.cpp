// Population counts at level avx512: eight words a step with the vector
// count.
#include "roaring/popcount.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "pkg/cpu/cpu.h"

namespace korvand::roaring::popcount_detail {

namespace {

// Eight words a step, the combine of s and m applied lane by lane; the tail
// goes word by word.
template <op O>
inline uint64_t combineWord(uint64_t a, uint64_t b) {
  if constexpr (O == op::mask) return a & ~b;
  if constexpr (O == op::andOp) return a & b;
  if constexpr (O == op::orOp) return a | b;
  if constexpr (O == op::xorOp) return a ^ b;
  return a;
}

// The operation is a template parameter, so its choice is settled at compile time and the loop
// carries no branch for it.
template <op O>
KORVAND_TARGET_AVX512 uint64_t vectorSum(std::span<const uint64_t> s, std::span<const uint64_t> m) {
  size_t n = s.size(), i = 0;
  __m512i total = _mm512_setzero_si512();
  // With n = 19 the loop takes words 0 to 15 in two steps and leaves i at 16 for the tail; with n
  // below 8 it does not run at all.
  for (; i + 8 <= n; i += 8) {
    // Unaligned load, since a span of uint64_t promises no 64-byte alignment.
    __m512i a = _mm512_loadu_si512(s.data() + i);
    // For count m is empty, so it must not be loaded.
    if constexpr (O != op::count) {
      __m512i b = _mm512_loadu_si512(m.data() + i);
      // The XOR with all ones is the complement of b, giving the same a & ~b as the tail.
      if constexpr (O == op::mask) a = _mm512_and_si512(a, _mm512_xor_si512(b, _mm512_set1_epi64(-1)));
      if constexpr (O == op::andOp) a = _mm512_and_si512(a, b);
      if constexpr (O == op::orOp) a = _mm512_or_si512(a, b);
      if constexpr (O == op::xorOp) a = _mm512_xor_si512(a, b);
    }
    // Eight running totals, one per 64-bit lane, each growing by at most 64 a step.
    total = _mm512_add_epi64(total, _mm512_popcnt_epi64(a));
  }
  // The aligned store below requires this 64-byte alignment.
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, total);
  uint64_t sum = 0;
  for (uint64_t lane : lanes) sum += lane;
  // The conditional keeps count from indexing the empty m; combineWord then returns the word of s
  // unchanged.
  for (; i < n; ++i) sum += static_cast<uint64_t>(__builtin_popcountll(combineWord<O>(s[i], O == op::count ? 0 : m[i])));
  return sum;
}

}  // namespace

uint64_t vector(op o, std::span<const uint64_t> s, std::span<const uint64_t> m) {
  switch (o) {
    case op::count:
      return vectorSum<op::count>(s, m);
    case op::mask:
      return vectorSum<op::mask>(s, m);
    case op::andOp:
      return vectorSum<op::andOp>(s, m);
    case op::orOp:
      return vectorSum<op::orOp>(s, m);
    case op::xorOp:
      return vectorSum<op::xorOp>(s, m);
  }
  return 0;
}

}  // namespace korvand::roaring::popcount_detail

#endif
