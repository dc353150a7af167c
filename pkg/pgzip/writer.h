// Parallel gzip compression. The input is cut into blocks of a fixed size,
// and worker threads deflate several blocks at once. Each block is primed
// with the last 32 KiB of the block before it, so the ratio stays close to
// that of one deflate stream, and the blocks' CRCs are combined into the
// trailer's. The output is one standard gzip member, and it is the same
// bytes for any number of threads: a block depends only on the input, the
// level and the block size.
//
// A Writer is used from one thread. Its workers only deflate; every write
// to the sink happens on the caller's thread, inside `write` or `close`.
// Memory stays bounded: a fixed ring of blocks, two per worker, is reused.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/stream/stream.h"

namespace korvand::pgzip {

inline constexpr int kDefaultCompression = -1;  // zlib's default, level 6
inline constexpr std::size_t kDefaultBlockSize = 128 * 1024;
// A block is never smaller than the deflate window that primes the next.
inline constexpr std::size_t kMinBlockSize = 32 * 1024;

inline const ErrorDef ErrWriterClosed{"gzip: write to a closed writer"};

struct WriterOptions {
  int level = kDefaultCompression;            // -1, or 0 (stored) to 9
  int threads = 0;                            // 0: one per processor
  std::size_t blockSize = kDefaultBlockSize;  // raised to kMinBlockSize
};

class Writer final : public stream::Sink {
 public:
  // Fails with "gzip: invalid compression level: %d".
  static Result<std::unique_ptr<Writer>> create(stream::Sink& out, WriterOptions options = {});
  // Stops the workers. Without `close` the output lacks its end.
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Takes the bytes into blocks; full blocks go to the workers, and the
  // compressed blocks that are ready go to the sink in order. Fails with the
  // writer's first error, which every later call repeats.
  stream::Written write(std::string_view bytes) override;
  // Compresses what is left, writes the trailer and stops the workers.
  // Returns the first error of the writer's life; a second call returns it
  // again and writes nothing.
  Error close();

  struct Impl;

 private:
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvand::pgzip
