// CRC-32C at level avx512: folding with 512-bit carry-less multiplication,
// with streams of the CRC instruction beside it on long inputs.
#include "pkg/crc32c/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

#include "pkg/cpu/cpu.h"

namespace korvand::crc32c::kernels {

namespace {

// Folding with carry-less multiplication, for long inputs: a 128-bit lane
// holding H (its first eight bytes) and L stands for H x^64 + L; moving it
// D bits further along multiplies by x^D, done as H * (x^(64+D-1) mod P)
// plus L * (x^(D-1) mod P), the product of two reflected operands carrying
// one factor x of its own. Four 64-byte registers fold 256 bytes a step;
// their sixteen lanes then fold into one, which the CRC instruction reduces.

struct foldConstants {
  uint64_t far[2];   // moves a lane by foldBlock bytes
  uint64_t near[2];  // moves a lane by 16 bytes
};

const foldConstants& folding() {
  static const foldConstants k = [] {
    foldConstants f{};
    f.far[0] = operand(xPowMod(64 + 8 * foldBlock - 1));
    f.far[1] = operand(xPowMod(8 * foldBlock - 1));
    f.near[0] = operand(xPowMod(64 + 128 - 1));
    f.near[1] = operand(xPowMod(128 - 1));
    return f;
  }();
  return k;
}

KORVAND_TARGET_AVX512 inline __m512i fold512(__m512i a, __m512i k, __m512i next) {
  __m512i hi = _mm512_clmulepi64_epi128(a, k, 0x00);
  __m512i lo = _mm512_clmulepi64_epi128(a, k, 0x11);
  return _mm512_ternarylogic_epi64(hi, lo, next, 0x96);
}

KORVAND_TARGET_AVX512 inline __m512i load(const uint8_t* q) {
  return _mm512_loadu_si512(reinterpret_cast<const void*>(q));
}

KORVAND_TARGET_SSE42 inline __m128i fold128(__m128i a, __m128i k, __m128i next) {
  __m128i hi = _mm_clmulepi64_si128(a, k, 0x00);
  __m128i lo = _mm_clmulepi64_si128(a, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// The sixteen 128-bit lanes of the four registers folded into one and
// reduced by the CRC instruction to the raw register.
KORVAND_TARGET_AVX512 inline __m128i joinLanes(__m512i a0, __m512i a1, __m512i a2, __m512i a3) {
  const foldConstants& k = folding();
  const __m128i near = _mm_set_epi64x(static_cast<long long>(k.near[1]), static_cast<long long>(k.near[0]));
  alignas(64) uint8_t lanes[foldBlock];
  _mm512_store_si512(lanes, a0);
  _mm512_store_si512(lanes + 64, a1);
  _mm512_store_si512(lanes + 128, a2);
  _mm512_store_si512(lanes + 192, a3);
  __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
  for (size_t i = 16; i < foldBlock; i += 16) {
    r = fold128(r, near, _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + i)));
  }
  return r;
}

// The lane's 128 bits as message bytes after a zero register: its value
// times x^32 modulo the polynomial, which is the register.
KORVAND_TARGET_SSE42 inline uint32_t reduceLane(__m128i r) {
  uint64_t v = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(r)));
  return static_cast<uint32_t>(_mm_crc32_u64(v, static_cast<uint64_t>(_mm_extract_epi64(r, 1))));
}

}  // namespace

// At least foldBlock bytes; returns the raw register after the whole
// multiple of 16 bytes it consumed, and moves p and n past them.
KORVAND_TARGET_AVX512 uint32_t foldLong(uint32_t c, const uint8_t*& p, size_t& n) {
  const foldConstants& k = folding();
  const long long f0 = static_cast<long long>(k.far[0]), f1 = static_cast<long long>(k.far[1]);
  const __m512i far = _mm512_set_epi64(f1, f0, f1, f0, f1, f0, f1, f0);
  const uint8_t* q = p;
  size_t left = n;  // locals, so that the loop keeps them in registers
  // The register joins the message as its first four bytes.
  __m512i a0 = _mm512_xor_si512(load(q), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c))));
  __m512i a1 = load(q + 64), a2 = load(q + 128), a3 = load(q + 192);
  q += foldBlock;
  left -= foldBlock;
  while (left >= foldBlock) {
    a0 = fold512(a0, far, load(q));
    a1 = fold512(a1, far, load(q + 64));
    a2 = fold512(a2, far, load(q + 128));
    a3 = fold512(a3, far, load(q + 192));
    q += foldBlock;
    left -= foldBlock;
  }
  const __m128i near = _mm_set_epi64x(static_cast<long long>(k.near[1]), static_cast<long long>(k.near[0]));
  __m128i r = joinLanes(a0, a1, a2, a3);
  while (left >= 16) {
    r = fold128(r, near, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    q += 16;
    left -= 16;
  }
  p = q;
  n = left;
  return reduceLane(r);
}

namespace {

// Folding keeps the carry-less multiplier busy and leaves the CRC
// instruction's unit idle, so long inputs also run streams of that
// instruction beside the folding: a block is split into a folded part
// followed by parts for the instruction, in the ratio of the two units'
// speeds, and the results are joined by moving each over the bytes after
// it. The instruction takes three cycles but starts two a cycle, so six
// streams at least keep it busy; eight of 32 bytes a step leave slack for
// the folding's loads and make a block exactly one chunk of 65,536.
constexpr size_t hybridStreams = 8;
constexpr size_t hybridStreamStep = 32;  // bytes per stream per folding step, as measured best
constexpr size_t hybridSteps = 128;
constexpr size_t hybridStream = hybridSteps * hybridStreamStep;  // 4,096
static_assert(hybridBlock == hybridSteps * (foldBlock + hybridStreams * hybridStreamStep));
// How far ahead of the folding the input is fetched, as measured best.
constexpr size_t foldAhead = 4096;

// Multiplying a raw register by x^(8 n) modulo the polynomial: its
// carry-less product with x^(8 n - 33) mod P, then reduced by the
// instruction, which multiplies by x^32 and the product's own factor x.
struct hybridConstants {
  uint64_t over[hybridStreams];  // over 1 to 8 streams
};

const hybridConstants& hybridShifts() {
  static const hybridConstants k = [] {
    hybridConstants h{};
    for (size_t s = 0; s < hybridStreams; ++s) h.over[s] = xPowMod(8 * hybridStream * (s + 1) - 33);
    return h;
  }();
  return k;
}

KORVAND_TARGET_SSE42 inline uint32_t moveOver(uint32_t c, uint64_t constant) {
  __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(c)),
                                         _mm_cvtsi64_si128(static_cast<long long>(constant)), 0x00);
  return static_cast<uint32_t>(_mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(product))));
}

KORVAND_TARGET_SSE42 inline void streamStep(uint64_t (&c)[hybridStreams], const uint8_t* s) {
#pragma GCC unroll 4
  for (size_t i = 0; i < hybridStreamStep; i += 8) {
#pragma GCC unroll 8
    for (size_t j = 0; j < hybridStreams; ++j) c[j] = word(c[j], s + j * hybridStream + i);
  }
}

}  // namespace

// Whole blocks of hybridBlock bytes; returns the raw register and moves p
// and n past them.
KORVAND_TARGET_AVX512 uint32_t hybridLong(uint32_t c, const uint8_t*& p, size_t& n) {
  const foldConstants& k = folding();
  const hybridConstants& h = hybridShifts();
  const long long f0 = static_cast<long long>(k.far[0]), f1 = static_cast<long long>(k.far[1]);
  const __m512i far = _mm512_set_epi64(f1, f0, f1, f0, f1, f0, f1, f0);
  const uint8_t* q = p;
  size_t left = n;
  while (left >= hybridBlock) {
    const uint8_t* s = q + hybridSteps * foldBlock;  // the instruction's streams
    __m512i a0 = _mm512_xor_si512(load(q), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c))));
    __m512i a1 = load(q + 64), a2 = load(q + 128), a3 = load(q + 192);
    uint64_t cs[hybridStreams] = {};
    streamStep(cs, s);
    const uint8_t* f = q + foldBlock;
    s += hybridStreamStep;
    for (size_t step = 1; step < hybridSteps; ++step) {
      // An input in memory streams in from beyond the caches: asked for
      // ahead, it comes in faster than the processor's own guesses bring it.
      // Only the folded part is asked for: the streams' own four lines a
      // step would cost an input in the caches more than they gain.
      for (size_t line = 0; line < foldBlock; line += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(f + foldAhead + line), _MM_HINT_T0);
      }
      a0 = fold512(a0, far, load(f));
      a1 = fold512(a1, far, load(f + 64));
      a2 = fold512(a2, far, load(f + 128));
      a3 = fold512(a3, far, load(f + 192));
      streamStep(cs, s);
      f += foldBlock;
      s += hybridStreamStep;
    }
    uint32_t joined = moveOver(reduceLane(joinLanes(a0, a1, a2, a3)), h.over[hybridStreams - 1]);
#pragma GCC unroll 8
    for (size_t j = 0; j + 1 < hybridStreams; ++j) {
      joined ^= moveOver(static_cast<uint32_t>(cs[j]), h.over[hybridStreams - 2 - j]);
    }
    c = joined ^ static_cast<uint32_t>(cs[hybridStreams - 1]);
    q += hybridBlock;
    left -= hybridBlock;
  }
  p = q;
  n = left;
  return c;
}

}  // namespace korvand::crc32c::kernels

#endif
