// CRC-32C at level sse42: the CRC instruction in three interleaved lanes.
#include "pkg/crc32c/kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "pkg/cpu/cpu.h"

namespace korvand::crc32c::kernels {

// The instruction alone, in three lanes: the raw register after the bytes.
KORVAND_TARGET_SSE42 uint32_t lanes(uint64_t c, const uint8_t* p, size_t n) {
  static const shiftTables overLane = makeShift(laneBytes);
  while (n >= 3 * laneBytes) {
    uint64_t c1 = 0, c2 = 0;
    for (size_t i = 0; i < laneBytes; i += 8) {
      c = word(c, p + i);
      c1 = word(c1, p + laneBytes + i);
      c2 = word(c2, p + 2 * laneBytes + i);
    }
    uint32_t joined = shift(overLane, static_cast<uint32_t>(c)) ^ static_cast<uint32_t>(c1);
    c = shift(overLane, joined) ^ static_cast<uint32_t>(c2);
    p += 3 * laneBytes;
    n -= 3 * laneBytes;
  }
  while (n >= 8) {
    c = word(c, p);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

}  // namespace korvand::crc32c::kernels

#endif
