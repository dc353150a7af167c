// The framed form of compressed streams: a stream identifier chunk, then
// chunks of at most 65,536 uncompressed bytes, each carrying the masked
// CRC-32C of its uncompressed bytes and stored compressed only when that
// saves at least an eighth.
#pragma once

#include <memory>
#include <vector>

#include "roaring/byte_streams.h"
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

  // As writeInPlace, leaving the chunk where it was built, from headerRoom
  // bytes before the block: its length. A compressed block is overwritten
  // by its compressed bytes. For a caller that builds the chunks in the
  // stream's own memory, after start.
  size_t frameInPlace(uint8_t* block, size_t n);

  // The stream identifier, once, before the first chunk.
  Error start();

 private:
  // A block's chunk: its type, the length of its body and its checksum;
  // a compressed body is in chunk_ behind room for the header.
  struct framing {
    uint8_t type;
    size_t length;
    uint32_t crc;
  };
  framing frame(const uint8_t* block, size_t n);
  static void putHeader(uint8_t* chunk, const framing& f);

  byteSink& out_;
  bool started_ = false;
  std::unique_ptr<uint8_t[]> chunk_;  // a compressed chunk
};

// Reads the uncompressed bytes. Input is hostile: a missing or wrong stream
// identifier, a reserved unskippable chunk type, a checksum mismatch, a
// chunk above 65,536 bytes and a stream cut inside a chunk are errors. The
// end of the input at a chunk boundary is the end of the stream. From an
// input in memory the chunks are read where they are, not copied.
class framedReader final : public byteSource {
 public:
  explicit framedReader(byteSource& in);
  Result<size_t> read(std::span<uint8_t> out) override;

  // The next chunk's uncompressed bytes, checked: empty at the end of the
  // stream. A chunk stored as it is in an input in memory is the input's
  // own bytes; any other is in the reader's buffer, valid until the next
  // call. Not to be mixed with read.
  Result<std::span<const uint8_t>> nextChunk();

 private:
  // n bytes of input: lent by an input in memory, else read into `into`.
  // "EOF" when the input ends before them, "unexpected EOF" inside them.
  Result<const uint8_t*> take(uint8_t* into, size_t n);
  // As take, where the input may not end: inside a chunk.
  Result<const uint8_t*> takeInChunk(uint8_t* into, size_t n);
  uint8_t* buffer(std::unique_ptr<uint8_t[]>& b, size_t size);

  byteSource& in_;
  memorySource* memory_;  // the input, where it is in memory
  bool started_ = false;
  bool ended_ = false;
  std::unique_ptr<uint8_t[]> payload_;  // a compressed chunk's body read from the input
  std::unique_ptr<uint8_t[]> data_;     // a chunk's uncompressed bytes
  std::span<const uint8_t> pending_;    // read's rest of the current chunk
};

}  // namespace korvand::roaring
