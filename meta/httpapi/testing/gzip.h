// The HTTP API tests' reading of gzip-encoded replies.
#pragma once

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace korvand::meta::httpapi::testing {

// `bytes` decompressed; a stream that is not whole fails the test.
inline std::string gunzip(const std::string& bytes) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char chunk[65536];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
  }
  inflateEnd(&stream);
  EXPECT_EQ(status, Z_STREAM_END) << "not a whole gzip stream";
  return out;
}

}  // namespace korvand::meta::httpapi::testing
