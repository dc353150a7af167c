// CRC-32C: the portable table path, and the choice among the processor
// levels' kernels (crc32c_sse42.cpp, crc32c_avx512.cpp).
#include "pkg/crc32c/crc32c.h"

#include <array>

#include "pkg/cpu/cpu.h"
#include "pkg/crc32c/kernels.h"

namespace korvand::crc32c {

namespace kernels {

namespace {
// t[s][i] is what byte i leaves in a zero register after s further zero bytes. Each later table
// pushes the previous one's entry through one more zero byte by way of t[0], which must therefore
// be complete first.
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
}  // namespace

constinit const std::array<std::array<uint32_t, 256>, 8> tables = makeTables();

// Tabulates what running over that many zero bytes does to a register. The step is linear under
// XOR, so 32 single-bit results suffice: for v = 5, table k holds bit[8k] ^ bit[8k + 2].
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

// Reflected order, the top bit standing for x^0: n = 31 gives 1, and n = 32 shifts that bit out
// and gives the polynomial itself.
uint32_t xPowMod(size_t n) {
  uint32_t r = 0x80000000u;
  for (size_t i = 0; i < n; ++i) r = (r >> 1) ^ ((r & 1) ? polynomial : 0);
  return r;
}

}  // namespace kernels

using kernels::tables;

uint32_t Table(std::span<const uint8_t> bytes, uint32_t crc) {
  // Undoes the final inversion of an earlier result; a crc of 0 becomes the all-ones start.
  uint32_t c = ~crc;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 8) {
    uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    // The first byte has seven after it and so takes table 7; the last has none and takes table 0.
    c = tables[7][lo & 0xff] ^ tables[6][(lo >> 8) & 0xff] ^ tables[5][(lo >> 16) & 0xff] ^ tables[4][lo >> 24] ^
        tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ tables[0][(c ^ *p++) & 0xff];
  return ~c;
}

#if defined(__x86_64__)

uint32_t Hardware(std::span<const uint8_t> bytes, uint32_t crc) {
  uint64_t c = ~crc;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  if (n >= kernels::foldBlock && cpu::atLeast(cpu::Level::avx512)) {
    if (n >= kernels::hybridBlock) c = kernels::hybridLong(static_cast<uint32_t>(c), p, n);
    // hybridLong has moved p and n, so the length is tested anew: 65,636 bytes leave 100, which go
    // straight to lanes.
    if (n >= kernels::foldBlock) c = kernels::foldLong(static_cast<uint32_t>(c), p, n);
  }
  return ~kernels::lanes(c, p, n);
}

uint32_t InstructionOnly(std::span<const uint8_t> bytes, uint32_t crc) {
  return ~kernels::lanes(~crc, bytes.data(), bytes.size());
}

bool HaveHardware() { return cpu::atLeast(cpu::Level::sse42); }

#else

// Both stay callable on other processors, with the table's results.
uint32_t Hardware(std::span<const uint8_t> bytes, uint32_t crc) { return Table(bytes, crc); }
uint32_t InstructionOnly(std::span<const uint8_t> bytes, uint32_t crc) { return Table(bytes, crc); }
bool HaveHardware() { return false; }

#endif

uint32_t Value(std::span<const uint8_t> bytes, uint32_t crc) {
  return HaveHardware() ? Hardware(bytes, crc) : Table(bytes, crc);
}

}  // namespace korvand::crc32c
