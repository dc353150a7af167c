#include "roaring/popcount.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <bit>

#include "pkg/cpu/cpu.h"

namespace korvand::roaring {
namespace popcount_detail {
namespace {

template <class Combine>
inline uint64_t sumOfCounts(std::span<const uint64_t> s, std::span<const uint64_t> m, Combine combine) {
  uint64_t total = 0;
  for (size_t i = 0; i < s.size(); ++i) total += static_cast<uint64_t>(std::popcount(combine(s[i], m[i])));
  return total;
}

template <class Count>
inline uint64_t dispatch(op o, std::span<const uint64_t> s, std::span<const uint64_t> m, Count count) {
  switch (o) {
    case op::count: {
      uint64_t total = 0;
      for (uint64_t w : s) total += static_cast<uint64_t>(count(w));
      return total;
    }
    case op::mask:
      return sumOfCounts(s, m, [](uint64_t a, uint64_t b) { return a & ~b; });
    case op::andOp:
      return sumOfCounts(s, m, [](uint64_t a, uint64_t b) { return a & b; });
    case op::orOp:
      return sumOfCounts(s, m, [](uint64_t a, uint64_t b) { return a | b; });
    case op::xorOp:
      return sumOfCounts(s, m, [](uint64_t a, uint64_t b) { return a ^ b; });
  }
  return 0;
}

// The classic bit-parallel count: what the compiler would emit without
// POPCNT, written out so that the portable path is the same on every build.
inline int portableCount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

template <class Combine>
inline uint64_t portableSum(std::span<const uint64_t> s, std::span<const uint64_t> m, Combine combine) {
  uint64_t total = 0;
  for (size_t i = 0; i < s.size(); ++i) total += static_cast<uint64_t>(portableCount(combine(s[i], m[i])));
  return total;
}

}  // namespace

uint64_t portable(op o, std::span<const uint64_t> s, std::span<const uint64_t> m) {
  switch (o) {
    case op::count: {
      uint64_t total = 0;
      for (uint64_t w : s) total += static_cast<uint64_t>(portableCount(w));
      return total;
    }
    case op::mask:
      return portableSum(s, m, [](uint64_t a, uint64_t b) { return a & ~b; });
    case op::andOp:
      return portableSum(s, m, [](uint64_t a, uint64_t b) { return a & b; });
    case op::orOp:
      return portableSum(s, m, [](uint64_t a, uint64_t b) { return a | b; });
    case op::xorOp:
      return portableSum(s, m, [](uint64_t a, uint64_t b) { return a ^ b; });
  }
  return 0;
}

KORVAND_TARGET_SSE42 uint64_t hardware(op o, std::span<const uint64_t> s, std::span<const uint64_t> m) {
  return dispatch(o, s, m, [](uint64_t w) { return __builtin_popcountll(w); });
}

#if defined(__x86_64__)
namespace {

// Eight words a step, the combine of s and m applied lane by lane; the tail
// goes word by word.
template <op O>
inline uint64_t combineWord(uint64_t a, uint64_t b) {
  if constexpr (O == op::mask) return a & ~b;
  if constexpr (O == op::andOp) return a & b;
  if constexpr (O == op::orOp) return a | b;
  if constexpr (O == op::xorOp) return a ^ b;
  return a;
}

template <op O>
KORVAND_TARGET_AVX512 uint64_t vectorSum(std::span<const uint64_t> s, std::span<const uint64_t> m) {
  size_t n = s.size(), i = 0;
  __m512i total = _mm512_setzero_si512();
  for (; i + 8 <= n; i += 8) {
    __m512i a = _mm512_loadu_si512(s.data() + i);
    if constexpr (O != op::count) {
      __m512i b = _mm512_loadu_si512(m.data() + i);
      if constexpr (O == op::mask) a = _mm512_and_si512(a, _mm512_xor_si512(b, _mm512_set1_epi64(-1)));
      if constexpr (O == op::andOp) a = _mm512_and_si512(a, b);
      if constexpr (O == op::orOp) a = _mm512_or_si512(a, b);
      if constexpr (O == op::xorOp) a = _mm512_xor_si512(a, b);
    }
    total = _mm512_add_epi64(total, _mm512_popcnt_epi64(a));
  }
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, total);
  uint64_t sum = 0;
  for (uint64_t lane : lanes) sum += lane;
  for (; i < n; ++i) sum += static_cast<uint64_t>(__builtin_popcountll(combineWord<O>(s[i], O == op::count ? 0 : m[i])));
  return sum;
}

}  // namespace

uint64_t vector(op o, std::span<const uint64_t> s, std::span<const uint64_t> m) {
  switch (o) {
    case op::count:
      return vectorSum<op::count>(s, m);
    case op::mask:
      return vectorSum<op::mask>(s, m);
    case op::andOp:
      return vectorSum<op::andOp>(s, m);
    case op::orOp:
      return vectorSum<op::orOp>(s, m);
    case op::xorOp:
      return vectorSum<op::xorOp>(s, m);
  }
  return 0;
}
#else
uint64_t vector(op o, std::span<const uint64_t> s, std::span<const uint64_t> m) { return portable(o, s, m); }
#endif

}  // namespace popcount_detail

namespace {
using popcount_detail::op;

inline uint64_t run(op o, std::span<const uint64_t> s, std::span<const uint64_t> m) {
  if (cpu::atLeast(cpu::Level::avx512)) return popcount_detail::vector(o, s, m);
  if (cpu::atLeast(cpu::Level::sse42)) return popcount_detail::hardware(o, s, m);
  return popcount_detail::portable(o, s, m);
}
}  // namespace

uint64_t popcntSlice(std::span<const uint64_t> s) { return run(op::count, s, {}); }
uint64_t popcntMaskSlice(std::span<const uint64_t> s, std::span<const uint64_t> m) { return run(op::mask, s, m); }
uint64_t popcntAndSlice(std::span<const uint64_t> s, std::span<const uint64_t> m) { return run(op::andOp, s, m); }
uint64_t popcntOrSlice(std::span<const uint64_t> s, std::span<const uint64_t> m) { return run(op::orOp, s, m); }
uint64_t popcntXorSlice(std::span<const uint64_t> s, std::span<const uint64_t> m) { return run(op::xorOp, s, m); }

}  // namespace korvand::roaring
