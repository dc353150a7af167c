// In-memory ends of the byte streams: a sink that collects into a string and
// a source that reads from a span the caller keeps alive and lends its bytes
// out.
#pragma once

#include <algorithm>
#include <string>

#include "roaring/roaring.h"

namespace korvand::roaring {

// A sink that collects in memory: a writer may build its bytes in the
// sink's own memory instead of handing them over to be copied.
class memorySink : public byteSink {
 public:
  // Room for exactly n bytes after the bytes written, where the caller may
  // put them; what the room held before is kept up to n bytes. Valid until
  // the next call; room(0) gives the room up.
  virtual uint8_t* room(size_t n) = 0;
  // The first n bytes of the room are written; the rest stays room.
  virtual void commit(size_t n) = 0;
  // The most room the sink gives without moving the bytes it holds.
  virtual size_t spare() const = 0;
};

class stringSink final : public memorySink {
 public:
  Error write(std::span<const uint8_t> bytes) override {
    (void)room(0);
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  uint8_t* room(size_t n) override {
    // Grown without filling: the caller writes the bytes it commits. The
    // size is the one asked for, not the one handed to the operation, which
    // some library versions make the grown capacity.
    size_t written = out.size() - room_;
    const size_t size = written + n;
    out.resize_and_overwrite(size, [size](char*, size_t) { return size; });
    room_ = n;
    return reinterpret_cast<uint8_t*>(out.data()) + written;
  }
  void commit(size_t n) override { room_ -= std::min(n, room_); }
  size_t spare() const override { return out.capacity() - (out.size() - room_); }
  // The bytes written, and while a room is out, the room after them.
  std::string out;

 private:
  size_t room_ = 0;  // bytes at the end of out that are room
};

// A source whose bytes are in memory already: a reader that would copy
// them into a buffer of its own may borrow them where they are instead.
class memorySource : public byteSource {
 public:
  // The next n bytes, consumed; fewer only where the input ends. They stay
  // valid as long as the memory the source reads.
  virtual std::span<const uint8_t> lend(size_t n) = 0;
};

class spanSource final : public memorySource {
 public:
  explicit spanSource(std::span<const uint8_t> bytes) : rest(bytes) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    std::span<const uint8_t> got = lend(out.size());
    std::copy(got.begin(), got.end(), out.begin());
    return got.size();
  }
  std::span<const uint8_t> lend(size_t n) override {
    std::span<const uint8_t> got = rest.first(std::min(n, rest.size()));
    rest = rest.subspan(got.size());
    return got;
  }

 private:
  std::span<const uint8_t> rest;
};

// Reads exactly out.size() bytes: "EOF" when nothing came, "unexpected EOF"
// on a short read.
inline Error readFull(byteSource& source, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    Result<size_t> n = source.read(out.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return got == 0 ? Error(ErrEOF) : Error(ErrUnexpectedEOF);
    got += *n;
  }
  return {};
}

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace korvand::roaring
