// The bitmaps' kernels at level avx2: 256-bit integer vectors over words,
// 16-bit values and runs.
#include "roaring/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "pkg/cpu/cpu.h"

namespace korvand::roaring {

namespace {

// Four words a step. Each output word is made from the input words of its
// own position only, so out may be x.
template <wordOp O>
KORVAND_TARGET_AVX2 void combineWide(uint64_t* out, const uint64_t* x, const uint64_t* y) {
  for (int k = 0; k < bitmapWords; k += 4) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + k));
    __m256i r;
    if constexpr (O == wordOp::andOp) r = _mm256_and_si256(a, b);
    if constexpr (O == wordOp::orOp) r = _mm256_or_si256(a, b);
    if constexpr (O == wordOp::xorOp) r = _mm256_xor_si256(a, b);
    if constexpr (O == wordOp::andNotOp) r = _mm256_andnot_si256(b, a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), r);
  }
}

}  // namespace

void combineWordsWide(uint64_t* out, const uint64_t* x, const uint64_t* y, wordOp op) {
  switch (op) {
    case wordOp::andOp:
      return combineWide<wordOp::andOp>(out, x, y);
    case wordOp::orOp:
      return combineWide<wordOp::orOp>(out, x, y);
    case wordOp::xorOp:
      return combineWide<wordOp::xorOp>(out, x, y);
    case wordOp::andNotOp:
      return combineWide<wordOp::andNotOp>(out, x, y);
  }
}

// From i on, 16 values a step while they fit: adds to runs the values that
// do not follow the one before them by exactly one, and sets bits of the
// result where a value is not above the one before it. i moves past the
// values looked at.
KORVAND_TARGET_AVX2 unsigned countRunStartsWide(const uint16_t* v, size_t n, size_t& i, int& runs) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi16(1);
  __m256i notAbove = zero;
  int starts = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
    __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i - 1));
    __m256i follows = _mm256_cmpeq_epi16(cur, _mm256_add_epi16(prev, one));
    // Two mask bits per 16-bit lane.
    starts += 16 - _mm_popcnt_u32(static_cast<unsigned>(_mm256_movemask_epi8(follows))) / 2;
    notAbove = _mm256_or_si256(notAbove, _mm256_cmpeq_epi16(_mm256_subs_epu16(cur, prev), zero));
  }
  runs += starts;
  return static_cast<unsigned>(_mm256_movemask_epi8(notAbove));
}

// Steps of 32 values from i on while they fit; sets bits where a value is
// not above the one before it. i moves past the values looked at.
KORVAND_TARGET_AVX2 unsigned ascendingFaultsWide(const uint16_t* v, size_t n, size_t& i) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i zeroSteps = zero;
  for (; i + 32 <= n; i += 32) {
    __m256i cur0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
    __m256i prev0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i - 1));
    __m256i cur1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 16));
    __m256i prev1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 15));
    __m256i steps0 = _mm256_cmpeq_epi16(_mm256_subs_epu16(cur0, prev0), zero);
    __m256i steps1 = _mm256_cmpeq_epi16(_mm256_subs_epu16(cur1, prev1), zero);
    zeroSteps = _mm256_or_si256(zeroSteps, _mm256_or_si256(steps0, steps1));
  }
  return static_cast<unsigned>(_mm256_movemask_epi8(zeroSteps));
}

// The lengths of the runs of one chunk add up to less than 65,536, so
// 32-bit lanes hold any part of the sum.
KORVAND_TARGET_AVX2 int64_t sumOfRunLengthsWide(const interval16* runs, size_t n) {
  __m256i sums = _mm256_setzero_si256();
  size_t r = 0;
  for (; r + 8 <= n; r += 8) {
    // Each 32-bit lane holds one run: its start below, its length above.
    __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(runs + r));
    sums = _mm256_add_epi32(sums, _mm256_srli_epi32(lanes, 16));
  }
  alignas(32) uint32_t parts[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(parts), sums);
  int64_t sum = 0;
  for (uint32_t part : parts) sum += part;
  for (; r < n; ++r) sum += runs[r].length;
  return sum + static_cast<int64_t>(n);
}

// Runs k and k + 1 in two rows of 32-bit lanes, eight pairs a step.
KORVAND_TARGET_AVX2 bool touchingRunsWide(const interval16* runs, size_t n) {
  const __m256i lowHalf = _mm256_set1_epi32(0xffff), one = _mm256_set1_epi32(1);
  __m256i touching = _mm256_setzero_si256();
  size_t k = 0;
  for (; k + 9 <= n; k += 8) {
    __m256i these = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(runs + k));
    __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(runs + k + 1));
    __m256i afterLast =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_and_si256(these, lowHalf), _mm256_srli_epi32(these, 16)), one);
    touching = _mm256_or_si256(touching, _mm256_cmpeq_epi32(afterLast, _mm256_and_si256(next, lowHalf)));
  }
  bool found = !_mm256_testz_si256(touching, touching);
  for (; k + 1 < n; ++k) found |= runs[k].last() + 1 == runs[k + 1].start;
  return found;
}

}  // namespace korvand::roaring

#endif
