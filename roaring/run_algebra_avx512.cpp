// The runs algebra at level avx512: one run of a list meets sixteen runs of
// the other in a step.
#include "roaring/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>

#include "pkg/cpu/cpu.h"

namespace korvand::roaring {

namespace {
// (g++ 12 takes the undefined sources inside the header's intrinsics for
// uninitialized values.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Sixteen runs of a list, from a given one on, as vectors of their starts
// and lasts. Lanes past the list's end hold a run that meets nothing (its
// start above every last, its last below every start).
struct runBlock {
  __m512i starts, lasts;
  int last;  // the last value of the block's last run
};

KORVAND_TARGET_AVX512 inline void loadRunBlock(const interval16* runs, size_t n, size_t first, runBlock& block) {
  size_t count = std::min<size_t>(16, n - first);
  auto present = static_cast<__mmask16>((1u << count) - 1);
  __m512i packed = _mm512_maskz_loadu_epi32(present, runs + first);
  __m512i starts = _mm512_and_si512(packed, _mm512_set1_epi32(0xffff));
  __m512i lasts = _mm512_add_epi32(starts, _mm512_srli_epi32(packed, 16));
  block.starts = _mm512_mask_mov_epi32(_mm512_set1_epi32(maxCapacity), present, starts);
  block.lasts = _mm512_mask_mov_epi32(_mm512_set1_epi32(-1), present, lasts);
  block.last = runs[first + count - 1].last();
}

// Runs laid out as interval16 holds them, start in the low half and length
// in the high half, lane by lane.
KORVAND_TARGET_AVX512 inline __m512i packRuns(__m512i starts, __m512i lasts) {
  return _mm512_or_si512(starts, _mm512_slli_epi32(_mm512_sub_epi32(lasts, starts), 16));
}

// The intersection walk with b taken sixteen runs at a time: each run of a
// meets a whole block of b in one step, so the only branches left are the
// moves from one block to the next. A branch per pair of runs, as the
// scalar walk takes, is one the predictor cannot learn once the runs are
// many.
// overlap(lo, hi) receives, lane by lane, the overlaps of one run of a with
// one block of b, in ascending order; a lane is empty when lo > hi.
template <class Overlap>
KORVAND_TARGET_AVX512 void intersectWide(const runContainer16& a, const runContainer16& b, Overlap overlap) {
  const interval16* ra = a.iv.data();
  const interval16* rb = b.iv.data();
  const size_t na = a.iv.size(), nb = b.iv.size();
  if (na == 0 || nb == 0) return;
  size_t j = 0;
  runBlock block;
  loadRunBlock(rb, nb, 0, block);
  for (size_t i = 0; i < na; ++i) {
    int xs = ra[i].start, xl = ra[i].last();
    // Blocks that end before this run end before every later one too.
    while (block.last < xs) {
      j += 16;
      if (j >= nb) return;
      loadRunBlock(rb, nb, j, block);
    }
    __m512i vs = _mm512_set1_epi32(xs), vl = _mm512_set1_epi32(xl);
    overlap(_mm512_max_epi32(vs, block.starts), _mm512_min_epi32(vl, block.lasts));
    // A run that reaches past the block meets the blocks after it too;
    // the blocks it passed end before the next run starts.
    while (xl > block.last) {
      j += 16;
      if (j >= nb) return;
      loadRunBlock(rb, nb, j, block);
      overlap(_mm512_max_epi32(vs, block.starts), _mm512_min_epi32(vl, block.lasts));
    }
  }
}

// The number of values in each lane's overlap: zero or less when it is empty.
KORVAND_TARGET_AVX512 inline __m512i overlapWidths(__m512i lo, __m512i hi) {
  return _mm512_add_epi32(_mm512_sub_epi32(hi, lo), _mm512_set1_epi32(1));
}

// Keeps the non-empty overlaps of a wide walk, packed as runs, and their
// count, in a list with room for `last` plus sixteen more, as each step
// stores a whole vector. Runs in order never give more overlaps than the
// two lists' lengths together; runs out of order (a stream form that was
// not checked) can, and then what is kept stops at `last` rather than
// passing the list's end.
struct WideOverlapSink {
  interval16* next;
  interval16* last;
  __m512i widths;
  KORVAND_TARGET_AVX512 void operator()(__m512i lo, __m512i hi) {
    __m512i width = overlapWidths(lo, hi);
    __mmask16 kept = _mm512_cmpgt_epi32_mask(width, _mm512_setzero_si512());
    _mm512_storeu_si512(next, _mm512_maskz_compress_epi32(kept, packRuns(lo, hi)));
    next = std::min(next + _mm_popcnt_u32(kept), last);
    widths = _mm512_add_epi32(widths, _mm512_maskz_mov_epi32(kept, width));
  }
  KORVAND_TARGET_AVX512 int64_t count() const { return _mm512_reduce_add_epi32(widths); }
};

struct WideWidthSum {
  __m512i widths;
  KORVAND_TARGET_AVX512 void operator()(__m512i lo, __m512i hi) {
    widths = _mm512_add_epi32(widths, _mm512_max_epi32(overlapWidths(lo, hi), _mm512_setzero_si512()));
  }
};
}  // namespace

KORVAND_TARGET_AVX512 int64_t intersectCardinalityWide(const runContainer16& a, const runContainer16& b) {
  WideWidthSum sum{_mm512_setzero_si512()};
  intersectWide<WideWidthSum&>(a, b, sum);
  return _mm512_reduce_add_epi32(sum.widths);
}

KORVAND_TARGET_AVX512 interval16* intersectRunsWide(const runContainer16& a, const runContainer16& b, interval16* out,
                                                    int64_t& count) {
  WideOverlapSink sink{out, out + a.iv.size() + b.iv.size(), _mm512_setzero_si512()};
  intersectWide<WideOverlapSink&>(a, b, sink);
  count = sink.count();
  return sink.next;
}

#pragma GCC diagnostic pop

}  // namespace korvand::roaring
#endif
