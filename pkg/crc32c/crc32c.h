// CRC-32C (the Castagnoli polynomial, reflected, initial and final value
// all ones): the checksum of framed compressed streams. `Value` uses the
// processor's CRC instruction when it has one, else a table; both give the
// same results; on long inputs the instruction path folds with carry-less
// multiplication where the processor has it, with the instruction running
// beside it on blocks of about 64 KiB. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace korvand::crc32c {

// The checksum of bytes, continuing from an earlier result (0 to start).
uint32_t Value(std::span<const uint8_t> bytes, uint32_t crc = 0);

// The two implementations, for tests and benchmarks. `Hardware` may be
// called only when `HaveHardware()` is true.
uint32_t Table(std::span<const uint8_t> bytes, uint32_t crc = 0);
uint32_t Hardware(std::span<const uint8_t> bytes, uint32_t crc = 0);
bool HaveHardware();
// The instruction path of a processor without carry-less multiplication,
// so that it is tested where the processor has that too; under the same
// condition as Hardware.
uint32_t InstructionOnly(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace korvand::crc32c
