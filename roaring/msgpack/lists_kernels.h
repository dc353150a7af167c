// The list codecs' kernels for the processor levels that have them, and
// the value-by-value code they finish with. Only lists.cpp and the level
// files beside it include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "roaring/msgpack/wire.h"

namespace korvand::roaring::msgp::lists {

// One value; the common form (cd, high, low) is stored as one word.
inline uint8_t* putUint16(uint8_t* p, uint32_t x) {
  if (x > 0xff) {
    uint32_t form = 0xcd | (x >> 8) << 8 | (x & 0xff) << 16;
    std::memcpy(p, &form, 4);
    return p + 3;
  }
  return putUint(p, x);
}

uint8_t* putUint16sPortable(uint8_t* p, const uint16_t* v, size_t n);
uint8_t* putUint64sPortable(uint8_t* p, const uint64_t* v, size_t n);

#if defined(__x86_64__)

// Level sse42: eight values a step with byte shuffles.
uint8_t* putUint16sShuffled(uint8_t* p, const uint16_t* v, size_t n);
size_t shuffledUint16s(const uint8_t*& p, const uint8_t* end, uint16_t* out, size_t n);

// Level avx512: sixteen or thirty-two values, or eight words, a step with
// byte permutes over whole registers.
uint8_t* permutedPutUint16s(uint8_t* p, const uint16_t* v, size_t n);
uint8_t* permutedPutUint64s(uint8_t* p, const uint64_t* v, size_t n);
size_t permutedUint16s(const uint8_t*& at, const uint8_t* end, uint16_t* out, size_t n, int before, bool& rising);
size_t permutedUint64s(const uint8_t*& at, const uint8_t* end, uint64_t* out, size_t n, uint64_t& bits);

#endif

}  // namespace korvand::roaring::msgp::lists
