// Gzip decompression as a stream Source. It takes one member or several
// concatenated ones (as "cat a.gz b.gz" makes them) and checks every
// member's trailer, CRC-32 and length: the read that hands out a member's
// last byte has already checked that member (reading on from the source as
// far as needed), so a caller that stops at a known length still learns of
// a damaged archive; the end of input is reported only once the last
// trailer has passed. The other bytes of a member are handed out before its
// trailer is seen, as with any streaming decompressor.
//
// Input comes through one fixed buffer. With `inflateAhead` (the default)
// a second thread inflates into a few fixed buffers while the caller takes
// the bytes inflated before; that thread then does all the reading of the
// source, which the caller must leave alone until the Reader is gone.
// Destroying a Reader waits for a read of the source in progress. A Reader
// is used from one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "pkg/errors/errors.h"
#include "pkg/stream/stream.h"

namespace korvand::pgzip {

inline const ErrorDef ErrHeader{"gzip: invalid header"};
inline const ErrorDef ErrChecksum{"gzip: invalid checksum"};
inline const ErrorDef ErrLength{"gzip: invalid length"};
inline const ErrorDef ErrTruncated{"gzip: unexpected end of input"};
inline const ErrorDef ErrData{"gzip: invalid compressed data"};

struct ReaderOptions {
  std::size_t bufferSize = 256 * 1024;
  bool inflateAhead = true;
};

class Reader final : public stream::Source {
 public:
  // Reads and checks the first member's header. Fails with ErrTruncated on
  // empty input, ErrHeader when it is not gzip, or the source's own error.
  static Result<std::unique_ptr<Reader>> open(stream::Source& in, ReaderOptions options = {});
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Decompressed bytes. Errors: ErrChecksum and ErrLength for a trailer
  // that does not match its member (the text gives both values), ErrHeader
  // for a later member that is not gzip (trailing garbage included),
  // ErrTruncated when the input stops inside a member, ErrData for corrupt
  // deflate data, or the source's own error. A failure is final: every
  // later read repeats it.
  Result<stream::Chunk> read(std::span<char> buffer) override;

  struct Impl;

 private:
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvand::pgzip
