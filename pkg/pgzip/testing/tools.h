// What the gzip tests share: the shared scratch directory, whole
// files in and out, the real gzip and pigz programs run through the shell,
// and compressing and decompressing through this package in memory.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/pgzip/reader.h"
#include "pkg/pgzip/writer.h"
#include "pkg/stream/stream.h"
#include "tests/support/scratch_dir.h"

namespace korvand::pgzip::testing {

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

using testsupport::readFile;

// Runs a shell command; its exit status (-1 when it could not run).
inline int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// `data` compressed by a Writer with `options`, or the error's text.
inline std::string compress(const std::string& data, WriterOptions options = {}) {
  stream::StringSink sink;
  Result<std::unique_ptr<Writer>> writer = Writer::create(sink, options);
  if (!writer) return "create: " + writer.error().str();
  if (Error e = stream::writeAll(**writer, data)) return "write: " + e.str();
  if (Error e = (*writer)->close()) return "close: " + e.str();
  return sink.take();
}

// Everything `reader` gives, through reads of `step` bytes.
inline Result<std::string> drain(Reader& reader, std::size_t step) {
  std::string out, buffer(step, '\0');
  for (;;) {
    Result<stream::Chunk> chunk = reader.read(buffer);
    if (!chunk) return fail(chunk.error());
    out.append(buffer, 0, chunk->count);
    if (chunk->end) return out;
  }
}

// `gz` decompressed by a Reader through reads of `step` bytes.
inline Result<std::string> decompress(const std::string& gz, std::size_t step = 64 * 1024, ReaderOptions options = {}) {
  stream::ViewSource source(gz);
  Result<std::unique_ptr<Reader>> reader = Reader::open(source, options);
  if (!reader) return fail(reader.error());
  return drain(**reader, step);
}

}  // namespace korvand::pgzip::testing
