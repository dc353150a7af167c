// The gzip reader on arbitrary bytes, judged against zlib's own gzip
// decoder run over the same concatenated members: both must accept the
// same inputs and give the same bytes, whatever the chunking of the source
// and of the reads. Restores feed archives from disk through this reader,
// and a backup directory is only as trustworthy as the files in it.
//
// Some inputs are also compressed with the parallel writer and read back,
// which must give the input again.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pkg/pgzip/reader.h"
#include "pkg/pgzip/writer.h"
#include "pkg/stream/stream.h"

namespace {

using namespace korvand;

// Inflating a few kilobytes can give a thousand times as much; both sides
// stop at this much output and are compared up to it.
constexpr std::size_t kMaxOutput = 8 << 20;

// Gives its bytes at most `step` at a time.
class SteppingSource final : public stream::Source {
 public:
  SteppingSource(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  Result<stream::Chunk> read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), step_, data_.size()});
    data_.copy(buffer.data(), n);
    data_.remove_prefix(n);
    return stream::Chunk{n, data_.empty()};
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

struct Decoded {
  bool ok = false;
  bool capped = false;
  std::string out;
};

Decoded ours(std::string_view input, std::size_t sourceStep, std::size_t readStep, std::size_t bufferSize, bool ahead) {
  Decoded d;
  SteppingSource source(input, sourceStep);
  auto reader = pgzip::Reader::open(source, {.bufferSize = bufferSize, .inflateAhead = ahead});
  if (!reader) return d;
  std::string buffer(readStep, '\0');
  for (;;) {
    Result<stream::Chunk> chunk = (*reader)->read(buffer);
    if (!chunk) return d;
    FUZZ_CHECK(chunk->count <= buffer.size());
    FUZZ_CHECK(chunk->count > 0 || chunk->end);
    d.out.append(buffer, 0, chunk->count);
    if (chunk->end) {
      d.ok = true;
      return d;
    }
    if (d.out.size() >= kMaxOutput) {
      d.capped = true;
      return d;
    }
  }
}

// zlib's gzip mode, one member after another until the input is used up.
Decoded reference(std::string_view input) {
  Decoded d;
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) return d;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  char buffer[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int r = inflate(&z, Z_NO_FLUSH);
    d.out.append(buffer, sizeof buffer - z.avail_out);
    if (d.out.size() >= kMaxOutput) {
      d.capped = true;
      break;
    }
    if (r == Z_STREAM_END) {
      if (z.avail_in == 0) {
        d.ok = true;
        break;
      }
      inflateReset(&z);
      continue;
    }
    if (r != Z_OK) break;  // an error, or Z_BUF_ERROR: the input ran out
  }
  inflateEnd(&z);
  return d;
}

void checkRoundTrip(std::string_view input) {
  stream::StringSink sink;
  auto writer = pgzip::Writer::create(
      sink, {.level = static_cast<int>(input.size() % 10), .threads = 2, .blockSize = pgzip::kMinBlockSize});
  FUZZ_CHECK(writer.has_value());
  FUZZ_CHECK(!stream::writeAll(**writer, input));
  FUZZ_CHECK(!(*writer)->close());
  Decoded back = ours(sink.data(), 1 + input.size() % 1000, 1 + input.size() % 300, 4096, false);
  FUZZ_CHECK(back.ok);
  FUZZ_CHECK(back.out == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The chunk sizes come from the input itself, so that every input is
  // tried with its own straddling of headers, blocks and trailers.
  const uint32_t mix = static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size)));
  const std::size_t sourceStep = 1 + mix % 37;
  const std::size_t readStep = 1 + (mix >> 8) % 5000;
  const std::size_t bufferSize = std::size_t{64} << ((mix >> 24) % 7);
  const bool ahead = (mix >> 28) % 4 == 0;

  const Decoded got = ours(input, sourceStep, readStep, bufferSize, ahead);
  const Decoded want = reference(input);
  if (got.capped || want.capped) {
    const std::size_t n = std::min(got.out.size(), want.out.size());
    FUZZ_CHECK(got.out.compare(0, n, want.out, 0, n) == 0);
  } else {
    FUZZ_CHECK(got.ok == want.ok);
    if (got.ok) FUZZ_CHECK(got.out == want.out);
  }
  // Writers start threads of their own: a round trip for one input in four.
  if ((mix >> 30) == 0) checkRoundTrip(input);
  return 0;
}
