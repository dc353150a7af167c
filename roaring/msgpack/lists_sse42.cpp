// The list codecs at level sse42: byte shuffles of eight values a step.
#include "roaring/msgpack/lists_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "pkg/cpu/cpu.h"

namespace korvand::roaring::msgp::lists {

// Eight values a step where all eight take the three-byte form: their bytes
// shuffled into place behind the form bytes.
KORVAND_TARGET_SSE42 uint8_t* putUint16sShuffled(uint8_t* p, const uint16_t* v, size_t n) {
  const __m128i firstOrder = _mm_setr_epi8(-1, 1, 0, -1, 3, 2, -1, 5, 4, -1, 7, 6, -1, 9, 8, -1);
  const __m128i firstForms = _mm_setr_epi8(-51, 0, 0, -51, 0, 0, -51, 0, 0, -51, 0, 0, -51, 0, 0, -51);
  const __m128i restOrder = _mm_setr_epi8(11, 10, -1, 13, 12, -1, 15, 14, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i restForms = _mm_setr_epi8(0, 0, -51, 0, 0, -51, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  while (i + 8 <= n) {
    __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_srli_epi16(values, 8), zero)) != 0) {
      p = putUint16(p, v[i++]);  // a small value among the eight
      continue;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(_mm_shuffle_epi8(values, firstOrder), firstForms));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm_or_si128(_mm_shuffle_epi8(values, restOrder), restForms));
    p += 24;
    i += 8;
  }
  return putUint16sPortable(p, v + i, n - i);
}

// Eight values a step while the next eight are all in the three-byte form:
// their forms checked and their bytes shuffled out. Returns how many were
// read; p moves past them.
KORVAND_TARGET_SSE42 size_t shuffledUint16s(const uint8_t*& p, const uint8_t* end, uint16_t* out, size_t n) {
  const __m128i form = _mm_set1_epi8(static_cast<char>(0xcd));
  const __m128i firstOrder = _mm_setr_epi8(2, 1, 5, 4, 8, 7, 11, 10, 14, 13, -1, -1, -1, -1, -1, -1);
  const __m128i restOrder = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 4, 3, 7, 6);
  size_t i = 0;
  while (i + 8 <= n && end - p >= 24) {
    __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i rest = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
    bool forms = (_mm_movemask_epi8(_mm_cmpeq_epi8(first, form)) & 0x9249) == 0x9249 &&
                 (_mm_movemask_epi8(_mm_cmpeq_epi8(rest, form)) & 0x24) == 0x24;
    if (!forms) break;
    __m128i values = _mm_or_si128(_mm_shuffle_epi8(first, firstOrder), _mm_shuffle_epi8(rest, restOrder));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), values);
    p += 24;
    i += 8;
  }
  return i;
}

}  // namespace korvand::roaring::msgp::lists

#endif
