// Byte streams that archives flow through. A Sink takes bytes; a Source
// hands them out and says plainly when it has ended, so a reader never has
// to guess the end from a zero count or an error value. Both are
// synchronous and know nothing of sockets or event loops: a compressor, a
// file and a network transfer plug into each other through them. An object
// of either kind belongs to one thread at a time unless its type says
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::stream {

// What one write did: the first `accepted` bytes were taken. Fewer than
// offered only together with an error, so that a caller that counts bytes
// still knows how many went through when the write failed.
struct Written {
  std::size_t accepted = 0;
  Error error;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes all of `bytes` or fails.
  virtual Written write(std::string_view bytes) = 0;
};

// What one read gave: `count` bytes at the front of the buffer, and whether
// the source has ended, that is no byte will follow them. A read into a
// non-empty buffer gives at least one byte or the end, so a reading loop
// never spins; after the end every read gives {0, true}.
struct Chunk {
  std::size_t count = 0;
  bool end = false;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual Result<Chunk> read(std::span<char> buffer) = 0;
};

// All of `bytes` into `to`; the error of the write that failed.
Error writeAll(Sink& to, std::string_view bytes);

// Everything `from` gives, through `buffer` (not empty), into `to`, until
// `from` ends.
// Returns the number of bytes copied, or the first read or write error.
Result<uint64_t> copy(Source& from, Sink& to, std::span<char> buffer);

// Appends what it is given to a string it owns.
class StringSink final : public Sink {
 public:
  Written write(std::string_view bytes) override {
    data_.append(bytes);
    return {bytes.size(), {}};
  }
  const std::string& data() const { return data_; }
  std::string take() { return std::move(data_); }

 private:
  std::string data_;
};

// Hands out the bytes of a view it does not own, which must outlive it.
class ViewSource final : public Source {
 public:
  explicit ViewSource(std::string_view data) : data_(data) {}
  Result<Chunk> read(std::span<char> buffer) override;

 private:
  std::string_view data_;
};

}  // namespace korvand::stream
