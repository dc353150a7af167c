// The gzip member layout (RFC 1952) that the writer produces and the reader
// parses: a 10-byte header, optional fields announced by its flags, raw
// deflate data, and an 8-byte trailer of CRC-32 and length, both little
// endian. Private to this package.
#pragma once

#include <cstdint>

namespace korvand::pgzip::format {

inline constexpr uint8_t kMagic1 = 0x1f;
inline constexpr uint8_t kMagic2 = 0x8b;
inline constexpr uint8_t kMethodDeflate = 8;
inline constexpr uint8_t kOSUnix = 3;

inline constexpr uint8_t kFlagHeaderCRC = 0x02;
inline constexpr uint8_t kFlagExtra = 0x04;
inline constexpr uint8_t kFlagName = 0x08;
inline constexpr uint8_t kFlagComment = 0x10;
inline constexpr uint8_t kFlagsReserved = 0xe0;

inline constexpr int kHeaderSize = 10;
inline constexpr int kTrailerSize = 8;
// Raw deflate with the largest window, the only kind gzip carries.
inline constexpr int kWindowBits = 15;
inline constexpr std::size_t kWindowSize = std::size_t{1} << kWindowBits;

}  // namespace korvand::pgzip::format
