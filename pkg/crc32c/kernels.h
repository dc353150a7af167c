// What the CRC-32C kernels of each processor level share: the tables that
// move a register over zero bytes, the polynomial arithmetic of the folding
// constants, and the kernels' entry points. Only the crc32c files include
// this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pkg/cpu/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvand::crc32c::kernels {

constexpr uint32_t polynomial = 0x82f63b78;  // reflected Castagnoli

// Slicing by eight bytes at a time: table s maps a byte to its register
// after s further zero bytes.
extern const std::array<std::array<uint32_t, 256>, 8> tables;

// The instruction has a latency of several cycles but accepts one per
// cycle, so long inputs run as three interleaved lanes of laneBytes each,
// joined by shifting a lane's register over the bytes of the lanes after it.
constexpr size_t laneBytes = 4096;

// The raw register (no inversions) after `bytes` zero bytes, as a linear
// map of the register before: four tables, one per register byte.
struct shiftTables {
  uint32_t t[4][256];
};
shiftTables makeShift(size_t bytes);
inline uint32_t shift(const shiftTables& s, uint32_t c) {
  return s.t[0][c & 0xff] ^ s.t[1][(c >> 8) & 0xff] ^ s.t[2][(c >> 16) & 0xff] ^ s.t[3][c >> 24];
}

// x^n modulo the polynomial, in the register's reflected bit order (bit j
// stands for x^(31-j)).
uint32_t xPowMod(size_t n);

// A 32-bit remainder as the 64-bit carry-less operand whose bit i stands
// for x^(63-i).
inline uint64_t operand(uint32_t r) { return uint64_t{r} << 32; }

#if defined(__x86_64__)

// Level sse42: the CRC instruction alone, in three lanes; the raw register
// after the bytes.
uint32_t lanes(uint64_t c, const uint8_t* p, size_t n);
// One step of the instruction over eight bytes.
KORVAND_TARGET_SSE42 inline uint64_t word(uint64_t c, const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return _mm_crc32_u64(c, w);
}

// Level avx512: inputs of at least foldBlock bytes are folded with 512-bit
// carry-less multiplication, and whole blocks of hybridBlock bytes also run
// streams of the CRC instruction beside the folding. Each returns the raw
// register and moves p and n past what it consumed.
constexpr size_t foldBlock = 256;
constexpr size_t hybridBlock = 65536;
uint32_t foldLong(uint32_t c, const uint8_t*& p, size_t& n);
uint32_t hybridLong(uint32_t c, const uint8_t*& p, size_t& n);

#endif

}  // namespace korvand::crc32c::kernels
