// The portable form's stores that go around the caches, and the fetching
// ahead that goes with them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvand::roaring {

// From this size on, the portable form's bytes and the containers a read
// builds from them are written with stores that go around the caches: a
// set this large does not stay in them anyway, and ordinary stores would
// first read in every line they fill.
constexpr size_t streamingFrom = size_t{4} << 20;

// Orders the streaming stores before whatever the caller stores next, such
// as a pointer that hands the result to another thread.
inline void endStreaming() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

inline void prefetchLine(const void* at) {
#if defined(__x86_64__)
  _mm_prefetch(static_cast<const char*>(at), _MM_HINT_T0);
#else
  (void)at;
#endif
}

// Copies n bytes to `to`: the whole cache lines of the destination with
// streaming stores, the partial lines at either end with ordinary ones, so
// that no line is written both ways. A plain copy where there are no
// streaming stores.
//
// The aheadN bytes at `ahead` are fetched into the cache on the way, a line
// for each line copied: the bodies of a large set lie scattered over the
// heap, and the processor's own prefetching stops at the end of each, so
// without this every body would begin with a wait on memory.
inline void streamCopy(void* to, const void* from, size_t n, const void* ahead = nullptr, size_t aheadN = 0) {
#if defined(__x86_64__)
  auto* d = static_cast<char*>(to);
  const auto* s = static_cast<const char*>(from);
  const auto* pf = static_cast<const char*>(ahead);
  size_t head = std::min(n, (64 - reinterpret_cast<uintptr_t>(d) % 64) % 64);
  std::memcpy(d, s, head);
  d += head, s += head, n -= head;
  for (size_t fetched = 0; n >= 64; n -= 64, d += 64, s += 64, fetched += 64) {
    if (fetched < aheadN) prefetchLine(pf + fetched);
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
  }
  std::memcpy(d, s, n);
#else
  (void)ahead;
  (void)aheadN;
  std::memcpy(to, from, n);
#endif
}

}  // namespace korvand::roaring
