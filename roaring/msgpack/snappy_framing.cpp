/*
 * Cuts outgoing bytes into blocks of at most 65,536, wraps each in a checksummed chunk, and undoes
 * this on input. When writing, frame picks the compressed or stored form of a block, and the
 * in-place methods put the header in front of it. When reading, nextChunk takes chunks apart one
 * by one through take, and read hands their bytes out in pieces. Writer and reader each keep a
 * started_ flag, because the identifier has to precede any data chunk.
 */
#include "roaring/msgpack/snappy_framing.h"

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
constexpr uint8_t streamIdentifier[10] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};

// Little-endian, low 24 bits only: higher bits are dropped. put32 relies on that and adds the top
// byte itself.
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

}  // namespace

uint32_t maskedCrc32c(std::span<const uint8_t> bytes) {
  uint32_t c = crc32c::Value(bytes);
  return ((c >> 15) | (c << 17)) + 0xa282ead8;
}

Error framedWriter::start() {
  // The flag is set only after the write succeeds, so a failed identifier is tried again by the
  // next call.
  if (!started_) {
    if (Error err = out_.write(streamIdentifier)) return err;
    started_ = true;
  }
  return {};
}

framedWriter::framing framedWriter::frame(const uint8_t* block, size_t n) {
  // Allocated once for the largest block and then reused, so n must not exceed framedMaxBlock.
  if (!chunk_) chunk_.reset(new uint8_t[headerRoom + snappy::MaxCompressedLength(framedMaxBlock)]);
  // Compression is tried once; a block it does not shrink by an eighth is
  // stored as it stands. The checksum is taken while the block is hot.
  size_t compressed = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(block), n, reinterpret_cast<char*>(chunk_.get() + headerRoom),
                      &compressed);
  const uint32_t crc = maskedCrc32c({block, n});
  // Integer division rounds the threshold down: 65,536 bytes must shrink to 57,344 or fewer, and 3
  // bytes to 2.
  if (compressed <= n * 7 / 8) return {chunkCompressed, compressed, crc};
  return {chunkUncompressed, n, crc};
}

void framedWriter::putHeader(uint8_t* chunk, const framing& f) {
  chunk[0] = f.type;
  // The length counts the four checksum bytes but not the type and length bytes: "abc" gives 4 + 3
  // = 7, written 07 00 00.
  put24(chunk + 1, static_cast<uint32_t>(4 + f.length));
  put32(chunk + 4, f.crc);
}

size_t framedWriter::frameInPlace(uint8_t* block, size_t n) {
  framing f = frame(block, n);
  // The compressed body is at most seven eighths of the block, so it fits over it. The checksum
  // was already taken from the original bytes.
  if (f.type == chunkCompressed) std::memcpy(block, chunk_.get() + headerRoom, f.length);
  putHeader(block - headerRoom, f);
  return headerRoom + f.length;
}

Error framedWriter::writeInPlace(uint8_t* block, size_t n) {
  if (Error err = start()) return err;
  framing f = frame(block, n);
  // Either buffer has headerRoom bytes before the body, so header and body go out in one write.
  uint8_t* chunk = f.type == chunkCompressed ? chunk_.get() : block - headerRoom;
  putHeader(chunk, f);
  return out_.write({chunk, headerRoom + f.length});
}

Error framedWriter::write(std::span<const uint8_t> bytes) {
  // Each block is copied behind room for its header, then framed in place.
  std::unique_ptr<uint8_t[]> staging;
  while (!bytes.empty()) {
    std::span<const uint8_t> block = bytes.first(std::min(bytes.size(), framedMaxBlock));
    bytes = bytes.subspan(block.size());
    if (!staging) staging.reset(new uint8_t[headerRoom + framedMaxBlock]);
    std::memcpy(staging.get() + headerRoom, block.data(), block.size());
    if (Error err = writeInPlace(staging.get() + headerRoom, block.size())) return err;
  }
  // After any block this does nothing; for an empty write it still puts out the identifier, making
  // a valid empty stream.
  return start();
}

framedReader::framedReader(byteSource& in) : in_(in), memory_(dynamic_cast<memorySource*>(&in)) {}

Result<const uint8_t*> framedReader::take(uint8_t* into, size_t n) {
  if (memory_ != nullptr) {
    std::span<const uint8_t> got = memory_->lend(n);
    if (got.size() == n) return got.data();
    return fail(got.empty() ? Error(ErrEOF) : Error(ErrUnexpectedEOF));
  }
  if (Error err = readFull(in_, {into, n})) return fail(err);
  return static_cast<const uint8_t*>(into);
}

// Running out of input here is a cut stream, so a plain EOF is changed; nextChunk takes EOF as a
// normal end only at a chunk header.
Result<const uint8_t*> framedReader::takeInChunk(uint8_t* into, size_t n) {
  Result<const uint8_t*> got = take(into, n);
  if (!got && got.error().is(ErrEOF)) return fail(Error(ErrUnexpectedEOF));
  return got;
}

// The size counts only on the first call, so each buffer must be asked for with the same size
// every time.
uint8_t* framedReader::buffer(std::unique_ptr<uint8_t[]>& b, size_t size) {
  if (!b) b.reset(new uint8_t[size]);
  return b.get();
}

Result<std::span<const uint8_t>> framedReader::nextChunk() {
  using chunkBytes = std::span<const uint8_t>;
  for (;;) {
    if (ended_) return chunkBytes{};
    uint8_t headerRoom[4];
    Result<const uint8_t*> header = take(headerRoom, 4);
    if (!header) {
      if (header.error().is(ErrEOF)) {
        ended_ = true;
        return chunkBytes{};
      }
      return fail(header.error());
    }
    const uint8_t* h = *header;
    uint8_t type = h[0];
    size_t length = h[1] | size_t{h[2]} << 8 | size_t{h[3]} << 16;
    // Checked before the type is looked at further, so even a skippable chunk is refused ahead of
    // the identifier.
    if (!started_ && type != chunkStreamIdentifier) return fail(corrupt("missing stream identifier"));
    if (type == chunkStreamIdentifier) {
      if (length != 6) return fail(corrupt("wrong stream identifier"));
      uint8_t idRoom[6];
      Result<const uint8_t*> id = takeInChunk(idRoom, 6);
      if (!id) return fail(id.error());
      // The first four bytes of streamIdentifier are its own chunk header, already checked above
      // as type and length.
      if (std::memcmp(*id, streamIdentifier + 4, 6) != 0) return fail(corrupt("wrong stream identifier"));
      started_ = true;
      continue;
    }
    if (type >= 0x80) {  // padding and reserved skippable chunks
      uint8_t skip[4096];
      while (length > 0) {
        size_t n = std::min(length, sizeof skip);
        if (Result<const uint8_t*> got = takeInChunk(skip, n); !got) return fail(got.error());
        length -= n;
      }
      continue;
    }
    if (type != chunkCompressed && type != chunkUncompressed) return fail(corrupt("reserved chunk type"));
    const size_t maxCompressed = snappy::MaxCompressedLength(framedMaxBlock);
    const size_t limit = 4 + (type == chunkCompressed ? maxCompressed : framedMaxBlock);
    // The lower bound keeps length - 4 from wrapping around; the upper one keeps the body within
    // payload_ or data_.
    if (length < 4 || length > limit) return fail(corrupt("chunk length out of range"));
    uint8_t crcRoom[4];
    Result<const uint8_t*> crc = takeInChunk(crcRoom, 4);
    if (!crc) return fail(crc.error());
    const uint32_t want = load32(*crc);
    size_t bodyLength = length - 4;
    const uint8_t* out = nullptr;
    size_t n = bodyLength;
    if (type == chunkCompressed) {
      Result<const uint8_t*> got =
          takeInChunk(memory_ != nullptr ? nullptr : buffer(payload_, maxCompressed), bodyLength);
      if (!got) return fail(got.error());
      const char* body = reinterpret_cast<const char*>(*got);
      if (!snappy::GetUncompressedLength(body, bodyLength, &n)) return fail(corrupt("undecodable chunk"));
      // Checked before decompressing, because RawUncompress is not told how large the destination
      // is.
      if (n > framedMaxBlock) return fail(corrupt("chunk decodes to more than 65536 bytes"));
      uint8_t* into = buffer(data_, framedMaxBlock);
      if (!snappy::RawUncompress(body, bodyLength, reinterpret_cast<char*>(into))) {
        return fail(corrupt("undecodable chunk"));
      }
      out = into;
    } else {
      Result<const uint8_t*> got = takeInChunk(memory_ != nullptr ? nullptr : buffer(data_, framedMaxBlock), n);
      if (!got) return fail(got.error());
      out = *got;
    }
    if (maskedCrc32c({out, n}) != want) return fail(corrupt("checksum mismatch"));
    // An empty result means the end of the stream, so a chunk with no bytes is passed over.
    if (n > 0) return chunkBytes{out, n};
  }
}

Result<size_t> framedReader::read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  if (pending_.empty()) {
    Result<std::span<const uint8_t>> chunk = nextChunk();
    if (!chunk) return fail(chunk.error());
    pending_ = *chunk;
    if (pending_.empty()) return size_t{0};
  }
  // Serves one chunk at most: with 65,536 bytes pending, a 40,000-byte request leaves 25,536. The
  // next chunk is fetched only once these are used up, as it may overwrite the buffer they lie in.
  size_t n = std::min(out.size(), pending_.size());
  std::memcpy(out.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  return n;
}

}  // namespace korvand::roaring
