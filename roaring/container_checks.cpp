// Checks of container contents read from outside, shared by every reader of
// a stored form.
#include "roaring/container_checks.h"

#include "pkg/cpu/cpu.h"
#include "roaring/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "roaring/popcount.h"

namespace korvand::roaring {

namespace {

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

Error checkArrayValues(std::span<const uint16_t> values) {
  // One branch-free pass, many values a step where the processor has the
  // vector unit; the position of a fault is looked for only when there is one.
  const uint16_t* v = values.data();
  size_t n = values.size(), i = 1;
  unsigned faults = 0;
#if defined(__x86_64__)
  if (n >= 33 && cpu::atLeast(cpu::Level::avx2)) faults = ascendingFaultsWide(v, n, i);
#endif
#if defined(__SSE2__)
  __m128i zeroSteps = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i - 1));
    // cur - prev saturates to 0 exactly where cur <= prev.
    zeroSteps = _mm_or_si128(zeroSteps, _mm_cmpeq_epi16(_mm_subs_epu16(cur, prev), zero));
  }
  faults |= static_cast<unsigned>(_mm_movemask_epi8(zeroSteps));
#endif
  for (; i < n; ++i) faults |= v[i] <= v[i - 1];
  if (faults == 0) return {};
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] <= values[i - 1]) {
      return errorf("malformed bitmap, array container values are not strictly ascending at {}", i);
    }
  }
  return {};
}

Error countBitmap(bitmapContainer& bc, int64_t card) {
  bc.computeCardinality();
  if (bc.cardinality != card) {
    return errorf("malformed bitmap, bitmap container holds {} values but its header says {}", bc.cardinality, card);
  }
  return {};
}

namespace {

// checkRuns over r runs that runAt(i) gives, with the count given apart
// from whether there is one. The first pass has no branch a run; only a
// list with a fault is walked again for the place of its first fault.
template <class RunAt>
Error checkRunsOf(size_t r, RunAt runAt, bool counted, int64_t card) {
  if (r == 0) return Error::message("malformed bitmap, run container has no runs");
  int previousLast = -1;
  bool faults = false;
  int64_t total = 0;
  for (size_t i = 0; i < r; ++i) {
    interval16 run = runAt(i);
    int last = run.last();
    faults |= (last > 0xffff) | (run.start <= previousLast);
    previousLast = last;
    total += run.runlen();
  }
  if (faults) [[unlikely]] {
    for (size_t i = 0; i < r; ++i) {
      interval16 run = runAt(i);
      if (run.last() > 0xffff) {
        return errorf("malformed bitmap, run {} passes 65535: start {} length {}", i, run.start, run.length);
      }
      if (i > 0 && run.start <= runAt(i - 1).last()) {
        return errorf(
            "error: stored runContainer had runs that were not in sorted order!! (b.iv[i-1={}].last = {} >= "
            "encRun[i={}] = {})",
            i - 1, runAt(i - 1).last(), i, run.start);
      }
    }
  }
  if (counted && total != card) {
    return errorf("malformed bitmap, run container holds {} values but its header says {}", total, card);
  }
  return {};
}

}  // namespace

// Checked where they are stored: a check of the copy would load values that
// the copy's wide stores have only just written.
Error checkStoredRuns(const uint8_t* p, size_t r, int64_t card) {
  return checkRunsOf(r, [p](size_t i) { return interval16{load16(p + 4 * i), load16(p + 4 * i + 2)}; }, true, card);
}

Error checkRuns(std::span<const interval16> runs, std::optional<int64_t> card) {
  return checkRunsOf(runs.size(), [runs](size_t i) { return runs[i]; }, card.has_value(), card.value_or(0));
}

}  // namespace korvand::roaring
