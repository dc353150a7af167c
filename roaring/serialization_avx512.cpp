// The portable form's readers at level avx512: stored words copied and
// counted, and stored values copied and checked, 512 bits a step.
#include "roaring/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "pkg/cpu/cpu.h"

namespace korvand::roaring {

namespace {

template <bool stream>
KORVAND_TARGET_AVX512 uint64_t copyAndCountWith(uint64_t* words, const uint8_t* p) {
  __m512i total = _mm512_setzero_si512();
  for (int i = 0; i < bitmapWords; i += 8) {
    __m512i w = _mm512_loadu_si512(p + 8 * i);
    if constexpr (stream) {
      // Faults unless words + i is on a 64-byte boundary, which copyAndCountWords checks before it
      // asks for streaming.
      _mm512_stream_si512(reinterpret_cast<__m512i*>(words + i), w);
    } else {
      _mm512_storeu_si512(words + i, w);
    }
    // Each of the eight lanes sums its own column of words; they are added together only after the
    // loop.
    total = _mm512_add_epi64(total, _mm512_popcnt_epi64(w));
  }
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, total);
  uint64_t sum = 0;
  for (uint64_t lane : lanes) sum += lane;
  return sum;
}

}  // namespace

uint64_t copyAndCountWide(uint64_t* words, const uint8_t* p, bool stream) {
  return stream ? copyAndCountWith<true>(words, p) : copyAndCountWith<false>(words, p);
}

// Needs n >= 1, since the first value is copied unconditionally. A fault doesn't stop the copy: on
// false, containerFromBody runs checkArrayValues over the copied values to get the error.
KORVAND_TARGET_AVX512 bool copyAscendingWide(uint16_t* values, const uint8_t* p, size_t n) {
  const auto* stored = reinterpret_cast<const uint16_t*>(p);  // read only through unaligned loads
  values[0] = static_cast<uint16_t>(p[0] | (p[1] << 8));
  __mmask32 faults = 0;
  size_t i = 1;
  for (; i + 32 <= n; i += 32) {
    __m512i cur = _mm512_loadu_si512(stored + i);
    // One value behind cur, so each lane meets its predecessor, even across steps; cur <= prev
    // catches duplicates and descents.
    __m512i prev = _mm512_loadu_si512(stored + i - 1);
    _mm512_storeu_si512(values + i, cur);
    faults |= _mm512_cmple_epu16_mask(cur, prev);
  }
  if (i < n) {
    // Here 1 to 31 values remain: for n = 40 the loop ends at i = 33 and rest is 0x7f. Masked-out
    // lanes are neither read nor written, so nothing past n is touched.
    __mmask32 rest = (__mmask32{1} << (n - i)) - 1;
    __m512i cur = _mm512_maskz_loadu_epi16(rest, stored + i);
    __m512i prev = _mm512_maskz_loadu_epi16(rest, stored + i - 1);
    _mm512_mask_storeu_epi16(values + i, rest, cur);
    // Unmasked, the zeroed lanes would compare equal and count as faults.
    faults |= _mm512_mask_cmple_epu16_mask(rest, cur, prev);
  }
  return faults == 0;
}

}  // namespace korvand::roaring

#endif
