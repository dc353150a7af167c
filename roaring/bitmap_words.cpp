// Word utilities of the bitmap container: range changes, fills and searches
// on arrays of 64-bit words, bit v being bit (v mod 64) of word v / 64.
#include <bit>
#include <cstring>

#include "pkg/cpu/cpu.h"
#include "roaring/kernels.h"
#include "roaring/kinds.h"
#include "roaring/popcount.h"

namespace korvand::roaring {

namespace {
// Changes, counts, compares and combines sets held as bits in 64-bit words. Range changes mask the
// two border words and treat the words between them whole; their cardinality-reporting forms run
// the same change between two popcounts. The array fills share one template that walks set bits
// upwards, so output is ascending. Several operations hand over to wide kernels when the CPU level
// allows and otherwise run the portable loops here.
constexpr uint64_t allOnes = ~uint64_t{0};

// Masks of the first and last word of [start, end): the bits from start on,
// and the bits below end (the whole word when end is a multiple of 64).
inline uint64_t firstMask(int start) { return allOnes << (start % 64); }
// The outer modulo keeps the shift below 64, since shifting by the full width is undefined: end
// 128 shifts by 0, end 130 by 62, leaving bits 0 and 1.
inline uint64_t lastMask(int end) { return allOnes >> ((64 - end % 64) % 64); }
}  // namespace

bool bitmapEquals(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  // Sizes are compared first because std::equal reads as many words of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

int clz(uint64_t word) {
  if (word == 0) return 63;
  int n = 0;
  // Halving search: if the top half bits are zero, they are counted and shifted out. For 256 the
  // steps 32, 16, 4, 2 and 1 count, giving 55.
  for (int half : {32, 16, 8, 4, 2, 1}) {
    if ((word >> (64 - half)) == 0) {
      n += half;
      word <<= half;
    }
  }
  return n;
}

void fill(std::span<uint64_t> words, uint64_t value) { std::fill(words.begin(), words.end(), value); }

// Unlike the bitmap ranges below, start and end are word indexes here, not bit positions.
void fillRange(std::span<uint64_t> words, int start, int end, uint64_t value) {
  std::fill(words.begin() + start, words.begin() + end, value);
}

void setBitmapRange(std::span<uint64_t> words, int start, int end) {
  if (start >= end) return;
  // endword holds the last bit inside the range, so an end on a word boundary doesn't touch the
  // next word. For [60, 130) the words are 0 to 2: bits 60 to 63, all of word 1, then bits 0 and
  // 1.
  int firstword = start / 64, endword = (end - 1) / 64;
  if (firstword == endword) {
    // Within one word both limits must hold at once, hence the intersection of the masks.
    words[firstword] |= firstMask(start) & lastMask(end);
    return;
  }
  words[firstword] |= firstMask(start);
  for (int i = firstword + 1; i < endword; ++i) words[i] = allOnes;
  words[endword] |= lastMask(end);
}

void resetBitmapRange(std::span<uint64_t> words, int start, int end) {
  if (start >= end) return;
  int firstword = start / 64, endword = (end - 1) / 64;
  if (firstword == endword) {
    words[firstword] &= ~(firstMask(start) & lastMask(end));
    return;
  }
  words[firstword] &= ~firstMask(start);
  for (int i = firstword + 1; i < endword; ++i) words[i] = 0;
  words[endword] &= ~lastMask(end);
}

void flipBitmapRange(std::span<uint64_t> words, int start, int end) {
  if (start >= end) return;
  int firstword = start / 64, endword = (end - 1) / 64;
  // Flips the bits below start in advance, so that inverting the whole word in the loop restores
  // them. If the range lies in one word the loop doesn't run, and the last mask undoes them
  // instead: for [3, 10), bits 0 to 2 and then 0 to 9 flip, leaving 3 to 9 changed.
  words[firstword] ^= ~firstMask(start);
  for (int i = firstword; i < endword; ++i) words[i] = ~words[i];
  words[endword] ^= lastMask(end);
}

// Counts whole words, including bits outside [start, end) in the border words, so the result is
// not the range's own cardinality.
int wordCardinalityForBitmapRange(std::span<const uint64_t> words, int start, int end) {
  if (start >= end) return 0;
  int firstword = start / 64, endword = (end - 1) / 64;
  return static_cast<int>(popcntSlice(words.subspan(firstword, endword - firstword + 1)));
}

namespace {
template <class Change>
int withCardinalityChange(std::span<uint64_t> words, int start, int end, Change change) {
  int before = wordCardinalityForBitmapRange(words, start, end);
  change(words, start, end);
  // Bits outside the range are counted both times and cancel out. The result is negative when the
  // change removes more values than it adds.
  return wordCardinalityForBitmapRange(words, start, end) - before;
}

template <class Combine>
void fillArrayWith(std::span<uint16_t> out, std::span<const uint64_t> words1, std::span<const uint64_t> words2,
                   fillCombine how, Combine combine) {
  // The loop indexes both spans by the size of the first. The room in out is not checked: it must
  // hold every resulting value.
  if (words1.size() != words2.size()) fatal("array lengths don't match");
#if defined(__x86_64__)
  // The wide kernel sees only how, the loop below only combine, so callers must pass a pair that
  // means the same operation.
  if (cpu::atLeast(cpu::Level::avx512)) return fillArrayPacked(out.data(), words1, words2, how);
#endif
  size_t pos = 0;
  for (size_t k = 0; k < words1.size(); ++k) {
    uint64_t t = combine(words1[k], words2[k]);
    while (t != 0) {
      out[pos++] = static_cast<uint16_t>(64 * k + std::countr_zero(t));
      // Clears the lowest set bit, so the loop runs once per value.
      t &= t - 1;
    }
  }
}
}  // namespace

// The pointer carries no length: bitmapWords words must be readable.
KORVAND_POPCNT_CLONES size_t countRunsOfWords(const uint64_t* words) {
#if defined(__x86_64__)
  if (cpu::atLeast(cpu::Level::avx512)) return countRunsWide(words);
#endif
  size_t runs = 0;
  for (int k = 0; k < bitmapWords; ++k) runs += static_cast<size_t>(std::popcount(runStarts(words, k)));
  return runs;
}


int setBitmapRangeAndCardinalityChange(std::span<uint64_t> words, int start, int end) {
  return withCardinalityChange(words, start, end, setBitmapRange);
}
int resetBitmapRangeAndCardinalityChange(std::span<uint64_t> words, int start, int end) {
  return withCardinalityChange(words, start, end, resetBitmapRange);
}
int flipBitmapRangeAndCardinalityChange(std::span<uint64_t> words, int start, int end) {
  return withCardinalityChange(words, start, end, flipBitmapRange);
}

void fillArrayOf(std::span<uint16_t> out, std::span<const uint64_t> words) {
  fillArrayWith(out, words, words, fillCombine::first, [](uint64_t a, uint64_t) { return a; });
}
void fillArrayAND(std::span<uint16_t> out, std::span<const uint64_t> words1, std::span<const uint64_t> words2) {
  fillArrayWith(out, words1, words2, fillCombine::andOp, [](uint64_t a, uint64_t b) { return a & b; });
}
void fillArrayANDNOT(std::span<uint16_t> out, std::span<const uint64_t> words1, std::span<const uint64_t> words2) {
  fillArrayWith(out, words1, words2, fillCombine::andNotOp, [](uint64_t a, uint64_t b) { return a & ~b; });
}
void fillArrayXOR(std::span<uint16_t> out, std::span<const uint64_t> words1, std::span<const uint64_t> words2) {
  fillArrayWith(out, words1, words2, fillCombine::xorOp, [](uint64_t a, uint64_t b) { return a ^ b; });
}

// Finds the position of the set bit with 0-based rank j, or 64 if w has no more than j set bits.
// With bits 5 and 40 set and j = 1, the low 32 bits hold one, so the search moves up with j = 0
// and ends at 40.
KORVAND_POPCNT_CLONES int selectBitPosition(uint64_t w, int j) {
  int seen = 0;
  for (int half : {32, 16, 8}) {
    uint64_t lowMask = (uint64_t{1} << half) - 1;
    int c = std::popcount(w & lowMask);
    if (c <= j) {
      w >>= half;
      seen += half;
      j -= c;
    } else {
      // The wanted bit is in the low half; j stays, as nothing below was skipped.
      w &= lowMask;
    }
  }
  for (int bit = 0; bit < 8; ++bit) {
    j -= static_cast<int>((w >> bit) & 1);
    if (j < 0) return seen + bit;
  }
  return seen + 8;
}

namespace {

template <wordOp O>
inline uint64_t applyWord(uint64_t a, uint64_t b) {
  if constexpr (O == wordOp::andOp) return a & b;
  if constexpr (O == wordOp::orOp) return a | b;
  if constexpr (O == wordOp::xorOp) return a ^ b;
  return a & ~b;
}

template <wordOp O>
void combinePortable(uint64_t* out, const uint64_t* x, const uint64_t* y) {
  // The operation is a template argument, so it is chosen once outside the loop, not per word.
  for (int k = 0; k < bitmapWords; ++k) out[k] = applyWord<O>(x[k], y[k]);
}

}  // namespace

void combineWordArrays(uint64_t* out, const uint64_t* x, const uint64_t* y, wordOp op) {
#if defined(__x86_64__)
  if (cpu::atLeast(cpu::Level::avx2)) return combineWordsWide(out, x, y, op);
#endif
  switch (op) {
    case wordOp::andOp:
      return combinePortable<wordOp::andOp>(out, x, y);
    case wordOp::orOp:
      return combinePortable<wordOp::orOp>(out, x, y);
    case wordOp::xorOp:
      return combinePortable<wordOp::xorOp>(out, x, y);
    case wordOp::andNotOp:
      return combinePortable<wordOp::andNotOp>(out, x, y);
  }
}

}  // namespace korvand::roaring
