/*
 * Moves bytes from a source to a sink one buffer at a time.
 */
#include "pkg/stream/stream.h"

#include <algorithm>
#include <cstring>

namespace korvand::stream {

Error writeAll(Sink& to, std::string_view bytes) { return to.write(bytes).error; }

Result<uint64_t> copy(Source& from, Sink& to, std::span<char> buffer) {
  uint64_t total = 0;
  for (;;) {
    Result<Chunk> chunk = from.read(buffer);
    if (!chunk) return fail(chunk.error());
    if (chunk->count > 0) {
      Written w = to.write({buffer.data(), chunk->count});
      total += w.accepted;
      if (w.error) return fail(w.error);
    }
    // Checked after the write, because the last chunk may carry bytes together with the end.
    if (chunk->end) return total;
  }
}

Result<Chunk> ViewSource::read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), data_.size());
  // An empty view may have a null pointer, which memcpy must not get.
  if (n > 0) std::memcpy(buffer.data(), data_.data(), n);
  data_.remove_prefix(n);
  return Chunk{n, data_.empty()};
}

}  // namespace korvand::stream
