// The list codecs at level avx512: byte permutes over whole 64-byte
// registers, sixteen or thirty-two values or eight words a step.
#include "roaring/msgpack/lists_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "pkg/cpu/cpu.h"

namespace korvand::roaring::msgp::lists {

namespace {

struct permuteTables {
  // Output byte 8k+j: byte j from the end of word k's form, from the pair
  // of registers loaded at p and p + 8 (from 64 the second).
  alignas(64) uint8_t uint64Words[64];
  // A pair of steps from three registers loaded at p, p + 64 and p + 80:
  // the first eight words from the first two, the next eight from the
  // last two (from 64 the second of each pair).
  alignas(64) uint8_t uint64First[64];
  alignas(64) uint8_t uint64Next[64];
  // The encoders' way back: the source byte of each output byte, and the
  // output bytes that take the type byte.
  alignas(64) uint8_t putUint16Bytes[64];
  alignas(64) uint8_t putUint64Low[64];
  alignas(64) uint8_t putUint64High[64];
  uint64_t putUint16Forms = 0;
  uint64_t putUint64Forms = 0;
  // Sixty-four values from two registers as three whole registers of
  // forms: the source byte of each output byte (of the first register,
  // from 64 the second, in the last output register the second alone), and
  // the output bytes that take a value byte, not the type byte.
  alignas(64) uint8_t putWideBytes[3][64];
  uint64_t putWideData[3] = {};
  // Thirty-two values a step from two registers, the second loaded 32
  // bytes on: output bytes 2k+1, 2k index the high, low byte of form k in
  // the pair (below 64 the first register, from 64 the second), and each
  // value's lane before it, lane 0 taking the last lane of the step before.
  alignas(64) uint8_t uint16PairValues[64];
  alignas(64) uint16_t pairPrevious[32];
  // Sixty-four values from three registers loaded 64 bytes apart: values
  // 0-31 from the first two, 32-63 from the last two, each output byte
  // indexing its byte in its pair (from 64 the second).
  alignas(64) uint8_t uint16FirstHalf[64];
  alignas(64) uint8_t uint16SecondHalf[64];
};

constexpr permuteTables makePermuteTables() {
  permuteTables t{};
  for (int k = 0; k < 8; ++k) {
    for (int j = 0; j < 8; ++j) {
      const int at = 9 * k + 8 - j;
      t.uint64Words[8 * k + j] = static_cast<uint8_t>(at < 64 ? at : 64 + at - 8);
      t.uint64First[8 * k + j] = static_cast<uint8_t>(at);
      const int next = 72 + at - 64;  // in the register at p + 64
      t.uint64Next[8 * k + j] = static_cast<uint8_t>(next < 64 ? next : 64 + next - 16);
    }
  }
  for (int k = 0; k < 16; ++k) {
    t.putUint16Bytes[3 * k + 1] = static_cast<uint8_t>(2 * k + 1);
    t.putUint16Bytes[3 * k + 2] = static_cast<uint8_t>(2 * k);
    t.putUint16Forms |= uint64_t{1} << (3 * k);
  }
  for (int at = 0; at < 192; ++at) {
    int k = at / 3, part = at % 3;  // part 0 the type byte, 1 the high byte, 2 the low byte
    if (part == 0) continue;
    int from = 2 * k + (part == 1 ? 1 : 0);
    t.putWideBytes[at / 64][at % 64] = static_cast<uint8_t>(at >= 128 ? from - 64 : from);
    t.putWideData[at / 64] |= uint64_t{1} << (at % 64);
  }
  for (int k = 0; k < 8; ++k) {
    for (int j = 0; j < 8; ++j) {
      int at = 9 * k + 1 + j;  // big-endian: the word's byte 7 - j
      uint8_t from = static_cast<uint8_t>(8 * k + 7 - j);
      (at < 64 ? t.putUint64Low[at] : t.putUint64High[at - 64]) = from;
    }
    t.putUint64Forms |= uint64_t{1} << (9 * k);
  }
  auto inPair = [](int at) { return static_cast<uint8_t>(at < 64 ? at : at - 32 + 64); };
  for (int k = 0; k < 32; ++k) {
    t.uint16PairValues[2 * k] = inPair(3 * k + 2);
    t.uint16PairValues[2 * k + 1] = inPair(3 * k + 1);
  }
  for (int k = 0; k < 32; ++k) {
    t.uint16FirstHalf[2 * k] = static_cast<uint8_t>(3 * k + 2);
    t.uint16FirstHalf[2 * k + 1] = static_cast<uint8_t>(3 * k + 1);
    t.uint16SecondHalf[2 * k] = static_cast<uint8_t>(96 + 3 * k + 2 - 64);
    t.uint16SecondHalf[2 * k + 1] = static_cast<uint8_t>(96 + 3 * k + 1 - 64);
  }
  t.pairPrevious[0] = 32 + 31;
  for (int k = 1; k < 32; ++k) t.pairPrevious[k] = static_cast<uint16_t>(k - 1);
  return t;
}

constexpr permuteTables permutes = makePermuteTables();

}  // namespace

// Thirty-two values a step from 96 bytes while they are in the three-byte
// form, the writer's form of every value from 256 on; a step whose values
// or input run short takes as many as there are. A value in a shorter form
// ends its step there: the values before it are kept, it and the short
// values right after it are read one by one, and the steps go on behind
// them, so that the odd small value of a sparse list costs about one step.
// Returns how many were read, p moving past them, stopping before a value
// in any other form or one that the input cuts. Each value is compared
// with the one before (`before`, below 0 for none, ahead of the first),
// and `rising` turns false where one does not exceed it; a first value of
// 0 without one before may also turn it false. Stores write only values of
// the list: whole registers while 32 or more are left, masked ones for the
// last.
KORVAND_TARGET_AVX512 size_t permutedUint16s(const uint8_t*& at, const uint8_t* end, uint16_t* out, size_t n,
                                             int before, bool& rising) {
  const __m512i order = _mm512_load_si512(permutes.uint16PairValues);
  const __m512i firstHalf = _mm512_load_si512(permutes.uint16FirstHalf);
  const __m512i secondHalf = _mm512_load_si512(permutes.uint16SecondHalf);
  const __m512i previous = _mm512_load_si512(permutes.pairPrevious);
  const __m512i form = _mm512_set1_epi8(static_cast<char>(0xcd));
  // Type bytes 0-21 in the first register, 22-31 in the second.
  constexpr uint64_t formsFirst = 0x9249249249249249ull, formsSecond = 0x2492492400000000ull;
  const uint8_t* p = at;
  size_t i = 0;
  int prev = before;
  // The least rise over the value before, lane by lane: a lane that ever
  // holds 0 saw a value not above the one before.
  __m512i least = _mm512_set1_epi16(-1);
  bool falls = false;  // among the values read one by one
  while (i < n) {
    __m512i last = _mm512_set1_epi16(static_cast<short>(prev < 0 ? 0 : prev));  // in lane 31
    // Whole steps, as many as both the list and the input hold, two at a
    // time from three registers while their values are all in the form.
    size_t steps = std::min((n - i) / 32, static_cast<size_t>(end - p) / 96);
    for (; steps >= 2; steps -= 2) {
      const __m512i in0 = _mm512_loadu_si512(p), in1 = _mm512_loadu_si512(p + 64), in2 = _mm512_loadu_si512(p + 128);
      // The 64 type bytes: 0-21 in the first register, 22-42 in the
      // second, 43-63 in the third.
      constexpr uint64_t forms0 = 0x9249249249249249ull, forms1 = 0x4924924924924924ull,
                         forms2 = 0x2492492492492492ull;
      if (!_kortestz_mask64_u8(_mm512_mask_cmpneq_epi8_mask(forms0, in0, form) |
                                   _mm512_mask_cmpneq_epi8_mask(forms2, in2, form),
                               _mm512_mask_cmpneq_epi8_mask(forms1, in1, form))) {
        break;
      }
      const __m512i first = _mm512_permutex2var_epi8(in0, firstHalf, in1);
      const __m512i second = _mm512_permutex2var_epi8(in1, secondHalf, in2);
      _mm512_storeu_si512(out + i, first);
      _mm512_storeu_si512(out + i + 32, second);
      least = _mm512_min_epu16(least, _mm512_subs_epu16(first, _mm512_permutex2var_epi16(first, previous, last)));
      least = _mm512_min_epu16(least, _mm512_subs_epu16(second, _mm512_permutex2var_epi16(second, previous, first)));
      last = second;
      p += 192;
      i += 64;
    }
    for (; steps > 0; --steps) {
      const __m512i in0 = _mm512_loadu_si512(p), in1 = _mm512_loadu_si512(p + 32);
      if (!_kortestz_mask64_u8(_mm512_mask_cmpneq_epi8_mask(formsFirst, in0, form),
                               _mm512_mask_cmpneq_epi8_mask(formsSecond, in1, form))) {
        break;
      }
      const __m512i got = _mm512_permutex2var_epi8(in0, order, in1);
      _mm512_storeu_si512(out + i, got);
      least = _mm512_min_epu16(least, _mm512_subs_epu16(got, _mm512_permutex2var_epi16(got, previous, last)));
      last = got;
      p += 96;
      i += 32;
    }
    // One step of fewer: up to a value in another form, or the last
    // values of the list or of the input.
    const size_t m = std::min({n - i, size_t{32}, static_cast<size_t>(end - p) / 3});
    if (m > 0) {
      const size_t bytes = 3 * m;
      const uint64_t first = bytes >= 64 ? ~0ull : (1ull << bytes) - 1;
      const uint64_t second = bytes <= 32 ? 0 : bytes == 96 ? ~0ull : (1ull << (bytes - 32)) - 1;
      const __m512i in0 = _mm512_maskz_loadu_epi8(first, p), in1 = _mm512_maskz_loadu_epi8(second, p + 32);
      const uint64_t bad0 = _mm512_mask_cmpneq_epi8_mask(formsFirst & first, in0, form);
      const uint64_t bad1 = _mm512_mask_cmpneq_epi8_mask(formsSecond & second, in1, form);
      const size_t good = bad0 != 0   ? static_cast<size_t>(__builtin_ctzll(bad0)) / 3
                          : bad1 != 0 ? (static_cast<size_t>(__builtin_ctzll(bad1)) + 32) / 3
                                      : m;
      const __mmask32 kept = static_cast<__mmask32>(good == 32 ? ~0u : (1u << good) - 1);
      const __m512i got = _mm512_permutex2var_epi8(in0, order, in1);
      _mm512_mask_storeu_epi16(out + i, kept, got);
      least = _mm512_mask_min_epu16(least, kept, least,
                                    _mm512_subs_epu16(got, _mm512_permutex2var_epi16(got, previous, last)));
      p += 3 * good;
      i += good;
    }
    // The values in shorter forms up to the next in the three-byte form.
    prev = i > 0 ? out[i - 1] : before;
    const size_t from = i;
    while (i < n && p != end) {
      uint16_t v;
      if (p[0] <= 0x7f) {
        v = p[0];
        p += 1;
      } else if (p[0] == 0xcc && end - p >= 2) {
        v = p[1];
        p += 2;
      } else {
        break;
      }
      falls |= prev >= static_cast<int>(v);
      out[i++] = v;
      prev = v;
    }
    if (i == from) break;  // a form the caller reads, or the end of the input
  }
  at = p;
  if (falls || _mm512_cmpeq_epu16_mask(least, _mm512_setzero_si512()) != 0) rising = false;
  return i;
}

// Eight words a step from 72 bytes while all eight are in the nine-byte
// form, byte-swapped as they are moved, their set bits added to `bits`.
// Each step's bytes are loaded as two whole registers that overlap, at p
// and p + 8, which reach no further than the step.
KORVAND_TARGET_AVX512 size_t permutedUint64s(const uint8_t*& at, const uint8_t* end, uint64_t* out, size_t n,
                                             uint64_t& bits) {
  const __m512i words = _mm512_load_si512(permutes.uint64Words);
  // The type bytes of the eight forms all lie in the first 64 bytes.
  constexpr __mmask64 wordForms = 0x8040201008040201ull;
  const __m512i form = _mm512_set1_epi8(static_cast<char>(0xcf));
  const uint8_t* p = at;
  __m512i count = _mm512_setzero_si512();
  size_t i = 0;
  // Two steps at once while the input holds them, their checks joined.
  const __m512i firstWords = _mm512_load_si512(permutes.uint64First);
  const __m512i nextWords = _mm512_load_si512(permutes.uint64Next);
  // Type bytes of the second eight: words 8-14 in the register at p + 64,
  // word 15 in the one at p + 80.
  constexpr __mmask64 nextForms = 0x4020100804020100ull, lastForm = uint64_t{1} << 55;
  while (n - i >= 16 && end - p >= 144) {
    __m512i first = _mm512_loadu_si512(p), second = _mm512_loadu_si512(p + 64), third = _mm512_loadu_si512(p + 80);
    if (!_kortestz_mask64_u8(_mm512_mask_cmpneq_epi8_mask(wordForms, first, form) |
                                 _mm512_mask_cmpneq_epi8_mask(lastForm, third, form),
                             _mm512_mask_cmpneq_epi8_mask(nextForms, second, form))) {
      break;
    }
    __m512i got0 = _mm512_permutex2var_epi8(first, firstWords, second);
    __m512i got1 = _mm512_permutex2var_epi8(second, nextWords, third);
    _mm512_storeu_si512(out + i, got0);
    _mm512_storeu_si512(out + i + 8, got1);
    count = _mm512_add_epi64(count, _mm512_add_epi64(_mm512_popcnt_epi64(got0), _mm512_popcnt_epi64(got1)));
    p += 144;
    i += 16;
  }
  while (n - i >= 8 && end - p >= 72) {
    __m512i low = _mm512_loadu_si512(p);
    __m512i high = _mm512_loadu_si512(p + 8);
    if (_mm512_mask_cmpneq_epi8_mask(wordForms, low, form) != 0) break;
    __m512i got = _mm512_permutex2var_epi8(low, words, high);
    _mm512_storeu_si512(out + i, got);
    count = _mm512_add_epi64(count, _mm512_popcnt_epi64(got));
    p += 72;
    i += 8;
  }
  at = p;
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, count);
  for (uint64_t lane : lanes) bits += lane;
  return i;
}

// Sixty-four or sixteen values a step where all of them take the
// three-byte form: their bytes permuted into place behind the type bytes.
KORVAND_TARGET_AVX512 uint8_t* permutedPutUint16s(uint8_t* p, const uint16_t* v, size_t n) {
  const __m512i order = _mm512_load_si512(permutes.putUint16Bytes);
  const __m512i forms = _mm512_set1_epi8(static_cast<char>(0xcd));
  const __m512i small = _mm512_set1_epi16(0x100);
  size_t i = 0;
  while (n - i >= 16) {
    // Sixty-four values a step while none is small: three whole registers
    // out of two, with no narrower stores.
    if (n - i >= 64) {
      const __m512i wide0 = _mm512_load_si512(permutes.putWideBytes[0]);
      const __m512i wide1 = _mm512_load_si512(permutes.putWideBytes[1]);
      const __m512i wide2 = _mm512_load_si512(permutes.putWideBytes[2]);
      do {
        __m512i first = _mm512_loadu_si512(v + i), second = _mm512_loadu_si512(v + i + 32);
        if ((_mm512_cmplt_epu16_mask(first, small) | _mm512_cmplt_epu16_mask(second, small)) != 0) break;
        _mm512_storeu_si512(p, _mm512_mask_permutexvar_epi8(forms, permutes.putWideData[0], wide0, first));
        _mm512_storeu_si512(p + 64, _mm512_mask_blend_epi8(permutes.putWideData[1], forms,
                                                           _mm512_permutex2var_epi8(first, wide1, second)));
        _mm512_storeu_si512(p + 128, _mm512_mask_permutexvar_epi8(forms, permutes.putWideData[2], wide2, second));
        p += 192;
        i += 64;
      } while (n - i >= 64);
      if (n - i < 16) break;
    }
    __m512i values = _mm512_maskz_loadu_epi16(0xffff, v + i);
    if (_mm512_mask_cmplt_epu16_mask(0xffff, values, small) != 0) {
      p = putUint16(p, v[i++]);  // a small value among the sixteen
      continue;
    }
    __m512i bytes = _mm512_maskz_permutexvar_epi8(~0ull, order, values);
    __m512i out = _mm512_mask_blend_epi8(permutes.putUint16Forms, bytes, forms);
    // The 48 bytes as two plain stores: a masked store, or whole
    // registers overlapping from step to step, hold the loop back.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_maskz_extracti64x4_epi64(0xf, out, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), _mm512_maskz_extracti32x4_epi32(0xf, out, 2));
    p += 48;
    i += 16;
  }
  return putUint16sPortable(p, v + i, n - i);
}

// Eight words a step where all eight take the nine-byte form.
KORVAND_TARGET_AVX512 uint8_t* permutedPutUint64s(uint8_t* p, const uint64_t* v, size_t n) {
  const __m512i low = _mm512_load_si512(permutes.putUint64Low);
  const __m512i high = _mm512_load_si512(permutes.putUint64High);
  const __m512i forms = _mm512_set1_epi8(static_cast<char>(0xcf));
  const __m512i narrow = _mm512_set1_epi64(0xffffffff);
  size_t i = 0;
  while (n - i >= 8) {
    __m512i words = _mm512_loadu_si512(v + i);
    if (_mm512_cmple_epu64_mask(words, narrow) != 0) break;
    __m512i first = _mm512_maskz_permutexvar_epi8(~0ull, low, words);
    __m512i rest = _mm512_maskz_permutexvar_epi8(~0ull, high, words);
    _mm512_storeu_si512(p, _mm512_mask_blend_epi8(permutes.putUint64Forms, first, forms));
    // The last eight bytes as a plain store: a masked one holds the loop back.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 64), _mm512_maskz_extracti32x4_epi32(0xf, rest, 0));
    p += 72;
    i += 8;
  }
  return putUint64sPortable(p, v + i, n - i);
}

}  // namespace korvand::roaring::msgp::lists

#endif
