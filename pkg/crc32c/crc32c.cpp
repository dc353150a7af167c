#include "pkg/crc32c/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace korvand::crc32c {

namespace {

constexpr uint32_t polynomial = 0x82f63b78;  // reflected Castagnoli

// Eight tables: slicing by eight bytes at a time.
constexpr std::array<std::array<uint32_t, 256>, 8> makeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
  return t;
}

constexpr auto tables = makeTables();

}  // namespace

uint32_t Table(std::span<const uint8_t> bytes, uint32_t crc) {
  uint32_t c = ~crc;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 8) {
    uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    c = tables[7][lo & 0xff] ^ tables[6][(lo >> 8) & 0xff] ^ tables[5][(lo >> 16) & 0xff] ^ tables[4][lo >> 24] ^
        tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ tables[0][(c ^ *p++) & 0xff];
  return ~c;
}

#if defined(__x86_64__)

namespace {

// The instruction has a latency of several cycles but accepts one per
// cycle, so long inputs run as three interleaved lanes of laneBytes each,
// joined by shifting a lane's register over the bytes of the lanes after it.
constexpr size_t laneBytes = 4096;

// The raw register (no inversions) after `bytes` zero bytes, as a linear
// map of the register before: four tables, one per register byte.
struct shiftTables {
  uint32_t t[4][256];
};

shiftTables makeShift(size_t bytes) {
  uint32_t bit[32];
  for (int b = 0; b < 32; ++b) {
    uint32_t c = uint32_t{1} << b;
    for (size_t i = 0; i < bytes; ++i) c = (c >> 8) ^ tables[0][c & 0xff];
    bit[b] = c;
  }
  shiftTables s{};
  for (int k = 0; k < 4; ++k) {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t out = 0;
      for (int b = 0; b < 8; ++b) {
        if ((v >> b) & 1) out ^= bit[8 * k + b];
      }
      s.t[k][v] = out;
    }
  }
  return s;
}

uint32_t shift(const shiftTables& s, uint32_t c) {
  return s.t[0][c & 0xff] ^ s.t[1][(c >> 8) & 0xff] ^ s.t[2][(c >> 16) & 0xff] ^ s.t[3][c >> 24];
}

__attribute__((target("sse4.2"))) inline uint64_t word(uint64_t c, const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return _mm_crc32_u64(c, w);
}

}  // namespace

__attribute__((target("sse4.2"))) uint32_t Hardware(std::span<const uint8_t> bytes, uint32_t crc) {
  static const shiftTables overLane = makeShift(laneBytes);
  uint64_t c = ~crc;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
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
  return ~c32;
}

bool HaveHardware() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return have;
}

#else

uint32_t Hardware(std::span<const uint8_t> bytes, uint32_t crc) { return Table(bytes, crc); }
bool HaveHardware() { return false; }

#endif

uint32_t Value(std::span<const uint8_t> bytes, uint32_t crc) {
  return HaveHardware() ? Hardware(bytes, crc) : Table(bytes, crc);
}

}  // namespace korvand::crc32c
