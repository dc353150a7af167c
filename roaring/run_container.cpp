#include "roaring/run_container.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstddef>

#include "pkg/cpu/cpu.h"
#include "roaring/kinds.h"
#include "roaring/popcount.h"

namespace korvand::roaring {

namespace {
using runPtr = boost::intrusive_ptr<runContainer16>;

// A record literal of a run, for the guard messages.
std::string literal(const interval16& r) {
  return fmt::format("interval16{{start:{:#x}, length:{:#x}}}", r.start, r.length);
}

// The parts of run outside del, ascending; del meets run.
std::vector<interval16> subtractInterval(const interval16& run, const interval16& del) {
  std::optional<interval16> isect = intersectInterval16s(run, del);
  if (!isect || del.isSuperSetOf(run)) return {};
  if (isect->start > run.start && isect->last() < run.last()) {
    return {runOf(run.start, isect->start - 1), runOf(isect->last() + 1, run.last())};
  }
  if (isect->start == run.start) return {runOf(isect->last() + 1, run.last())};
  return {runOf(run.start, isect->start - 1)};
}
}  // namespace

std::string interval16::String() const { return fmt::format("[{}, {}]", start, length); }

interval16 newInterval16Range(int start, int last) {
  if (last < start) fatalf("last ({}) cannot be smaller than start ({})", last, start);
  return runOf(start, last);
}

bool canMerge16(const interval16& a, const interval16& b) {
  return a.last() + 1 >= b.start && b.last() + 1 >= a.start;
}

interval16 mergeInterval16s(const interval16& a, const interval16& b) {
  if (!canMerge16(a, b)) fatalf("cannot merge {} and {}", literal(a), literal(b));
  int start = std::min(a.start, b.start);
  return runOf(start, std::max(a.last(), b.last()));
}

bool haveOverlap16(const interval16& a, const interval16& b) { return b.start <= a.last() && a.start <= b.last(); }

std::optional<interval16> intersectInterval16s(const interval16& a, const interval16& b) {
  if (!haveOverlap16(a, b)) return std::nullopt;
  return runOf(std::max(a.start, b.start), std::min(a.last(), b.last()));
}

// Construction.

runPtr newRunContainer16() { return new runContainer16; }

runPtr newRunContainer16Range(uint16_t start, uint16_t last) {
  return new runContainer16({newInterval16Range(start, last)});
}

runPtr newRunContainer16TakeOwnership(std::vector<interval16> runs) { return new runContainer16(std::move(runs)); }

runPtr newRunContainer16CopyIv(std::span<const interval16> runs) {
  runPtr copy = newRunContainer16Unfilled(runs.size(), 0);
  std::copy(runs.begin(), runs.end(), copy->iv.ownedData());
  return copy;
}

runPtr newRunContainer16FromArray(const arrayContainer& a) {
  runPtr rc = newRunContainer16();
  const auto& vals = a.content;
  if (vals.empty()) return rc;
  int runstart = vals[0], runlen = 0;
  int64_t actuallyAdded = 1;
  for (size_t i = 1; i < vals.size(); ++i) {
    int prev = vals[i - 1], cur = vals[i];
    if (cur == prev + 1) {
      ++runlen;
      ++actuallyAdded;
    } else if (cur < prev) {
      fatalf(
          "newRunContainer16FromVals sees unsorted vals; vals[{}]=cur={} < prev={}. Sort your vals before calling "
          "us with alreadySorted == true.",
          i, cur, prev);
    } else if (cur != prev) {
      ++actuallyAdded;
      rc->iv.push_back(runOf(runstart, runstart + runlen));
      runstart = cur;
      runlen = 0;
    }
  }
  rc->iv.push_back(runOf(runstart, runstart + runlen));
  rc->card.store(actuallyAdded, std::memory_order_relaxed);
  return rc;
}

std::vector<interval16> runsOfWords(const uint64_t* words, size_t runs) {
  static_assert(sizeof(interval16) == 4 && offsetof(interval16, length) == 2);
  if (runs == 0) return {};
#if defined(__x86_64__)
  // Many runs are listed faster on the vector unit, whose passes cost the
  // same for every word: the first and last value of every run go to two
  // lists kept for the thread, which are then paired, also in storage kept
  // for the thread. The runs are copied out whole, as storage made from a
  // range is not first filled with zeros. Few runs are found faster by
  // stepping over whole words inside and between them.
  constexpr size_t wideFromRuns = 1024;
  if (runs >= wideFromRuns && haveWideLanes16()) {
    thread_local std::vector<uint16_t> bounds(maxCapacity);  // two lists of at most 32768 runs
    thread_local std::vector<interval16> paired(maxCapacity / 2);
    listRunBoundsWide(words, bounds.data(), bounds.data() + runs);
    pairRunBoundsWide(bounds.data(), bounds.data() + runs, runs, paired.data());
    return std::vector<interval16>(paired.begin(), paired.begin() + static_cast<ptrdiff_t>(runs));
  }
#endif
  // Counted first, so the runs are written straight into storage of their
  // exact size.
  std::vector<interval16> out(runs);
  interval16* next = out.data();
  interval16* const end = next + runs;
  int w = 0;
  uint64_t word = words[0];
  while (next != end) {
    while (word == 0 && w < bitmapWords - 1) word = words[++w];
    if (word == 0) break;
    int runStart = 64 * w + std::countr_zero(word);
    uint64_t ones = word | (word - 1);
    while (ones == ~uint64_t{0} && w < bitmapWords - 1) ones = words[++w];
    if (ones == ~uint64_t{0}) {
      *next++ = runOf(runStart, maxCapacity - 1);
      break;
    }
    int runEnd = 64 * w + std::countr_zero(~ones);
    *next++ = runOf(runStart, runEnd - 1);
    word = ones & (ones + 1);
  }
  return out;
}

runPtr newRunContainer16FromBitmapContainer(const bitmapContainer& b) {
  int runs = b.numberOfRuns();
  if (runs == 0) return newRunContainer16();
  return newRunContainer16TakeOwnership(runsOfWords(b.words().data(), static_cast<size_t>(runs)));
}

runPtr newRunContainer16FromContainer(const container& c) {
  switch (c.containerType()) {
    case contype::array:
      return newRunContainer16FromArray(asArray(c));
    case contype::run:
      return newRunContainer16CopyIv(asRun(c).iv);
    case contype::bitmap:
      return newRunContainer16FromBitmapContainer(asBitmap(c));
  }
  unsupportedContainer();
}

// Queries.

namespace {
// The number of values of n runs: n plus their lengths. The lengths of the
// runs of one chunk add up to less than 65,536, so 32-bit lanes hold any
// part of the sum.
#if defined(__x86_64__)
__attribute__((target("avx2"))) int64_t sumOfRunLengthsWide(const interval16* runs, size_t n) {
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

// Whether run k + 1 starts right after run k, for some k: runs k and k + 1
// in two rows of 32-bit lanes, eight pairs a step.
__attribute__((target("avx2"))) bool touchingRunsWide(const interval16* runs, size_t n) {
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
#endif

int64_t sumOfRunLengths(const interval16* runs, size_t n) {
#if defined(__x86_64__)
  if (n >= 16 && haveWideWords()) return sumOfRunLengthsWide(runs, n);
#endif
  int64_t sum = 0;
  for (size_t r = 0; r < n; ++r) sum += runs[r].runlen();
  return sum;
}
}  // namespace

bool hasTouchingRuns(std::span<const interval16> runs) {
#if defined(__x86_64__)
  if (runs.size() >= 9 && haveWideWords()) return touchingRunsWide(runs.data(), runs.size());
#endif
  for (size_t k = 1; k < runs.size(); ++k) {
    if (runs[k - 1].last() + 1 == runs[k].start) return true;
  }
  return false;
}

std::pair<int64_t, bool> runContainer16::search(int64_t key, const searchOptions* window) const {
  int64_t n = static_cast<int64_t>(iv.size());
  if (n == 0) return {-1, false};
  int64_t lo = 0, hi = n;
  if (window != nullptr) {
    lo = window->startIndex;
    if (window->endxIndex > 0) hi = window->endxIndex;
    // Walks ask for keys just past the window's start: gallop from there
    // before halving, so each step of a walk costs about the runs it passes.
    for (int64_t step = 1; lo < hi && step <= hi - lo; step *= 2) {
      int64_t probe = lo + step - 1;
      if (key < iv[probe].start) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  }
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (key < iv[mid].start) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo == n) return {n - 1, key <= iv[n - 1].last()};
  if (lo == 0) return {-1, false};
  const interval16& r = iv[lo - 1];
  return {lo - 1, r.start <= key && key <= r.last()};
}

int64_t runContainer16::indexOfIntervalAtOrAfter(int64_t key, int64_t startIndex) const {
  // The answer of a walk is mostly the window's first run: taken without a
  // search when that run starts after the key, as the search would find.
  int64_t n = static_cast<int64_t>(iv.size());
  if (startIndex > 0 && startIndex < n && key < iv[startIndex].start) {
    const interval16& before = iv[startIndex - 1];
    return before.start <= key && key <= before.last() ? startIndex - 1 : startIndex;
  }
  searchOptions window{startIndex, 0};
  auto [w, present] = search(key, &window);
  return present ? w : w + 1;
}

std::pair<int64_t, bool> runContainer16::findNextIntervalThatIntersectsStartingFrom(int64_t startIndex,
                                                                                     int64_t key) const {
  searchOptions window{startIndex, 0};
  int64_t w = search(key, &window).first;
  if (w >= startIndex) return {w, false};
  if (startIndex == static_cast<int64_t>(iv.size())) return {startIndex, true};
  return {startIndex, false};
}

int64_t runContainer16::cardinality() const {
  if (iv.empty()) {
    card.store(0, std::memory_order_relaxed);
    return 0;
  }
  int64_t cached = card.load(std::memory_order_relaxed);
  if (cached > 0) return cached;
  int64_t sum = sumOfRunLengths(iv.data(), iv.size());
  card.store(sum, std::memory_order_relaxed);
  return sum;
}

int runContainer16::selectInt16(uint16_t j) const {
  int64_t n = cardinality();
  if (j >= n) fatalf("Cannot select {} since Cardinality is {}", j, n);
  int64_t offset = 0;
  for (const interval16& r : iv) {
    if (j < offset + r.runlen()) return static_cast<int>(r.start + (j - offset));
    offset += r.runlen();
  }
  return -1;
}

std::vector<uint16_t> runContainer16::AsSlice() const {
  std::vector<uint16_t> out;
  out.reserve(cardinality());
  for (const interval16& r : iv) {
    for (int v = r.start; v <= r.last(); ++v) out.push_back(static_cast<uint16_t>(v));
  }
  return out;
}

std::string runContainer16::String() const {
  if (iv.empty()) return "runContainer16{}";
  std::string out = "runContainer16{";
  for (size_t k = 0; k < iv.size(); ++k) fmt::format_to(std::back_inserter(out), "{}:[{}, {}], ", k, iv[k].start, iv[k].last());
  out += "}";
  return out;
}

// Single values.

bool runContainer16::Add(uint16_t x) {
  auto [i, present] = search(x);
  if (present) return false;
  int64_t known = card.load(std::memory_order_relaxed);
  if (known > 0) card.store(known + 1, std::memory_order_relaxed);
  int64_t n = static_cast<int64_t>(iv.size());
  int value = x;
  if (i == -1) {
    if (n > 0 && iv[0].start == value + 1) {
      iv[0].start = x;
      iv[0].length++;
    } else {
      iv.insert(iv.begin(), interval16{x, 0});
    }
    return true;
  }
  if (i == n - 1) {
    if (iv[i].last() + 1 == value) {
      iv[i].length++;
    } else {
      iv.push_back(interval16{x, 0});
    }
    return true;
  }
  interval16& left = iv[i];
  interval16& right = iv[i + 1];
  bool joinsLeft = left.last() + 1 == value;
  bool joinsRight = right.start == value + 1;
  if (joinsLeft && joinsRight) {
    left.length = static_cast<uint16_t>(right.last() - left.start);
    iv.erase(iv.begin() + (i + 1));
  } else if (joinsLeft) {
    left.length++;
  } else if (joinsRight) {
    right.start = x;
    right.length++;
  } else {
    iv.insert(iv.begin() + (i + 1), interval16{x, 0});
  }
  return true;
}

bool runContainer16::removeKey(uint16_t x) {
  auto [i, present] = search(x);
  if (!present) return false;
  deleteAt(static_cast<size_t>(i), x - iv[i].start);
  return true;
}

void runContainer16::deleteAt(size_t run, int pos) {
  card.store(card.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  interval16& r = iv[run];
  if (pos == 0) {
    if (r.length == 0) {
      iv.erase(iv.begin() + run);
    } else {
      r.start++;
      r.length--;
    }
    return;
  }
  if (pos == r.length) {
    r.length--;
    return;
  }
  int x = r.start + pos;
  int last = r.last();
  if (x + 1 > maxCapacity - 1) fatal("overflow?!?!");
  interval16 after = newInterval16Range(x + 1, last);
  r = newInterval16Range(r.start, x - 1);
  iv.insert(iv.begin() + (run + 1), after);
}

// The runs algebra.

namespace {

// The merge walk of a union; emit(run) receives the output runs in order.
// Two runs that overlap or touch start a merged run, which then takes in
// every further run of either side that overlaps or touches it; a run of
// one side that meets none of the other's is passed on as it is.
template <class Emit>
void unionWalk(const runContainer16& a, const runContainer16& b, Emit emit) {
  const interval16* pa = a.iv.data();
  const interval16* pb = b.iv.data();
  const interval16* const ea = pa + a.iv.size();
  const interval16* const eb = pb + b.iv.size();
  while (pa != ea && pb != eb) {
    int as = pa->start, al = pa->last(), bs = pb->start, bl = pb->last();
    if (al + 1 < bs) {
      emit(*pa++);
      continue;
    }
    if (bl + 1 < as) {
      emit(*pb++);
      continue;
    }
    int start = std::min(as, bs), last = std::max(al, bl);
    ++pa;
    ++pb;
    // Runs that end inside the merged run are taken in whole; one that
    // starts at most one past its end extends it.
    for (bool grew = true; grew;) {
      grew = false;
      while (pa != ea && pa->last() <= last) ++pa;
      while (pb != eb && pb->last() <= last) ++pb;
      if (pa != ea && pa->start <= last + 1) {
        last = pa->last();
        ++pa;
        grew = true;
      }
      if (pb != eb && pb->start <= last + 1) {
        last = std::max(last, pb->last());
        ++pb;
        grew = true;
      }
    }
    emit(runOf(start, last));
  }
  for (; pa != ea; ++pa) emit(*pa);
  for (; pb != eb; ++pb) emit(*pb);
}

// The walk of an intersection; emit(run) receives each common run in order:
// the overlap of two runs, after which the run that ends first is left.
// Both lists are passed once, so neither is searched.
template <class Emit>
void intersectWalk(const runContainer16& a, const runContainer16& b, Emit emit) {
  const interval16* ra = a.iv.data();
  const interval16* rb = b.iv.data();
  const interval16* const aEnd = ra + a.iv.size();
  const interval16* const bEnd = rb + b.iv.size();
  while (ra != aEnd && rb != bEnd) {
    int alast = ra->last(), blast = rb->last();
    if (alast < rb->start) {
      ++ra;
    } else if (blast < ra->start) {
      ++rb;
    } else {
      emit(runOf(std::max(ra->start, rb->start), std::min(alast, blast)));
      if (alast < blast) {
        ++ra;
      } else if (blast < alast) {
        ++rb;
      } else {
        ++ra;
        ++rb;
      }
    }
  }
}

#if defined(__x86_64__)
#define KORVAND_RUNS_WIDE __attribute__((target("avx512f,popcnt")))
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

KORVAND_RUNS_WIDE inline void loadRunBlock(const interval16* runs, size_t n, size_t first, runBlock& block) {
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
KORVAND_RUNS_WIDE inline __m512i packRuns(__m512i starts, __m512i lasts) {
  return _mm512_or_si512(starts, _mm512_slli_epi32(_mm512_sub_epi32(lasts, starts), 16));
}

// The intersection walk with b taken sixteen runs at a time: each run of a
// meets a whole block of b in one step, so the only branches left are the
// moves from one block to the next. A branch per pair of runs, as in the
// walk above, is one the predictor cannot learn once the runs are many.
// overlap(lo, hi) receives, lane by lane, the overlaps of one run of a with
// one block of b, in ascending order; a lane is empty when lo > hi.
template <class Overlap>
KORVAND_RUNS_WIDE void intersectWide(const runContainer16& a, const runContainer16& b, Overlap overlap) {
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
  KORVAND_RUNS_WIDE void operator()(__m512i lo, __m512i hi) {
    __m512i width = _mm512_add_epi32(_mm512_sub_epi32(hi, lo), _mm512_set1_epi32(1));
    __mmask16 kept = _mm512_cmpgt_epi32_mask(width, _mm512_setzero_si512());
    _mm512_storeu_si512(next, _mm512_maskz_compress_epi32(kept, packRuns(lo, hi)));
    next = std::min(next + _mm_popcnt_u32(kept), last);
    widths = _mm512_add_epi32(widths, _mm512_maskz_mov_epi32(kept, width));
  }
  KORVAND_RUNS_WIDE int64_t count() const { return _mm512_reduce_add_epi32(widths); }
};

struct WideWidthSum {
  __m512i widths;
  KORVAND_RUNS_WIDE void operator()(__m512i lo, __m512i hi) {
    __m512i width = _mm512_add_epi32(_mm512_sub_epi32(hi, lo), _mm512_set1_epi32(1));
    widths = _mm512_add_epi32(widths, _mm512_max_epi32(width, _mm512_setzero_si512()));
  }
};

KORVAND_RUNS_WIDE int64_t intersectCardinalityWide(const runContainer16& a, const runContainer16& b) {
  WideWidthSum sum{_mm512_setzero_si512()};
  intersectWide<WideWidthSum&>(a, b, sum);
  return _mm512_reduce_add_epi32(sum.widths);
}

// Writes the runs common to a and b into out, which has room for their two
// lengths and sixteen more; returns the end of the runs and sets count.
KORVAND_RUNS_WIDE interval16* intersectRunsWide(const runContainer16& a, const runContainer16& b, interval16* out,
                                                int64_t& count) {
  WideOverlapSink sink{out, out + a.iv.size() + b.iv.size(), _mm512_setzero_si512()};
  intersectWide<WideOverlapSink&>(a, b, sink);
  count = sink.count();
  return sink.next;
}

#pragma GCC diagnostic pop

bool haveWideRuns() {
  static const bool has = cpu::features().avx512f && cpu::features().popcnt;
  return has;
}
#endif

// Puts the runs a walk emits into a list sized for the most either walk can
// emit (the two lists' lengths together), keeping their count.
struct RunSink {
  interval16* next;
  int64_t* count;
  void operator()(const interval16& r) {
    *next++ = r;
    *count += r.runlen();
  }
};

// The runs of a minus b, written from out on; returns their end.
interval16* differenceRuns(const runContainer16& a, const runContainer16& b, interval16* out, int64_t& count) {
  const auto& iv = a.iv;
  // Every run put out here starts at or before its last value.
  auto put = [&](int start, int last) {
    *out++ = runOf(start, last);
    count += last - start + 1;
  };
  size_t na = iv.size(), nb = b.iv.size(), ia = 0, ib = 0;
  int as = iv[0].start, al = iv[0].last(), bs = b.iv[0].start, bl = b.iv[0].last();
  while (ia < na && ib < nb) {
    if (al < bs) {
      put(as, al);
      if (++ia < na) as = iv[ia].start, al = iv[ia].last();
    } else if (bl < as) {
      if (++ib < nb) bs = b.iv[ib].start, bl = b.iv[ib].last();
    } else {
      if (as < bs) put(as, bs - 1);
      if (al > bl) {
        as = bl + 1;
      } else if (++ia < na) {
        as = iv[ia].start, al = iv[ia].last();
      }
    }
  }
  if (ia < na) {
    put(as, al);
    for (++ia; ia < na; ++ia) put(iv[ia].start, iv[ia].last());
  }
  return out;
}

// Scratch for the runs of one result, of which a walk writes at most `most`:
// on the stack when they are few (the usual case), so that the result can
// then be made at its final size in one allocation with its runs. Left
// uninitialised, as the walk writes every run that is read back.
class scratchRuns {
 public:
  explicit scratchRuns(size_t most) {
    if (most > onStack) {
      heap.resize(most);
      at = heap.data();
    }
  }
  interval16* data() { return at; }

 private:
  static constexpr size_t onStack = 512;
  alignas(interval16) unsigned char local[onStack * sizeof(interval16)];
  std::vector<interval16> heap;
  interval16* at = reinterpret_cast<interval16*>(local);
};

// A new container of the n runs at runs, with their count.
runPtr containerOfRuns(const interval16* runs, size_t n, int64_t count) {
  runPtr made = newRunContainer16Unfilled(n, count);
  std::copy_n(runs, n, made->iv.ownedData());
  return made;
}

// The result of a walk over a and b as a new container.
template <typename Walk>
runPtr walkResult(const runContainer16& a, const runContainer16& b, Walk walk) {
  scratchRuns out(a.iv.size() + b.iv.size());
  int64_t count = 0;
  RunSink sink{out.data(), &count};
  walk(a, b, sink);
  return containerOfRuns(out.data(), static_cast<size_t>(sink.next - out.data()), count);
}

}  // namespace

// Runs of both lists taken in the order of their starts, each fused into
// the one before it when they overlap or touch.
std::vector<interval16> runContainer16::maximalUnionRuns(const runContainer16& b, int64_t& count) const {
  const interval16* pa = iv.data();
  const interval16* pb = b.iv.data();
  const interval16* const ea = pa + iv.size();
  const interval16* const eb = pb + b.iv.size();
  count = 0;
  if (pa == ea && pb == eb) return {};
  scratchRuns out(iv.size() + b.iv.size());
  interval16* next = out.data();
  auto take = [&] { return pb == eb || (pa != ea && pa->start <= pb->start) ? *pa++ : *pb++; };
  interval16 first = take();
  int start = first.start, last = first.last();
  while (pa != ea || pb != eb) {
    interval16 r = take();
    if (r.start <= last + 1) {
      last = std::max(last, r.last());
      continue;
    }
    *next++ = runOf(start, last);
    count += last - start + 1;
    start = r.start;
    last = r.last();
  }
  *next++ = runOf(start, last);
  count += last - start + 1;
  return std::vector<interval16>(out.data(), next);
}

// The count is known from the walk, so it is kept rather than counted again.
runPtr runContainer16::union_(const runContainer16& b) const { return walkResult(*this, b, unionWalk<RunSink&>); }

uint64_t runContainer16::unionCardinality(const runContainer16& b) const {
  uint64_t answer = 0;
  unionWalk(*this, b, [&](const interval16& r) { answer += static_cast<uint64_t>(r.runlen()); });
  return answer;
}

namespace {
// The runs common to a and b, written into out, which has room for their
// two lengths and sixteen more; returns their end and sets their count.
interval16* intersectionRuns(const runContainer16& a, const runContainer16& b, interval16* out, int64_t& count) {
#if defined(__x86_64__)
  if (haveWideRuns()) return intersectRunsWide(a, b, out, count);
#endif
  count = 0;
  RunSink sink{out, &count};
  intersectWalk<RunSink&>(a, b, sink);
  return sink.next;
}

// Room for an intersection of a and b: the most runs it can have and the
// whole vector that the wide walk may store past them.
size_t intersectionRoom(const runContainer16& a, const runContainer16& b) { return a.iv.size() + b.iv.size() + 16; }
}  // namespace

runPtr runContainer16::intersect(const runContainer16& b) const {
  scratchRuns out(intersectionRoom(*this, b));
  int64_t count = 0;
  interval16* end = intersectionRuns(*this, b, out.data(), count);
  return containerOfRuns(out.data(), static_cast<size_t>(end - out.data()), count);
}

int64_t runContainer16::intersectCardinality(const runContainer16& b) const {
#if defined(__x86_64__)
  if (haveWideRuns()) return intersectCardinalityWide(*this, b);
#endif
  int64_t answer = 0;
  intersectWalk(*this, b, [&](const interval16& r) { answer += r.runlen(); });
  return answer;
}

void runContainer16::inplaceIntersect(const runContainer16& b) {
  scratchRuns out(intersectionRoom(*this, b));
  int64_t count = 0;
  interval16* end = intersectionRuns(*this, b, out.data(), count);
  // The walk reads the receiver's runs while it writes, so the runs are
  // copied back only once it is done: into the storage the receiver has
  // when they fit there.
  size_t n = static_cast<size_t>(end - out.data());
  if (!iv.isView() && n <= iv.capacity()) {
    if (n <= iv.size()) {
      iv.shrinkTo(n);
    } else {
      iv.resize(n);
    }
    std::copy_n(out.data(), n, iv.ownedData());
  } else {
    iv = std::vector<interval16>(out.data(), end);
  }
  card.store(count, std::memory_order_relaxed);
}

// Each run of b splits at most one run in two.
runPtr runContainer16::AndNotRunContainer16(const runContainer16& b) const {
  if (b.iv.empty() || iv.empty()) return runPtr(const_cast<runContainer16*>(this));
  scratchRuns out(iv.size() + b.iv.size());
  int64_t count = 0;
  interval16* end = differenceRuns(*this, b, out.data(), count);
  return containerOfRuns(out.data(), static_cast<size_t>(end - out.data()), count);
}

void runContainer16::isubtract(const interval16& del) {
  if (iv.empty()) return;
  if (!haveOverlap16(del, runOf(iv.front().start, iv.back().last()))) return;
  auto [is, sp] = search(del.start);
  auto [il, lp] = search(del.last());
  card.store(-1, std::memory_order_relaxed);
  int64_t n = static_cast<int64_t>(iv.size());
  if (is == -1 && il == n - 1 && !lp) {
    iv.clear();
    return;
  }
  auto replace = [&](int64_t from, int64_t through, const std::vector<interval16>& with) {
    iv.erase(iv.begin() + from, iv.begin() + (through + 1));
    iv.insert(iv.begin() + from, with.begin(), with.end());
  };
  if (sp && lp) {
    std::vector<interval16> remainder = subtractInterval(iv[is], del);
    if (il != is) {
      std::vector<interval16> right = subtractInterval(iv[il], del);
      remainder.insert(remainder.end(), right.begin(), right.end());
    }
    replace(is, il, remainder);
  } else if (!sp && !lp) {
    if (il > is) iv.erase(iv.begin() + (is + 1), iv.begin() + (il + 1));
  } else if (sp) {
    std::vector<interval16> remainder;
    if (iv[is].start < del.start) remainder.push_back(newInterval16Range(iv[is].start, del.start - 1));
    replace(is, il, remainder);
  } else {
    std::vector<interval16> remainder;
    if (del.last() < iv[il].last()) remainder.push_back(newInterval16Range(del.last() + 1, iv[il].last()));
    replace(is + 1, il, remainder);
  }
}

runPtr runContainer16::invert() const {
  if (iv.empty()) return newRunContainer16Range(0, 0xffff);
  runPtr answer = newRunContainer16();
  auto& out = answer->iv;
  int origin = 0;
  for (size_t k = 0; k + 1 < iv.size(); ++k) {
    if (iv[k].start > origin) out.push_back(newInterval16Range(origin, iv[k].start - 1));
    origin = iv[k].last() + 1;
  }
  const interval16& last = iv.back();
  if (last.start > origin) out.push_back(newInterval16Range(origin, last.start - 1));
  if (last.last() < maxCapacity - 1) out.push_back(newInterval16Range(last.last() + 1, maxCapacity - 1));
  return answer;
}

runPtr runContainer16::Not(int first, int endx) const {
  if (endx <= first) fatalf("invalid {} = endx >= firstOfRange == {}", endx, first);
  runContainer16 range({newInterval16Range(first, endx - 1)});
  runPtr inside = invert()->intersect(range);
  runPtr outside = AndNotRunContainer16(range);
  return inside->union_(*outside);
}

// Iterators.

std::unique_ptr<shortIterable> runContainer16::getShortIterator() const {
  return std::make_unique<runIterator16>(this, -1);
}
std::unique_ptr<shortIterable> runContainer16::getReverseIterator() const {
  return std::make_unique<runReverseIterator16>(this);
}
std::unique_ptr<manyIterable> runContainer16::getManyIterator() const {
  return std::make_unique<manyRunIterator16>(this);
}

bool runIterator16::hasNext() {
  if (rc == nullptr || rc->iv.empty()) return false;
  if (curIndex == -1) return true;
  return curSeq + 1 < rc->cardinality();
}

uint16_t runIterator16::next() {
  if (!runIterator16::hasNext()) fatal("no Next available");
  if (curIndex >= static_cast<int64_t>(rc->iv.size())) fatal("runIterator.Next() going beyond what is available");
  if (curIndex == -1) {
    curIndex = 0;
    curPosInIndex = 0;
    curSeq = 0;
  } else {
    int pos = curPosInIndex + 1;
    if (rc->iv[curIndex].start + pos == rc->iv[curIndex].last() + 1) {
      curPosInIndex = 0;
      ++curIndex;
      if (curIndex >= static_cast<int64_t>(rc->iv.size())) {
        fatal("runIterator.Next() going beyond what is available");
      }
    } else {
      curPosInIndex = static_cast<uint16_t>(pos);
    }
    ++curSeq;
  }
  return static_cast<uint16_t>(rc->iv[curIndex].start + curPosInIndex);
}

bool runReverseIterator16::hasNext() {
  if (rc->iv.empty()) return false;
  if (curIndex == -2) return true;
  return rc->cardinality() - curSeq > 1;
}

uint16_t runReverseIterator16::next() {
  if (!hasNext()) fatal("no next available");
  if (curIndex == -1) fatal("runReverseIterator.next() going beyond what is available");
  if (curIndex == -2) {
    curIndex = static_cast<int64_t>(rc->iv.size()) - 1;
    curPosInIndex = rc->iv[curIndex].length;
    curSeq = 0;
  } else {
    if (curPosInIndex > 0) {
      --curPosInIndex;
    } else {
      --curIndex;
      if (curIndex < 0) fatal("runReverseIterator.next() going beyond what is available");
      curPosInIndex = rc->iv[curIndex].length;
    }
    ++curSeq;
  }
  return static_cast<uint16_t>(rc->iv[curIndex].start + curPosInIndex);
}

bool manyRunIterator16::hasNext() const {
  if (rc->iv.empty()) return false;
  if (curIndex == -1) return true;
  return curSeq + 1 < rc->cardinality();
}

int manyRunIterator16::nextMany(uint32_t high, std::span<uint32_t> out) {
  if (!hasNext()) return 0;
  int64_t runs = static_cast<int64_t>(rc->iv.size());
  size_t n = 0;
  while (n < out.size()) {
    if (curIndex == -1 || curPosInIndex == rc->iv[curIndex].length) {
      curPosInIndex = 0;
      if (++curIndex == runs) break;
      out[n] = high | rc->iv[curIndex].start;
      if (curIndex != 0) ++curSeq;
      ++n;
      continue;
    }
    const interval16& r = rc->iv[curIndex];
    size_t k = std::min<size_t>(r.length - curPosInIndex, out.size() - n);
    uint32_t first = high | static_cast<uint32_t>(r.start + curPosInIndex + 1);
    countUp(first, k, out.data() + n);
    curPosInIndex = static_cast<uint16_t>(curPosInIndex + k);
    curSeq += static_cast<int64_t>(k);
    n += k;
  }
  return static_cast<int>(n);
}

}  // namespace korvand::roaring
