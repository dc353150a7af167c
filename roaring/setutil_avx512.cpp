// The sorted-set kernels at level avx512: blocks of eight values against
// blocks of eight for intersections and differences, blockwise merges and
// sorting networks for unions, and values widened sixteen at a time.
#include "roaring/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>

#include "pkg/cpu/cpu.h"

namespace korvand::roaring {

namespace {

// Blocks of eight values against blocks of eight: every pair of a block of
// each set compared at once with 512-bit vectors, the matches packed by the
// vector unit's compress. The walk advances the block whose last value is
// smaller (both when equal), so each pair of blocks whose ranges overlap is
// compared exactly once.

// Bit l is set where lane l of a equals some lane of b. Lane l of group g
// of the 32 lanes holds a's lane l (first table) and meets b's lanes l + g
// and l + g + 4, mod 8 (the other two).
alignas(64) constexpr uint16_t turnedLanes[3][32] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7},
    {0, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 0, 2, 3, 4, 5, 6, 7, 0, 1, 3, 4, 5, 6, 7, 0, 1, 2},
    {4, 5, 6, 7, 0, 1, 2, 3, 5, 6, 7, 0, 1, 2, 3, 4, 6, 7, 0, 1, 2, 3, 4, 5, 7, 0, 1, 2, 3, 4, 5, 6},
};

KORVAND_TARGET_AVX512 inline unsigned membersOf(__m128i a, __m128i b) {
  __m512i wideA = _mm512_zextsi128_si512(a), wideB = _mm512_zextsi128_si512(b);
  __m512i as = _mm512_permutexvar_epi16(_mm512_load_si512(turnedLanes[0]), wideA);
  __m512i turned = _mm512_permutexvar_epi16(_mm512_load_si512(turnedLanes[1]), wideB);
  __m512i turnedHalf = _mm512_permutexvar_epi16(_mm512_load_si512(turnedLanes[2]), wideB);
  __mmask32 m = _mm512_cmpeq_epi16_mask(as, turned) | _mm512_cmpeq_epi16_mask(as, turnedHalf);
  return (m | m >> 8 | m >> 16 | m >> 24) & 0xff;
}

// Writes the lanes of a whose bits are set in keep at out; returns how many.
KORVAND_TARGET_AVX512 inline int packLanes(__m128i a, unsigned keep, uint16_t* out) {
  int count = _mm_popcnt_u32(keep);
  _mm_mask_storeu_epi16(out, static_cast<__mmask8>((1u << count) - 1),
                        _mm_maskz_compress_epi16(static_cast<__mmask8>(keep), a));
  return count;
}

KORVAND_TARGET_AVX512 inline __m128i blockAt(values16 s, size_t at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
}

}  // namespace

// The common values while both sets have a whole block left; buffer null
// counts only. In place (buffer at set1) every write lands at or below
// values already read.
KORVAND_TARGET_AVX512 blockWalk intersectBlocks(values16 set1, values16 set2, uint16_t* buffer) {
  blockWalk w;
  size_t n1 = set1.size(), n2 = set2.size();
  while (w.i + 8 <= n1 && w.j + 8 <= n2) {
    __m128i a = blockAt(set1, w.i);
    unsigned common = membersOf(a, blockAt(set2, w.j));
    if (common != 0) {
      w.written += buffer ? packLanes(a, common, buffer + w.written) : _mm_popcnt_u32(common);
    }
    uint16_t last1 = set1[w.i + 7], last2 = set2[w.j + 7];
    if (last1 <= last2) w.i += 8;
    if (last2 <= last1) w.j += 8;
  }
  return w;
}

// Whether the sets share a value in the blocks the walk compares while both
// have a whole block left; w then says where a merge of the rest begins.
KORVAND_TARGET_AVX512 bool blocksMeet(values16 set1, values16 set2, blockWalk& w) {
  size_t n1 = set1.size(), n2 = set2.size();
  while (w.i + 8 <= n1 && w.j + 8 <= n2) {
    if (membersOf(blockAt(set1, w.i), blockAt(set2, w.j)) != 0) return true;
    uint16_t last1 = set1[w.i + 7], last2 = set2[w.j + 7];
    if (last1 <= last2) w.i += 8;
    if (last2 <= last1) w.j += 8;
  }
  return false;
}

// set1's values that set2 lacks, while both have a whole block left. A block
// of set1 is written once the walk leaves it, without the values any block
// of set2 matched.
KORVAND_TARGET_AVX512 blockWalk differenceBlocks(values16 set1, values16 set2, uint16_t* buffer) {
  blockWalk w;
  size_t n1 = set1.size(), n2 = set2.size();
  unsigned matched = 0;
  while (w.i + 8 <= n1 && w.j + 8 <= n2) {
    __m128i a = blockAt(set1, w.i);
    matched |= membersOf(a, blockAt(set2, w.j));
    uint16_t last1 = set1[w.i + 7], last2 = set2[w.j + 7];
    if (last1 <= last2) {
      w.written += packLanes(a, ~matched & 0xff, buffer + w.written);
      matched = 0;
      w.i += 8;
    }
    if (last2 <= last1) w.j += 8;
  }
  // The block the walk stopped in may have matched set2's blocks before j:
  // the rest is taken from set2's first value not below the block's first.
  if (w.i < n1) {
    w.j = static_cast<size_t>(std::lower_bound(set2.begin(), set2.begin() + static_cast<ptrdiff_t>(w.j), set1[w.i]) -
                              set2.begin());
  }
  return w;
}

namespace {

// Sorts a 16-lane vector whose lanes 0-7 ascend and lanes 8-15 descend
// (a bitonic sequence): four rounds of compare-exchange between lanes at
// distance 8, 4, 2 and 1.
alignas(32) constexpr uint16_t partnerLanes[4][16] = {
    {8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7},
    {4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11},
    {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13},
    {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14},
};
// Lanes that take the larger of a pair in each round: those with the bit of
// that round's distance set.
constexpr __mmask16 upperLanes[4] = {0xff00, 0xf0f0, 0xcccc, 0xaaaa};

KORVAND_TARGET_AVX512 inline __m256i sortBitonic(__m256i v) {
  for (int round = 0; round < 4; ++round) {
    __m256i partner =
        _mm256_permutexvar_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(partnerLanes[round])), v);
    v = _mm256_mask_blend_epi16(upperLanes[round], _mm256_min_epu16(v, partner), _mm256_max_epu16(v, partner));
  }
  return v;
}

// The 16 values of two ascending blocks, ascending.
KORVAND_TARGET_AVX512 inline __m256i mergeBlocks(__m128i a, __m128i b) {
  const __m256i order = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 23, 22, 21, 20, 19, 18, 17, 16);
  return sortBitonic(_mm256_permutex2var_epi16(_mm256_zextsi128_si256(a), order, _mm256_zextsi128_si256(b)));
}

// Writes the values of an ascending block of the merged stream that the
// result keeps: for the union those that differ from the value before them,
// for the symmetric difference those that differ from the values before and
// after them (a common value comes twice, side by side). before holds the
// stream's previous block (its lane 7 counts) and becomes this block; after
// is the stream's value that follows the block. Returns how many it wrote.
template <bool keepCommon>
KORVAND_TARGET_AVX512 inline int writeKept(__m128i block, __m128i& before, uint16_t after, uint16_t* out) {
  __m128i previous = _mm_alignr_epi8(block, before, 14);
  unsigned keep = _mm_cmpneq_epi16_mask(block, previous);
  if constexpr (!keepCommon) {
    __m128i following = _mm_alignr_epi8(_mm_set1_epi16(static_cast<int16_t>(after)), block, 2);
    keep &= _mm_cmpneq_epi16_mask(block, following);
  }
  before = block;
  return packLanes(block, keep, out);
}

// The merge while both sets have a whole block left to load; the values not
// written yet (the carried block and the sets from i and j on) are finished
// by finishMerge. The next block is taken from the set whose next value is
// smaller, so every value passed on is at most every value not loaded yet,
// and the value after a block is the least of the carried block's first and
// both sets' next. In place (set1 at the top of buffer's storage) the writes
// stay below the values of set1 not read yet.
struct mergeWalk {
  size_t i = 0, j = 0;
  int written = 0;
  alignas(16) uint16_t carried[8];
  uint16_t previous = 0;  // the last value passed on before the carried block
};

template <bool keepCommon>
KORVAND_TARGET_AVX512 mergeWalk mergeBlockwise(values16 set1, values16 set2, uint16_t* buffer) {
  mergeWalk w;
  size_t n1 = set1.size(), n2 = set2.size();
  __m256i merged = mergeBlocks(blockAt(set1, 0), blockAt(set2, 0));
  w.i = w.j = 8;
  // Lane 7 one below the first value, so that the first counts as new.
  __m128i before = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(std::min(set1[0], set2[0]) - 1)));
  while (true) {
    __m128i low = _mm256_castsi256_si128(merged), high = _mm256_extracti128_si256(merged, 1);
    bool more = w.i + 8 <= n1 && w.j + 8 <= n2;
    uint16_t after = static_cast<uint16_t>(_mm_extract_epi16(high, 0));
    if constexpr (!keepCommon) {
      if (w.i < n1) after = std::min(after, set1[w.i]);
      if (w.j < n2) after = std::min(after, set2[w.j]);
    }
    w.written += writeKept<keepCommon>(low, before, after, buffer + w.written);
    if (!more) {
      _mm_store_si128(reinterpret_cast<__m128i*>(w.carried), high);
      break;
    }
    __m128i next;
    if (set1[w.i] <= set2[w.j]) {
      next = blockAt(set1, w.i);
      w.i += 8;
    } else {
      next = blockAt(set2, w.j);
      w.j += 8;
    }
    merged = mergeBlocks(high, next);
  }
  w.previous = static_cast<uint16_t>(_mm_extract_epi16(before, 7));
  return w;
}

// Finishes the merge from the carried block and both sets' rest, value by
// value in ascending order, with the same rule for what is kept.
template <bool keepCommon>
int finishMerge(const mergeWalk& w, values16 rest1, values16 rest2, uint16_t* out) {
  const uint16_t* c = w.carried;
  size_t kc = 0, k1 = 0, k2 = 0, pos = 0;
  constexpr uint32_t none = 0x10000;
  auto take = [&]() -> uint32_t {
    uint32_t vc = kc < 8 ? c[kc] : none, v1 = k1 < rest1.size() ? rest1[k1] : none,
             v2 = k2 < rest2.size() ? rest2[k2] : none;
    if (vc <= v1 && vc <= v2 && vc != none) {
      ++kc;
      return vc;
    }
    if (v1 <= v2 && v1 != none) {
      ++k1;
      return v1;
    }
    if (v2 != none) ++k2;
    return v2;
  };
  uint32_t previous = w.previous, current = take();
  while (current != none) {
    uint32_t next = take();
    if (current != previous && (keepCommon || current != next)) out[pos++] = static_cast<uint16_t>(current);
    previous = current;
    current = next;
  }
  return static_cast<int>(pos);
}

// Unions of two sets of at most 128 values each, sorted whole in vector
// registers: the second set reversed after the first (each padded with
// 0xFFFF to whole registers) is one bitonic sequence, which a fixed network
// of compare-exchange rounds sorts without a branch on the values. Every
// value is loaded before the first is written, so the in-place form's
// overlapping storage is safe. The padding is dropped as it is written,
// and a real 0xFFFF, always the last value, is appended at the end.
constexpr size_t networkSide = 128;

KORVAND_TARGET_AVX512 inline __m512i loadPadded(values16 s, size_t at) {
  if (at >= s.size()) return _mm512_set1_epi16(-1);
  size_t left = s.size() - at;
  __mmask32 lanes = left >= 32 ? ~__mmask32{0} : static_cast<__mmask32>((uint32_t{1} << left) - 1);
  return _mm512_mask_loadu_epi16(_mm512_set1_epi16(-1), lanes, s.data() + at);
}

// Lanes l and l ^ d exchanged so that the lower one holds the smaller. The
// zero-masking forms of the shuffles, with every lane kept, spare the
// compiler's warning about the plain forms' undefined source.
template <int d>
KORVAND_TARGET_AVX512 inline __m512i exchangeLanes(__m512i v) {
  constexpr __mmask16 all = 0xffff;
  constexpr __mmask8 allPairs = 0xff;
  __m512i partner;
  __mmask32 upper;
  if constexpr (d == 16) {
    partner = _mm512_maskz_shuffle_i64x2(allPairs, v, v, _MM_SHUFFLE(1, 0, 3, 2));
    upper = 0xffff0000;
  } else if constexpr (d == 8) {
    partner = _mm512_maskz_shuffle_i64x2(allPairs, v, v, _MM_SHUFFLE(2, 3, 0, 1));
    upper = 0xff00ff00;
  } else if constexpr (d == 4) {
    partner = _mm512_maskz_shuffle_epi32(all, v, _MM_PERM_BADC);
    upper = 0xf0f0f0f0;
  } else if constexpr (d == 2) {
    partner = _mm512_maskz_shuffle_epi32(all, v, _MM_PERM_CDAB);
    upper = 0xcccccccc;
  } else {
    partner = _mm512_maskz_rol_epi32(all, v, 16);
    upper = 0xaaaaaaaa;
  }
  return _mm512_mask_blend_epi16(upper, _mm512_min_epu16(v, partner), _mm512_max_epu16(v, partner));
}

// H registers of 32 lanes for each set.
template <int H>
KORVAND_TARGET_AVX512 int unionNetwork(values16 set1, values16 set2, uint16_t* out) {
  constexpr int R = 2 * H;
  bool lastIsTop = set1.back() == 0xffff || set2.back() == 0xffff;
  const __m512i reversed = _mm512_set_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                            21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  __m512i v[R];
#pragma GCC unroll 8
  for (int r = 0; r < H; ++r) v[r] = loadPadded(set1, 32 * static_cast<size_t>(r));
#pragma GCC unroll 8
  for (int r = 0; r < H; ++r) {
    v[R - 1 - r] = _mm512_permutexvar_epi16(reversed, loadPadded(set2, 32 * static_cast<size_t>(r)));
  }
#pragma GCC unroll 4
  for (int d = H; d >= 1; d /= 2) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      if ((r & d) != 0) continue;
      __m512i low = _mm512_min_epu16(v[r], v[r + d]);
      v[r + d] = _mm512_max_epu16(v[r], v[r + d]);
      v[r] = low;
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    v[r] = exchangeLanes<1>(exchangeLanes<2>(exchangeLanes<4>(exchangeLanes<8>(exchangeLanes<16>(v[r])))));
  }
  // Lane l of the shifted stream holds the value before lane l.
  const __m512i before = _mm512_set_epi16(30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12,
                                          11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 63);
  const __m512i top = _mm512_set1_epi16(-1);
  int written = 0;
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    __m512i previous = _mm512_permutex2var_epi16(v[r], before, r == 0 ? v[0] : v[r - 1]);
    __mmask32 keep = _mm512_cmpneq_epi16_mask(v[r], previous) & _mm512_cmpneq_epi16_mask(v[r], top);
    if (r == 0) keep |= _mm512_cmpneq_epi16_mask(v[0], top) & 1;
    int count = _mm_popcnt_u32(keep);
    __mmask32 lanes = count == 32 ? ~__mmask32{0} : static_cast<__mmask32>((uint32_t{1} << count) - 1);
    _mm512_mask_storeu_epi16(out + written, lanes, _mm512_maskz_compress_epi16(keep, v[r]));
    written += count;
  }
  if (lastIsTop) out[written++] = 0xffff;
  return written;
}

}  // namespace

bool unionSmall(values16 set1, values16 set2, uint16_t* buffer, int& count) {
  size_t larger = std::max(set1.size(), set2.size());
  if (set1.empty() || set2.empty() || larger > networkSide || set1.size() + set2.size() < 16 ||
      !cpu::atLeast(cpu::Level::avx512)) {
    return false;
  }
  count = larger <= 32 ? unionNetwork<1>(set1, set2, buffer)
          : larger <= 64 ? unionNetwork<2>(set1, set2, buffer)
                         : unionNetwork<4>(set1, set2, buffer);
  return true;
}

bool mergeWide(values16 set1, values16 set2, uint16_t* buffer, int& count, bool keepCommon) {
  if (set1.size() < 16 || set2.size() < 16 || !cpu::atLeast(cpu::Level::avx512)) return false;
  if (keepCommon) {
    mergeWalk w = mergeBlockwise<true>(set1, set2, buffer);
    count = w.written + finishMerge<true>(w, set1.subspan(w.i), set2.subspan(w.j), buffer + w.written);
  } else {
    mergeWalk w = mergeBlockwise<false>(set1, set2, buffer);
    count = w.written + finishMerge<false>(w, set1.subspan(w.i), set2.subspan(w.j), buffer + w.written);
  }
  return true;
}

// Sixteen values a step, the last step masked to what is left.
KORVAND_TARGET_AVX512 void widenWide(values16 values, uint32_t high, uint32_t* out) {
  const __m512i top = _mm512_set1_epi32(static_cast<int>(high));
  size_t n = values.size(), i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values.data() + i));
    _mm512_storeu_si512(out + i, _mm512_or_si512(_mm512_maskz_cvtepu16_epi32(0xffff, low), top));
  }
  if (i < n) {
    __mmask16 lanes = static_cast<__mmask16>((1u << (n - i)) - 1);
    __m256i low = _mm256_maskz_loadu_epi16(lanes, values.data() + i);
    _mm512_mask_storeu_epi32(out + i, lanes, _mm512_or_si512(_mm512_maskz_cvtepu16_epi32(0xffff, low), top));
  }
}

KORVAND_TARGET_AVX512 void countUpWide(uint32_t first, size_t count, uint32_t* out) {
  __m512i next = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(first)),
                                  _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  const __m512i step = _mm512_set1_epi32(16);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    _mm512_storeu_si512(out + i, next);
    next = _mm512_add_epi32(next, step);
  }
  if (i < count) _mm512_mask_storeu_epi32(out + i, static_cast<__mmask16>((1u << (count - i)) - 1), next);
}

}  // namespace korvand::roaring

#endif
