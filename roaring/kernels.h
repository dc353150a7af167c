// The bitmaps' vector kernels, by processor level, with the file each lives
// in. One may run only where cpu::atLeast(its level) holds; the portable
// code that calls it gives the same answers at every level. Only the
// bitmaps' own files include this. The population counts of each level
// (popcount_sse42.cpp, popcount_avx512.cpp) are declared in popcount.h, and
// the MessagePack list codecs' in msgpack/lists_kernels.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "roaring/bitmap_container.h"
#include "roaring/run_container.h"
#include "roaring/setutil.h"

namespace korvand::roaring {

// Bit i of word k of the run starts: set where value 64k + i is present and
// the value before it is not; of the run ends: where 64k + i is present and
// the value after it is not.
inline uint64_t runStarts(const uint64_t* words, int k) {
  uint64_t before = k > 0 ? words[k - 1] >> 63 : 0;
  return words[k] & ~((words[k] << 1) | before);
}
inline uint64_t runEnds(const uint64_t* words, int k) {
  uint64_t after = k + 1 < bitmapWords ? words[k + 1] << 63 : 0;
  return words[k] & ~((words[k] >> 1) | after);
}

// Where a walk over blocks of eight values of two sorted sets stopped: the
// first positions of the blocks it had not finished, and the values it wrote.
struct blockWalk {
  size_t i = 0, j = 0;
  int written = 0;
};

// How the words of two bitmaps combine into the values a fill writes;
// `first` takes the first bitmap alone.
enum class fillCombine : uint8_t { first, andOp, andNotOp, xorOp };

#if defined(__x86_64__)

// ---- level avx2 (kernels_avx2.cpp) ----

// out[k] = x[k] op y[k] for the bitmapWords words; out may be x.
void combineWordsWide(uint64_t* out, const uint64_t* x, const uint64_t* y, wordOp op);
// From i on, 16 values a step while they fit: adds to runs the values that
// do not follow the one before them by one; the result has bits set where a
// value is not above the one before it. i moves past the values looked at.
unsigned countRunStartsWide(const uint16_t* v, size_t n, size_t& i, int& runs);
// From i on, 32 values a step while they fit: bits set where a value is not
// above the one before it. i moves past the values looked at.
unsigned ascendingFaultsWide(const uint16_t* v, size_t n, size_t& i);
// The number of values of n runs: n plus their lengths.
int64_t sumOfRunLengthsWide(const interval16* runs, size_t n);
// Whether run k + 1 starts right after run k, for some k.
bool touchingRunsWide(const interval16* runs, size_t n);

// ---- level avx512 (bitmap_avx512.cpp) ----

// Writes the positions of the set bits of the combined words to out, in
// order; out has room for all of them.
void fillArrayPacked(uint16_t* out, std::span<const uint64_t> words1, std::span<const uint64_t> words2,
                     fillCombine how);
// Writes high + position for every set bit of words to out, in order, and
// may write up to 16 values past them but never at or past end.
void fillSetBitsWide(std::span<const uint64_t> words, uint32_t high, uint32_t* out, const uint32_t* end);
// The many-iterator's steps while its buffer has room for all values of
// the current word; returns how many values it wrote.
size_t nextWholeWordsWide(std::span<const uint64_t> words, uint32_t high, int& base, uint64_t& bitset, uint32_t* out,
                          size_t room);
// The number of runs of set bits in the 1024 words.
size_t countRunsWide(const uint64_t* words);
// Writes the first and the last value of every run of set bits in the 1024
// words, in order, to firsts and to lasts, each with room for
// countRunsOfWords values.
void listRunBoundsWide(const uint64_t* words, uint16_t* firsts, uint16_t* lasts);
// Writes every run of set bits in the 1024 words to out, which has room for
// countRunsOfWords runs, in the layout of a run container's runs (start and
// length).
void listRunsWide(const uint64_t* words, void* out);
// Writes the 32-bit lanes firsts[r] | (lasts[r] - firsts[r]) << 16 for r < n
// to out: the runs in the layout of a run container's start and length.
void pairRunBoundsWide(const uint16_t* firsts, const uint16_t* lasts, size_t n, void* out);

// ---- level avx512 (serialization_avx512.cpp) ----

// Copies the 1024 little-endian words stored at p into words and returns
// their set bits; with stream (words on a cache line) the words are written
// with streaming stores.
uint64_t copyAndCountWide(uint64_t* words, const uint8_t* p, bool stream);
// Copies the n >= 1 little-endian values stored at p into values and says
// whether each is above the one before it.
bool copyAscendingWide(uint16_t* values, const uint8_t* p, size_t n);

// ---- level avx512 (run_algebra_avx512.cpp) ----

// The count of the values common to a and b.
int64_t intersectCardinalityWide(const runContainer16& a, const runContainer16& b);
// Writes the runs common to a and b into out, which has room for their two
// lengths and sixteen more; returns the end of the runs and sets count. The
// runs are every non-empty overlap of a run of a with a run of b, in order.
interval16* intersectRunsWide(const runContainer16& a, const runContainer16& b, interval16* out, int64_t& count);

// ---- level avx512 (setutil_avx512.cpp) ----

// The common values of two sorted sets, eight against eight, written to
// buffer unless it is null; the walk says where the merge takes over.
blockWalk intersectBlocks(values16 set1, values16 set2, uint16_t* buffer);
// Whether two sorted sets share a value among their whole blocks; w says
// where the walk stopped when they do not.
bool blocksMeet(values16 set1, values16 set2, blockWalk& w);
// The values of set1 missing from set2, eight against eight.
blockWalk differenceBlocks(values16 set1, values16 set2, uint16_t* buffer);
// The union of two small sets (at most 128 values each, 16 or more in all)
// through a sorting network, in count; false, writing nothing, where it
// does not apply or the level is below avx512.
bool unionSmall(values16 set1, values16 set2, uint16_t* buffer, int& count);
// The union (keepCommon) or symmetric difference of two sets of 16 values
// or more, merged blockwise, in count; false where it does not apply.
bool mergeWide(values16 set1, values16 set2, uint16_t* buffer, int& count, bool keepCommon);
// out[k] = high | values[k], sixteen values a step.
void widenWide(values16 values, uint32_t high, uint32_t* out);
// out[k] = first + k for k < count, sixteen values a step.
void countUpWide(uint32_t first, size_t count, uint32_t* out);

#endif

}  // namespace korvand::roaring
