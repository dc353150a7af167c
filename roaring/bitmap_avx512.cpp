// The bitmaps' word kernels at level avx512: set bits packed into values
// by the vector unit's compress, and the runs of a bitmap found and listed
// eight words a step.
#include "roaring/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <bit>
#include <cstring>

#include "pkg/cpu/cpu.h"

namespace korvand::roaring {

namespace {

// Each word's set bits 32 positions a step, packed by the vector unit's
// compress: no branch on how many bits a word has. out has room for every
// value written (a result of at most 4096), and the stores write no lane
// past the values.
alignas(64) constexpr uint16_t lanePositions[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Writes positions + i for each set bit i of t, where positions holds the
// lane numbers plus the word's first position; returns the end of what it
// wrote.
KORVAND_TARGET_AVX512 inline uint16_t* writePositions(uint64_t t, __m512i positions, uint16_t* out) {
  const __m512i step = _mm512_set1_epi16(32);
  for (int half = 0; half < 2; ++half, t >>= 32, positions = _mm512_add_epi16(positions, step)) {
    auto bits = static_cast<__mmask32>(t & 0xffffffff);
    int count = _mm_popcnt_u32(bits);
    _mm512_mask_storeu_epi16(out, static_cast<__mmask32>((uint64_t{1} << count) - 1),
                             _mm512_maskz_compress_epi16(bits, positions));
    out += count;
  }
  return out;
}

template <class Combine>
KORVAND_TARGET_AVX512 void fillArrayPackedWith(uint16_t* out, std::span<const uint64_t> words1,
                                               std::span<const uint64_t> words2, Combine combine) {
  const __m512i wordStep = _mm512_set1_epi16(64);
  __m512i positions = _mm512_load_si512(lanePositions);
  for (size_t k = 0; k < words1.size(); ++k, positions = _mm512_add_epi16(positions, wordStep)) {
    out = writePositions(combine(words1[k], words2[k]), positions, out);
  }
}

// Writes base + position for each set bit of w, 16 bit positions a step
// packed by the vector unit, and returns the end of what it wrote. Stores
// whole 16-value blocks while end leaves room for them, so it may write up
// to 16 values past its result but never at or past end.
KORVAND_TARGET_AVX512 inline uint32_t* writeSetBits(uint64_t w, uint32_t base, uint32_t* out, const uint32_t* end) {
  const __m512i sixteen = _mm512_set1_epi32(16);
  __m512i values = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(base)),
                                    _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  for (int q = 0; q < 4; ++q, w >>= 16, values = _mm512_add_epi32(values, sixteen)) {
    auto bits = static_cast<__mmask16>(w & 0xffff);  // an empty quarter writes nothing: no branch to mispredict
    __m512i packed = _mm512_maskz_compress_epi32(bits, values);
    int count = _mm_popcnt_u32(bits);
    if (end - out >= 16) {
      _mm512_storeu_si512(out, packed);
    } else {
      _mm512_mask_storeu_epi32(out, static_cast<__mmask16>((1u << count) - 1), packed);
    }
    out += count;
  }
  return out;
}

alignas(64) constexpr uint8_t bytePositions[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

// Writes base + i for each set bit i of a word's run starts or run ends:
// one compress of the word's 64 bit positions as bytes, widened to 16 bits.
// No two starts (or ends) of runs are neighbours, so a word has at most 32
// of them and the low 32 bytes hold them all.
// (g++ 12 takes the undefined upper half in the header's 512-to-256-bit
// cast for an uninitialized value.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
KORVAND_TARGET_AVX512 inline uint16_t* writeRunEdges(uint64_t edges, __m512i bytes, __m512i base, uint16_t* out) {
  __m256i packed = _mm512_castsi512_si256(_mm512_maskz_compress_epi8(edges, bytes));
  __m512i positions = _mm512_add_epi16(_mm512_cvtepu8_epi16(packed), base);
  int count = static_cast<int>(_mm_popcnt_u64(edges));
  _mm512_mask_storeu_epi16(out, static_cast<__mmask32>((uint64_t{1} << count) - 1), positions);
  return out + count;
}
#pragma GCC diagnostic pop

}  // namespace

void fillArrayPacked(uint16_t* out, std::span<const uint64_t> words1, std::span<const uint64_t> words2,
                     fillCombine how) {
  switch (how) {
    case fillCombine::first:
      return fillArrayPackedWith(out, words1, words2, [](uint64_t a, uint64_t) { return a; });
    case fillCombine::andOp:
      return fillArrayPackedWith(out, words1, words2, [](uint64_t a, uint64_t b) { return a & b; });
    case fillCombine::andNotOp:
      return fillArrayPackedWith(out, words1, words2, [](uint64_t a, uint64_t b) { return a & ~b; });
    case fillCombine::xorOp:
      return fillArrayPackedWith(out, words1, words2, [](uint64_t a, uint64_t b) { return a ^ b; });
  }
}

KORVAND_TARGET_AVX512 void fillSetBitsWide(std::span<const uint64_t> words, uint32_t high, uint32_t* out,
                                           const uint32_t* end) {
  for (size_t k = 0; k < words.size(); ++k) {
    if (words[k] != 0) out = writeSetBits(words[k], high + static_cast<uint32_t>(64 * k), out, end);
  }
}

// The many-iterator's steps while its buffer has room for all values of
// the current word; returns how many values it wrote.
KORVAND_TARGET_AVX512 size_t nextWholeWordsWide(std::span<const uint64_t> words, uint32_t high, int& base,
                                                uint64_t& bitset, uint32_t* out, size_t room) {
  size_t n = 0;
  while (n < room) {
    if (bitset == 0) {
      if (base >= bitmapWords) break;  // already exhausted
      ++base;
      if (base >= bitmapWords) break;
      bitset = words[base];
      continue;
    }
    if (static_cast<size_t>(std::popcount(bitset)) > room - n) break;  // the part that fits goes value by value
    n = static_cast<size_t>(writeSetBits(bitset, high | static_cast<uint32_t>(64 * base), out + n, out + room) - out);
    bitset = 0;
  }
  return n;
}

// The run ends of eight words a step, each word's next one read beside it:
// the last word's next is taken as zero.
// (g++ 12 takes the undefined source of the header's shifts for an
// uninitialized value.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
KORVAND_TARGET_AVX512 size_t countRunsWide(const uint64_t* words) {
  __m512i total = _mm512_setzero_si512();
  int k = 0;
  for (; k + 8 < bitmapWords; k += 8) {
    __m512i w = _mm512_loadu_si512(words + k), after = _mm512_loadu_si512(words + k + 1);
    __m512i ends = _mm512_andnot_si512(_mm512_or_si512(_mm512_srli_epi64(w, 1), _mm512_slli_epi64(after, 63)), w);
    total = _mm512_add_epi64(total, _mm512_popcnt_epi64(ends));
  }
  __m512i w = _mm512_loadu_si512(words + k);
  __m512i after = _mm512_maskz_loadu_epi64(0x7f, words + k + 1);
  __m512i ends = _mm512_andnot_si512(_mm512_or_si512(_mm512_srli_epi64(w, 1), _mm512_slli_epi64(after, 63)), w);
  total = _mm512_add_epi64(total, _mm512_popcnt_epi64(ends));
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, total);
  size_t runs = 0;
  for (uint64_t lane : lanes) runs += lane;
  return runs;
}
#pragma GCC diagnostic pop

KORVAND_TARGET_AVX512 void listRunBoundsWide(const uint64_t* words, uint16_t* firsts, uint16_t* lasts) {
  const __m512i bytes = _mm512_load_si512(bytePositions), wordStep = _mm512_set1_epi16(64);
  __m512i base = _mm512_setzero_si512();
  for (int k = 0; k < bitmapWords; ++k, base = _mm512_add_epi16(base, wordStep)) {
    uint64_t starts = runStarts(words, k), ends = runEnds(words, k);
    if ((starts | ends) == 0) continue;  // no run begins or ends here: empty, or inside a run
    firsts = writeRunEdges(starts, bytes, base, firsts);
    lasts = writeRunEdges(ends, bytes, base, lasts);
  }
}

// The run starts and ends of eight words a step, each word's neighbours
// taken from the vectors beside it; only words where a run starts or ends
// are visited one by one. A run's start is written before its end, which
// then sets its length.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"  // as in countRunsWide
KORVAND_TARGET_AVX512 void listRunsWide(const uint64_t* words, void* out) {
  static_assert(sizeof(interval16) == 4 && offsetof(interval16, length) == 2);
  auto* runs = static_cast<interval16*>(out);
  size_t started = 0, ended = 0;
  alignas(64) uint64_t starts[8], ends[8];
  __m512i before = _mm512_setzero_si512(), cur = _mm512_loadu_si512(words);
  for (int k = 0; k < bitmapWords; k += 8) {
    __m512i next = k + 8 < bitmapWords ? _mm512_loadu_si512(words + k + 8) : _mm512_setzero_si512();
    __m512i below = _mm512_alignr_epi64(cur, before, 7), above = _mm512_alignr_epi64(next, cur, 1);
    __m512i s = _mm512_andnot_si512(_mm512_or_si512(_mm512_slli_epi64(cur, 1), _mm512_srli_epi64(below, 63)), cur);
    __m512i e = _mm512_andnot_si512(_mm512_or_si512(_mm512_srli_epi64(cur, 1), _mm512_slli_epi64(above, 63)), cur);
    __m512i edges = _mm512_or_si512(s, e);
    unsigned lanes = _mm512_test_epi64_mask(edges, edges);
    before = cur;
    cur = next;
    if (lanes == 0) continue;  // empty words, or inside one run
    _mm512_store_si512(starts, s);
    _mm512_store_si512(ends, e);
    for (; lanes != 0; lanes &= lanes - 1) {
      int j = std::countr_zero(lanes);
      int base = 64 * (k + j);
      for (uint64_t t = starts[j]; t != 0; t &= t - 1) runs[started++].start = static_cast<uint16_t>(base + std::countr_zero(t));
      for (uint64_t t = ends[j]; t != 0; t &= t - 1, ++ended) {
        runs[ended].length = static_cast<uint16_t>(base + std::countr_zero(t) - runs[ended].start);
      }
    }
  }
}
#pragma GCC diagnostic pop

KORVAND_TARGET_AVX512 void pairRunBoundsWide(const uint16_t* firsts, const uint16_t* lasts, size_t n, void* out) {
  auto* lanes = static_cast<uint8_t*>(out);
  // Lane i of the low result takes first i and length i, of the high one
  // first 16 + i and length 16 + i (indexes from 32 pick the second vector).
  alignas(64) static constexpr uint16_t lowPicks[32] = {0,  32, 1,  33, 2,  34, 3,  35, 4,  36, 5,
                                                         37, 6,  38, 7,  39, 8,  40, 9,  41, 10, 42,
                                                         11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
  const __m512i low = _mm512_load_si512(lowPicks);
  const __m512i high = _mm512_add_epi16(low, _mm512_set1_epi16(16));
  size_t r = 0;
  for (; r + 32 <= n; r += 32) {
    __m512i f = _mm512_loadu_si512(firsts + r);
    __m512i length = _mm512_sub_epi16(_mm512_loadu_si512(lasts + r), f);
    _mm512_storeu_si512(lanes + 4 * r, _mm512_permutex2var_epi16(f, low, length));
    _mm512_storeu_si512(lanes + 4 * (r + 16), _mm512_permutex2var_epi16(f, high, length));
  }
  for (; r < n; ++r) {
    uint32_t run = firsts[r] | static_cast<uint32_t>(lasts[r] - firsts[r]) << 16;
    std::memcpy(lanes + 4 * r, &run, sizeof run);
  }
}

}  // namespace korvand::roaring

#endif
