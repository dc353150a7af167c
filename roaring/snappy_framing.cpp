/*
 * Turns bytes into a framed Snappy stream and back. On the way out, write cuts its input into
 * blocks and writeInPlace sends each one, compressed or as it stands, behind an eight-byte header.
 * On the way in, readChunk checks and decodes one data chunk at a time, and read hands that chunk
 * out in pieces of the caller's size. Both sides keep a started_ flag, because the stream
 * identifier must come before any data.
 */
#include "roaring/snappy_framing.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "pkg/crc32c/crc32c.h"
#include "roaring/byte_streams.h"

namespace korvand::roaring {

namespace {

constexpr uint8_t chunkCompressed = 0x00;
constexpr uint8_t chunkUncompressed = 0x01;
constexpr uint8_t chunkPadding = 0xfe;
constexpr uint8_t chunkStreamIdentifier = 0xff;
// A whole chunk: the type, the length 6 in three bytes with the low byte first, then the six bytes
// that readChunk compares from offset 4.
constexpr uint8_t streamIdentifier[10] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};

// Low byte first, with the top eight bits dropped. The largest length written, 4 + 65536 = 65540,
// becomes 04 00 01.
void put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}

void put32(uint8_t* p, uint32_t v) {
  put24(p, v);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

Error corrupt(std::string_view why) { return errorf("framed stream: {}", why); }

// End of input inside a chunk is a cut-short stream.
Error readChunkBytes(byteSource& in, std::span<uint8_t> out) {
  Error err = readFull(in, out);
  // The chunk header is read without this helper, because there the end of input is a normal end.
  if (err && err.is(ErrEOF)) return ErrUnexpectedEOF;
  return err;
}

}  // namespace

uint32_t maskedCrc32c(std::span<const uint8_t> bytes) {
  uint32_t c = crc32c::Value(bytes);
  // Rotates right by 15 bits and adds a constant, wrapping at 32 bits: a checksum of 1 becomes
  // 0x20000, then 0xa284ead8.
  return ((c >> 15) | (c << 17)) + 0xa282ead8;
}

Error framedWriter::start() {
  if (!started_) {
    if (Error err = out_.write(streamIdentifier)) return err;
    // Set only after the write succeeded, so a failed identifier is tried again on the next call.
    started_ = true;
  }
  return {};
}

Error framedWriter::writeInPlace(uint8_t* block, size_t n) {
  if (Error err = start()) return err;
  if (!chunk_) chunk_.reset(new uint8_t[headerRoom + snappy::MaxCompressedLength(framedMaxBlock)]);
  // Compression is tried once; a block it does not shrink by an eighth is
  // stored as it stands. The checksum is taken while the block is hot.
  size_t compressed = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(block), n, reinterpret_cast<char*>(chunk_.get() + headerRoom),
                      &compressed);
  const uint32_t crc = maskedCrc32c({block, n});
  uint8_t* chunk = chunk_.get();
  size_t length = compressed;
  uint8_t type = chunkCompressed;
  // For a full block the limit is 57344 bytes; at 57345 the block goes out as it stands, with its
  // header in the room before it.
  if (compressed > n * 7 / 8) {
    chunk = block - headerRoom;
    length = n;
    type = chunkUncompressed;
  }
  chunk[0] = type;
  // The length counts the checksum's four bytes but not the four of type and length.
  put24(chunk + 1, static_cast<uint32_t>(4 + length));
  put32(chunk + 4, crc);
  return out_.write({chunk, headerRoom + length});
}

Error framedWriter::write(std::span<const uint8_t> bytes) {
  // Each block is copied behind room for its header, then framed in place.
  std::unique_ptr<uint8_t[]> staging;
  while (!bytes.empty()) {
    std::span<const uint8_t> block = bytes.first(std::min(bytes.size(), framedMaxBlock));
    bytes = bytes.subspan(block.size());
    // The caller's bytes are const and have no room before them for a header. 150000 bytes go out
    // as blocks of 65536, 65536 and 18928.
    if (!staging) staging.reset(new uint8_t[headerRoom + framedMaxBlock]);
    std::memcpy(staging.get() + headerRoom, block.data(), block.size());
    if (Error err = writeInPlace(staging.get() + headerRoom, block.size())) return err;
  }
  // Lets an empty write still produce a valid stream; after any block this does nothing.
  return start();
}

Result<size_t> framedReader::readChunk(uint8_t* out) {
  for (;;) {
    if (ended_) return size_t{0};
    uint8_t header[4];
    if (Error err = readFull(in_, header)) {
      if (err.is(ErrEOF)) {
        ended_ = true;
        return size_t{0};
      }
      return fail(err);
    }
    uint8_t type = header[0];
    size_t length = header[1] | size_t{header[2]} << 8 | size_t{header[3]} << 16;
    if (!started_ && type != chunkStreamIdentifier) return fail(corrupt("missing stream identifier"));
    // An identifier is also accepted later on, so streams joined end to end read as one.
    if (type == chunkStreamIdentifier) {
      if (length != 6) return fail(corrupt("wrong stream identifier"));
      uint8_t id[6];
      if (Error err = readChunkBytes(in_, id)) return fail(err);
      if (std::memcmp(id, streamIdentifier + 4, 6) != 0) return fail(corrupt("wrong stream identifier"));
      started_ = true;
      continue;
    }
    if (type >= 0x80) {  // padding and reserved skippable chunks
      uint8_t skip[4096];
      while (length > 0) {
        size_t n = std::min(length, sizeof skip);
        if (Error err = readChunkBytes(in_, std::span<uint8_t>(skip, n))) return fail(err);
        length -= n;
      }
      continue;
    }
    if (type != chunkCompressed && type != chunkUncompressed) return fail(corrupt("reserved chunk type"));
    const size_t maxCompressed = snappy::MaxCompressedLength(framedMaxBlock);
    const size_t limit = 4 + (type == chunkCompressed ? maxCompressed : framedMaxBlock);
    // Must come before the subtraction below, which would wrap for lengths under 4. The upper
    // limit keeps the body within payload_ or out.
    if (length < 4 || length > limit) return fail(corrupt("chunk length out of range"));
    uint8_t crc[4];
    if (Error err = readChunkBytes(in_, crc)) return fail(err);
    size_t bodyLength = length - 4;
    size_t n = bodyLength;
    if (type == chunkCompressed) {
      if (!payload_) payload_.reset(new uint8_t[maxCompressed]);
      if (Error err = readChunkBytes(in_, {payload_.get(), bodyLength})) return fail(err);
      const char* body = reinterpret_cast<const char*>(payload_.get());
      if (!snappy::GetUncompressedLength(body, bodyLength, &n)) return fail(corrupt("undecodable chunk"));
      // Checked before decoding, since out has room for only framedMaxBlock bytes.
      if (n > framedMaxBlock) return fail(corrupt("chunk decodes to more than 65536 bytes"));
      if (!snappy::RawUncompress(body, bodyLength, reinterpret_cast<char*>(out))) {
        return fail(corrupt("undecodable chunk"));
      }
    } else if (Error err = readChunkBytes(in_, {out, bodyLength})) {
      return fail(err);
    }
    // The bytes are already in out by now, so after an error its contents must not be used.
    if (maskedCrc32c({out, n}) != load32(crc)) return fail(corrupt("checksum mismatch"));
    // An empty chunk is passed over, because a count of 0 tells the caller the stream has ended.
    if (n > 0) return n;
  }
}

Result<size_t> framedReader::read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  if (pos_ == size_) {
    if (!data_) data_.reset(new uint8_t[framedMaxBlock]);
    Result<size_t> n = readChunk(data_.get());
    if (!n) return n;
    size_ = *n;
    pos_ = 0;
    if (size_ == 0) return size_t{0};
  }
  // A read stops at the chunk's end, so it may return less than asked for before the stream is
  // over.
  size_t n = std::min(out.size(), size_ - pos_);
  std::memcpy(out.data(), data_.get() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace korvand::roaring
