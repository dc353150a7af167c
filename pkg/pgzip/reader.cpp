#include "pkg/pgzip/reader.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/pgzip/format.h"

namespace korvand::pgzip {

namespace {

// The decoder itself: gzip members from the source, inflated straight into
// the caller's buffer. It runs on whichever thread calls it.
struct Inflater {
  Inflater(stream::Source& source, std::size_t bufferSize) : in(source), buffer(std::max<std::size_t>(bufferSize, 64)) {}
  ~Inflater() {
    if (started) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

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

// Inflates ahead on a thread of its own into a few fixed buffers, while the
// caller takes the bytes of the buffer before: decompressing overlaps with
// whatever the caller does with the bytes (a restore sends them on). Once
// started it alone touches the inflater and so the source.
class InflateAhead {
 public:
  InflateAhead(Inflater& inflater, std::size_t bufferSize) : inflater_(inflater) {
    for (auto& s : slots_) {
      s.data.resize(bufferSize);
      free_.push_back(&s);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~InflateAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    emptied_.notify_one();
    thread_.join();
  }
  InflateAhead(const InflateAhead&) = delete;
  InflateAhead& operator=(const InflateAhead&) = delete;

  Result<stream::Chunk> read(std::span<char> out) {
    if (out.empty()) return stream::Chunk{0, current_ != nullptr && current_->end && taken_ == current_->count};
    // A slot whose bytes are all taken gives way to the next one, unless
    // the stream ends or fails with it.
    if (current_ == nullptr || (taken_ == current_->count && !current_->end && current_->failed.ok())) {
      if (current_ != nullptr) giveBack(current_);
      std::unique_lock lock(mutex_);
      filled_.wait(lock, [&] { return !full_.empty(); });
      current_ = full_.front();
      full_.pop_front();
      taken_ = 0;
    }
    if (taken_ == current_->count && current_->failed) return korvand::fail(current_->failed);
    const std::size_t n = std::min(out.size(), current_->count - taken_);
    std::copy_n(current_->data.data() + taken_, n, out.data());
    taken_ += n;
    return stream::Chunk{n, current_->end && taken_ == current_->count};
  }

 private:
  // One buffer of inflated bytes; a failure or the end comes after them.
  struct Slot {
    std::vector<char> data;
    std::size_t count = 0;
    bool end = false;
    Error failed;
  };

  void giveBack(Slot* s) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(s);
    }
    emptied_.notify_one();
  }

  void run() {
    for (;;) {
      Slot* s = nullptr;
      {
        std::unique_lock lock(mutex_);
        emptied_.wait(lock, [&] { return stopping_ || !free_.empty(); });
        if (stopping_) return;
        s = free_.back();
        free_.pop_back();
      }
      Result<stream::Chunk> chunk = inflater_.read(s->data);
      s->count = chunk ? chunk->count : 0;
      s->end = chunk && chunk->end;
      s->failed = chunk ? Error{} : chunk.error();
      {
        std::lock_guard lock(mutex_);
        full_.push_back(s);
      }
      filled_.notify_one();
      if (!chunk || chunk->end) return;
    }
  }

  Inflater& inflater_;
  Slot slots_[3];
  // The slot the caller takes bytes from, and how many it took; the
  // caller's alone.
  Slot* current_ = nullptr;
  std::size_t taken_ = 0;

  // Guards `free_`, `full_` and `stopping_`. `filled_` is notified by the
  // inflating thread when it queues a slot, `emptied_` by the caller when it
  // gives one back or asks the thread to stop.
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable emptied_;
  std::vector<Slot*> free_;
  std::deque<Slot*> full_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

struct Reader::Impl {
  Impl(stream::Source& in, const ReaderOptions& options) : inflater(in, options.bufferSize) {}
  Inflater inflater;
  std::optional<InflateAhead> ahead;  // declared last: stopped before the inflater goes
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::open(stream::Source& in, ReaderOptions options) {
  auto impl = std::make_unique<Impl>(in, options);
  if (Error e = impl->inflater.begin()) return korvand::fail(e);
  if (options.inflateAhead) impl->ahead.emplace(impl->inflater, std::max<std::size_t>(options.bufferSize, 4096));
  return std::unique_ptr<Reader>(new Reader(std::move(impl)));
}

Result<stream::Chunk> Reader::read(std::span<char> buffer) {
  if (impl_->ahead) return impl_->ahead->read(buffer);
  return impl_->inflater.read(buffer);
}

}  // namespace korvand::pgzip
