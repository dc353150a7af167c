// The framed form of compressed streams: a stream identifier chunk, then
// chunks of at most 65,536 uncompressed bytes, each carrying the masked
// CRC-32C of its uncompressed bytes and stored compressed only when that
// saves at least an eighth.
#pragma once

#include <memory>
#include <vector>

#include "roaring/roaring.h"

namespace korvand::roaring {

inline constexpr size_t framedMaxBlock = 65536;

// The checksum as a chunk stores it.
uint32_t maskedCrc32c(std::span<const uint8_t> bytes);

// Every write goes out as complete chunks, so nothing needs closing.
class framedWriter final : public byteSink {
 public:
  explicit framedWriter(byteSink& out) : out_(out) {}
  Error write(std::span<const uint8_t> bytes) override;

  // Bytes put down for the chunk header in front of a block written in
  // place.
  static constexpr size_t headerRoom = 8;

  // One chunk of the block at `block` (at most framedMaxBlock bytes), built
  // in place: the headerRoom bytes before it are the caller's and are
  // overwritten, so that a block stored as it is goes out without a copy.
  Error writeInPlace(uint8_t* block, size_t n);

 private:
  Error start();

  byteSink& out_;
  bool started_ = false;
  std::unique_ptr<uint8_t[]> chunk_;  // a compressed chunk
};

// Reads the uncompressed bytes. Input is hostile: a missing or wrong stream
// identifier, a reserved unskippable chunk type, a checksum mismatch, a
// chunk above 65,536 bytes and a stream cut inside a chunk are errors. The
// end of the input at a chunk boundary is the end of the stream.
class framedReader final : public byteSource {
 public:
  explicit framedReader(byteSource& in) : in_(in) {}
  Result<size_t> read(std::span<uint8_t> out) override;

  // The next chunk's uncompressed bytes written at out, which has room for
  // framedMaxBlock bytes, and checked there while they are hot: their
  // count, 0 at the end of the stream. Not to be mixed with read.
  Result<size_t> readChunk(uint8_t* out);

 private:
  byteSource& in_;
  bool started_ = false;
  bool ended_ = false;
  std::unique_ptr<uint8_t[]> payload_;  // a compressed chunk's body
  std::unique_ptr<uint8_t[]> data_;     // read's current chunk
  size_t size_ = 0;
  size_t pos_ = 0;
};

}  // namespace korvand::roaring
