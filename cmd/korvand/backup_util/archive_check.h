// A sink that checks a shard archive, a tar stream, as it passes through to
// another sink, without holding it: each header's checksum and size, that
// each entry's bytes arrive, and that the end-of-archive blocks close it. A
// data node that closes a download cleanly halfway must not leave half an
// archive that a later run takes for the whole shard.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/stream/stream.h"

namespace korvand::cmd::backup_util {

class ArchiveCheck final : public stream::Sink {
 public:
  // After the end-of-archive blocks the stream may carry this much more
  // (the zero padding that fills a tar's last record); beyond it the
  // download is refused, so that a node streaming without end is stopped.
  static constexpr uint64_t kTrailingLimit = uint64_t{1} << 20;

  explicit ArchiveCheck(stream::Sink& next) : next_(&next) {}

  // Passes `bytes` on once they are checked; a header that fails its check
  // passes nothing of this write on.
  stream::Written write(std::string_view bytes) override;
  // Whether the bytes written so far make a whole archive. No bytes at all
  // pass: a download of nothing is a shard without data.
  Error finish() const;

 private:
  static constexpr size_t kBlock = 512;
  // What the next bytes of the stream are.
  enum class Phase { Header, Extension, Data, Zero, End };

  Error consume(std::string_view bytes);
  Error onBlock();  // a whole block of Header, Extension or Zero is in block_
  Error onHeader();
  void startData(uint64_t size, bool keep);

  stream::Sink* next_;
  Phase phase_ = Phase::Header;
  uint64_t offset_ = 0;  // bytes checked so far
  std::array<char, kBlock> block_{};
  size_t filled_ = 0;  // of block_
  // The entry whose data is passing.
  uint64_t entryAt_ = 0;     // offset of its header
  uint64_t entrySize_ = 0;   // its bytes, without the padding to a block
  uint64_t remaining_ = 0;   // its bytes and padding still to come
  std::string entryName_;
  // An extended header's records are kept while they pass: a "size"
  // among them replaces the size of the next entry.
  bool keepData_ = false;
  std::string extended_;
  bool hasSize_ = false;
  uint64_t extendedSize_ = 0;
  uint64_t trailing_ = 0;  // bytes after the end blocks
};

}  // namespace korvand::cmd::backup_util
