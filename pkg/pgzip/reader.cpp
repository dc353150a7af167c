#include "pkg/pgzip/reader.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "pkg/pgzip/format.h"

namespace korvand::pgzip {

struct Reader::Impl {
  Impl(stream::Source& source, std::size_t bufferSize) : in(source), buffer(std::max<std::size_t>(bufferSize, 64)) {}
  ~Impl() {
    if (started) inflateEnd(&z);
  }

  stream::Source& in;
  // Input not yet consumed is buffer[pos, len).
  std::vector<char> buffer;
  std::size_t pos = 0;
  std::size_t len = 0;
  bool sourceEnded = false;

  z_stream z{};
  bool started = false;
  // The member being read: CRC-32 and length (modulo 2^32) of its output.
  uint32_t crc = 0;
  uint32_t length = 0;

  bool ended = false;
  Error error;  // the first failure; final

  Error begin() {
    if (inflateInit2(&z, -format::kWindowBits) != Z_OK) return Error::message("gzip: cannot start the decompressor: out of memory");
    started = true;
    if (Error e = fillIfEmpty()) return e;
    if (pos == len) return ErrTruncated;
    return readHeader();
  }

  // Reads the source when the buffer is used up, until it gives a byte or
  // ends.
  Error fillIfEmpty() {
    while (pos == len && !sourceEnded) {
      Result<stream::Chunk> chunk = in.read(buffer);
      if (!chunk) return chunk.error();
      pos = 0;
      len = chunk->count;
      sourceEnded = chunk->end;
    }
    return {};
  }

  Result<uint8_t> nextByte() {
    if (Error e = fillIfEmpty()) return fail(e);
    if (pos == len) return fail(ErrTruncated);
    return static_cast<uint8_t>(buffer[pos++]);
  }

  // One member header, checked field by field; `headerCRC` covers every
  // byte of it for the optional header checksum.
  Error readHeader() {
    uint32_t headerCRC = 0;
    auto next = [&]() -> Result<uint8_t> {
      Result<uint8_t> b = nextByte();
      if (b) {
        const Bytef byte = *b;
        headerCRC = static_cast<uint32_t>(crc32(headerCRC, &byte, 1));
      }
      return b;
    };
    // Each field is judged as soon as it is in, so that a short run of
    // garbage reads as garbage, not as a cut-off member.
    uint8_t fixed[format::kHeaderSize];
    for (int i = 0; i < format::kHeaderSize; ++i) {
      Result<uint8_t> v = next();
      if (!v) return v.error();
      fixed[i] = *v;
      if (i == 1 && (fixed[0] != format::kMagic1 || fixed[1] != format::kMagic2)) return ErrHeader;
      if (i == 2 && fixed[2] != format::kMethodDeflate) {
        return Error::tagged(ErrHeader, "gzip: invalid header: unknown compression method");
      }
      if (i == 3 && (fixed[3] & format::kFlagsReserved)) {
        return Error::tagged(ErrHeader, "gzip: invalid header: reserved flags set");
      }
    }
    const uint8_t flags = fixed[3];
    if (flags & format::kFlagExtra) {
      Result<uint8_t> lo = next();
      if (!lo) return lo.error();
      Result<uint8_t> hi = next();
      if (!hi) return hi.error();
      for (unsigned n = *lo | (unsigned{*hi} << 8); n > 0; --n) {
        if (Result<uint8_t> b = next(); !b) return b.error();
      }
    }
    for (uint8_t zeroEnded : {format::kFlagName, format::kFlagComment}) {
      if (!(flags & zeroEnded)) continue;
      for (;;) {
        Result<uint8_t> b = next();
        if (!b) return b.error();
        if (*b == 0) break;
      }
    }
    if (flags & format::kFlagHeaderCRC) {
      const uint32_t want = headerCRC & 0xffff;
      Result<uint8_t> lo = nextByte();
      if (!lo) return lo.error();
      Result<uint8_t> hi = nextByte();
      if (!hi) return hi.error();
      if ((*lo | (uint32_t{*hi} << 8)) != want) return Error::tagged(ErrHeader, "gzip: invalid header: header checksum mismatch");
    }
    return {};
  }

  // After a member's deflate data: its trailer, then the next member's
  // header or the end of input.
  Error finishMember() {
    uint8_t trailer[format::kTrailerSize];
    for (uint8_t& b : trailer) {
      Result<uint8_t> v = nextByte();
      if (!v) return v.error();
      b = *v;
    }
    auto littleEndian = [&](int at) {
      return uint32_t{trailer[at]} | uint32_t{trailer[at + 1]} << 8 | uint32_t{trailer[at + 2]} << 16 |
             uint32_t{trailer[at + 3]} << 24;
    };
    if (littleEndian(0) != crc) {
      return Error::tagged(ErrChecksum, fmt::format("gzip: invalid checksum: trailer has {:08x}, data has {:08x}",
                                                    littleEndian(0), crc));
    }
    if (littleEndian(4) != length) {
      return Error::tagged(ErrLength, fmt::format("gzip: invalid length: trailer has {}, data has {} (modulo 2^32)",
                                                  littleEndian(4), length));
    }
    crc = 0;
    length = 0;
    if (inflateReset(&z) != Z_OK) return Error::message("gzip: cannot reset the decompressor");
    if (Error e = fillIfEmpty()) return e;
    if (pos == len) {
      ended = true;
      return {};
    }
    return readHeader();
  }

  Error dataError() const {
    return Error::tagged(ErrData, fmt::format("gzip: invalid compressed data: {}", z.msg != nullptr ? z.msg : "corrupt stream"));
  }

  Result<stream::Chunk> read(std::span<char> out) {
    if (error) return korvand::fail(error);
    if (ended) return stream::Chunk{0, true};
    if (out.empty()) return stream::Chunk{0, false};
    std::size_t produced = 0;
    for (;;) {
      if (Error e = fillIfEmpty()) return failWith(e);
      const std::size_t inBefore = len - pos;
      // inflate counts in 32 bits.
      const std::size_t room = std::min<std::size_t>(out.size() - produced, std::size_t{1} << 30);
      z.next_in = reinterpret_cast<Bytef*>(buffer.data() + pos);
      z.avail_in = static_cast<uInt>(inBefore);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      z.avail_out = static_cast<uInt>(room);
      const int r = inflate(&z, Z_NO_FLUSH);
      const std::size_t got = room - z.avail_out;
      if (got > 0) {
        crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(out.data() + produced), static_cast<uInt>(got)));
        length += static_cast<uint32_t>(got);
        produced += got;
      }
      pos = len - z.avail_in;
      if (r == Z_STREAM_END) {
        if (Error e = finishMember()) return failWith(e);
        if (ended || produced == out.size()) return stream::Chunk{produced, ended};
        continue;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) return failWith(dataError());
      if (z.avail_out == 0) {
        // The buffer is full. When only input is missing, fetch it and let
        // inflate run on without room: it can still reach the member's end,
        // so that the trailer is checked before its last bytes go out.
        if (pos == len && !sourceEnded) continue;
        return stream::Chunk{produced, false};
      }
      if (pos == len && sourceEnded) return failWith(ErrTruncated);
      if (got == 0 && inBefore > 0 && z.avail_in == inBefore) {
        return failWith(dataError());  // no progress with input and room: never expected of inflate
      }
    }
  }

  Result<stream::Chunk> failWith(Error e) {
    error = std::move(e);
    return korvand::fail(error);
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::open(stream::Source& in, ReaderOptions options) {
  auto impl = std::make_unique<Impl>(in, options.bufferSize);
  if (Error e = impl->begin()) return korvand::fail(e);
  return std::unique_ptr<Reader>(new Reader(std::move(impl)));
}

Result<stream::Chunk> Reader::read(std::span<char> buffer) { return impl_->read(buffer); }

}  // namespace korvand::pgzip
