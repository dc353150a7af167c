// The list codecs of the MessagePack primitives: runs of 16-bit values and
// 64-bit words written and read many at a time, with byte shuffles or
// permutes at the levels that have them (lists_sse42.cpp, lists_avx512.cpp)
// and value by value elsewhere.
#include <algorithm>
#include <bit>
#include <cstring>

#include "pkg/cpu/cpu.h"
#include "roaring/msgpack/lists_kernels.h"
#include "roaring/msgpack/wire.h"

namespace korvand::roaring::msgp {

namespace lists {

uint8_t* putUint16sPortable(uint8_t* p, const uint16_t* v, size_t n) {
  for (size_t i = 0; i < n; ++i) p = putUint16(p, v[i]);
  return p;
}

uint8_t* putUint64sPortable(uint8_t* p, const uint64_t* v, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = v[i];
    if (x > 0xffffffff) {
      *p = 0xcf;
      uint64_t big = __builtin_bswap64(x);
      std::memcpy(p + 1, &big, 8);
      p += 9;
    } else {
      p = putUint(p, x);
    }
  }
  return p;
}

}  // namespace lists

using namespace lists;

uint8_t* putUint16s(uint8_t* p, const uint16_t* v, size_t n) {
#if defined(__x86_64__)
  if (cpu::atLeast(cpu::Level::avx512)) return permutedPutUint16s(p, v, n);
  if (cpu::atLeast(cpu::Level::sse42)) return putUint16sShuffled(p, v, n);
#endif
  return putUint16sPortable(p, v, n);
}

uint8_t* putUint64s(uint8_t* p, const uint64_t* v, size_t n) {
#if defined(__x86_64__)
  if (cpu::atLeast(cpu::Level::avx512)) return permutedPutUint64s(p, v, n);
#endif
  return putUint64sPortable(p, v, n);
}

namespace {

// The bytes of an unsigned form from its type byte, 0 for no unsigned form.
size_t uintFormSize(uint8_t t) {
  if (t <= 0x7f) return 1;
  if (t >= 0xcc && t <= 0xcf) return 1 + (size_t{1} << (t - 0xcc));
  return 0;
}

}  // namespace

Result<size_t> reader::uint16sWhole(uint16_t* out, size_t n, bool* rising) {
  const uint8_t* p = rest_.data();
  const uint8_t* end = p + rest_.size();
  bool seen = true;  // every value so far seen above the one before
  size_t i = 0;
  // Only the shuffled steps, taken where the permuted ones cannot be, do
  // not look at the values' order.
  auto step = [&](uint16_t v) {
    if (i > 0 && v <= out[i - 1]) seen = false;
    out[i++] = v;
  };
  while (i < n) {
#if defined(__x86_64__)
    if (cpu::atLeast(cpu::Level::avx512)) {
      i += permutedUint16s(p, end, out + i, n - i, i > 0 ? out[i - 1] : -1, seen);
      if (i == n) break;
    } else if (n - i >= 8 && cpu::atLeast(cpu::Level::sse42)) {
      size_t k = shuffledUint16s(p, end, out + i, n - i);
      if (k > 0) seen = false;
      i += k;
      if (i == n) break;
    }
#endif
    // The forms a writer picks for 16-bit values, decoded in place; any
    // other byte takes the checked path, and a value that the bytes cut
    // ends the part.
    if (end - p >= 3 && p[0] == 0xcd) {
      step(static_cast<uint16_t>(p[1] << 8 | p[2]));
      p += 3;
    } else if (p != end && p[0] <= 0x7f) {
      step(p[0]);
      p += 1;
    } else if (end - p >= 2 && p[0] == 0xcc) {
      step(p[1]);
      p += 2;
    } else {
      if (p == end || (uintFormSize(p[0]) != 0 && uintFormSize(p[0]) > static_cast<size_t>(end - p))) break;
      rest_ = rest_.last(static_cast<size_t>(end - p));
      Result<uint64_t> v = uintFullPath(0xffff);
      if (!v) return fail(v.error());
      step(static_cast<uint16_t>(*v));
      p = rest_.data();
      end = p + rest_.size();
    }
  }
  rest_ = rest_.last(static_cast<size_t>(end - p));
  if (rising != nullptr) *rising = seen;
  return i;
}

Error reader::uint16s(uint16_t* out, size_t n, bool* rising) {
  Result<size_t> got = uint16sWhole(out, n, rising);
  if (!got) return got.error();
  return *got == n ? Error{} : outOfBytes();
}

Result<size_t> reader::uint64sWhole(uint64_t* out, size_t n, std::optional<uint64_t>* bits) {
  const uint8_t* p = rest_.data();
  const uint8_t* end = p + rest_.size();
  // Where the words are read in steps, which count their bits on the way,
  // the few read one by one are counted too, so that all of them are.
  bool counting = false;
  uint64_t counted = 0;
#if defined(__x86_64__)
  counting = cpu::atLeast(cpu::Level::avx512);
#endif
  size_t i = 0;
  auto one = [&](uint64_t word) {
    out[i++] = word;
    if (counting) counted += static_cast<uint64_t>(std::popcount(word));
  };
  while (i < n) {
#if defined(__x86_64__)
    if (n - i >= 8 && counting) {
      i += permutedUint64s(p, end, out + i, n - i, counted);
      if (i == n) break;
    }
#endif
    if (end - p >= 9 && p[0] == 0xcf) {
      uint64_t big;
      std::memcpy(&big, p + 1, 8);
      one(__builtin_bswap64(big));
      p += 9;
    } else if (p != end && p[0] <= 0x7f) {
      one(p[0]);
      p += 1;
    } else {
      if (p == end || (uintFormSize(p[0]) != 0 && uintFormSize(p[0]) > static_cast<size_t>(end - p))) break;
      rest_ = rest_.last(static_cast<size_t>(end - p));
      Result<uint64_t> v = uintFullPath(UINT64_MAX);
      if (!v) return fail(v.error());
      one(*v);
      p = rest_.data();
      end = p + rest_.size();
    }
  }
  rest_ = rest_.last(static_cast<size_t>(end - p));
  if (bits != nullptr) {
    *bits = std::nullopt;
    if (counting) *bits = counted;
  }
  return i;
}

Error reader::uint64s(uint64_t* out, size_t n, std::optional<uint64_t>* bits) {
  Result<size_t> got = uint64sWhole(out, n, bits);
  if (!got) return got.error();
  return *got == n ? Error{} : outOfBytes();
}

}  // namespace korvand::roaring::msgp
