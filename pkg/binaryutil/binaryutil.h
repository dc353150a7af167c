// Byte-level helpers for the on-disk and wire formats: the size, encoding and
// decoding of unsigned LEB128 varints ("uvarints": seven bits per byte,
// lowest group first, high bit set on every byte but the last) and
// fixed-width integers, big-endian unless the name ends in LE. All functions are pure and thread-safe.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvand::binaryutil {

// The number of bytes of the uvarint form of x: 1 below 128, one more for
// each further 7 bits, 10 from 2^63 up. From the bit length rather than a
// loop: the encoders size every field with it before writing.
constexpr int UvarintSize(uint64_t x) { return (std::bit_width(x | 1) + 6) / 7; }

// Writes the uvarint form of x at `out`, which has room for
// UvarintSize(x) bytes, returning that count. Every encoder of ours writes
// its varints here; inline, since they do so for every field.
inline int putUvarint(char* out, uint64_t x) {
  int n = 0;
  for (; x >= 0x80; x >>= 7) out[n++] = static_cast<char>((x & 0x7f) | 0x80);
  out[n++] = static_cast<char>(x);
  return n;
}
inline int putUvarint(uint8_t* out, uint64_t x) { return putUvarint(reinterpret_cast<char*>(out), x); }

// Appends the uvarint form of x.
inline void appendUvarint(std::string& dst, uint64_t x) {
  char bytes[10];
  dst.append(bytes, static_cast<std::size_t>(putUvarint(bytes, x)));
}

// Reads one uvarint from the front of `in`. `length` is the number of bytes
// it took; 0 when `in` ends inside it, and -1 when it is longer than ten
// bytes or overflows 64 bits. The value is 0 unless length > 0.
struct Uvarint {
  uint64_t value = 0;
  int length = 0;
};
Uvarint readUvarint(std::string_view in);

inline void putUint16(char* out, uint16_t v) {
  out[0] = static_cast<char>(v >> 8);
  out[1] = static_cast<char>(v);
}
// The fixed-width forms go through one unaligned word access: the index
// tables are read and written a slot at a time.
inline uint64_t bigEndian64(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}
inline void putUint64(char* out, uint64_t v) {
  v = bigEndian64(v);
  std::memcpy(out, &v, 8);
}
// 32-bit forms: big-endian for the wire formats, little-endian for gzip
// trailers and the portable bitmap format.
inline uint32_t bigEndian32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
  return v;
}
inline uint32_t littleEndian32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(v);
  return v;
}
inline void putUint32(char* out, uint32_t v) {
  v = bigEndian32(v);
  std::memcpy(out, &v, 4);
}
inline void putUint32LE(char* out, uint32_t v) {
  v = littleEndian32(v);
  std::memcpy(out, &v, 4);
}
inline void putUint32(uint8_t* out, uint32_t v) { putUint32(reinterpret_cast<char*>(out), v); }
inline void putUint32LE(uint8_t* out, uint32_t v) { putUint32LE(reinterpret_cast<char*>(out), v); }
inline uint32_t getUint32(const char* in) {
  uint32_t v;
  std::memcpy(&v, in, 4);
  return bigEndian32(v);
}
inline uint32_t getUint32LE(const char* in) {
  uint32_t v;
  std::memcpy(&v, in, 4);
  return littleEndian32(v);
}
inline uint32_t getUint32(const uint8_t* in) { return getUint32(reinterpret_cast<const char*>(in)); }
inline uint32_t getUint32LE(const uint8_t* in) { return getUint32LE(reinterpret_cast<const char*>(in)); }
inline void appendUint32(std::string& dst, uint32_t v) {
  char bytes[4];
  putUint32(bytes, v);
  dst.append(bytes, 4);
}
inline void appendUint32LE(std::string& dst, uint32_t v) {
  char bytes[4];
  putUint32LE(bytes, v);
  dst.append(bytes, 4);
}
inline uint16_t getUint16(const char* in) {
  return static_cast<uint16_t>((static_cast<unsigned>(static_cast<uint8_t>(in[0])) << 8) | static_cast<uint8_t>(in[1]));
}
inline uint64_t getUint64(const char* in) {
  uint64_t v;
  std::memcpy(&v, in, 8);
  return bigEndian64(v);
}
inline void appendUint64(std::string& dst, uint64_t v) {
  char bytes[8];
  putUint64(bytes, v);
  dst.append(bytes, 8);
}

}  // namespace korvand::binaryutil
