// A sink that counts what passes through it into another: the backup
// command puts it in front of the compressor, so that the count is of the
// archive's bytes as the data node sent them.
#pragma once

#include <cstdint>

#include "pkg/stream/stream.h"

namespace korvand::cmd::backup_util {

struct CountingWriter final : stream::Sink {
  explicit CountingWriter(stream::Sink& writer) : Writer(&writer) {}

  // Passes the bytes on and adds what the inner sink accepted to Total,
  // also when it reports an error; returns the inner sink's result.
  stream::Written write(std::string_view bytes) override {
    stream::Written w = Writer->write(bytes);
    Total += static_cast<int64_t>(w.accepted);
    return w;
  }

  stream::Sink* Writer;
  int64_t Total = 0;
};

}  // namespace korvand::cmd::backup_util
