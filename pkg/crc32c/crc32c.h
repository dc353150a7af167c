// CRC-32C (the Castagnoli polynomial, reflected, initial and final value
// all ones): the checksum of framed compressed streams. `Value` uses the
// processor's CRC instruction from level sse42 on, else a table; both give
// the same results; on long inputs at level avx512 the instruction path
// folds with 512-bit carry-less multiplication, with the instruction running
// beside it on blocks of about 64 KiB. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace korvand::crc32c {

// The checksum of bytes, continuing from an earlier result (0 to start).
uint32_t Value(std::span<const uint8_t> bytes, uint32_t crc = 0);

// The two implementations, for tests and benchmarks. `Hardware` may be
// called only when `HaveHardware()` (level sse42 or above) is true.
uint32_t Table(std::span<const uint8_t> bytes, uint32_t crc = 0);
uint32_t Hardware(std::span<const uint8_t> bytes, uint32_t crc = 0);
bool HaveHardware();
// The instruction path without the 512-bit folding, whatever the level;
// under the same condition as Hardware.
uint32_t InstructionOnly(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace korvand::crc32c
