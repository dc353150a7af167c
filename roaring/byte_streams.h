// In-memory ends of the byte streams: a sink that collects into a string and
// a source that reads from a span the caller keeps alive.
#pragma once

#include <algorithm>
#include <string>

#include "roaring/roaring.h"

namespace korvand::roaring {

class stringSink final : public byteSink {
 public:
  Error write(std::span<const uint8_t> bytes) override {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string out;
};

class spanSource final : public byteSource {
 public:
  explicit spanSource(std::span<const uint8_t> bytes) : rest(bytes) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    size_t n = std::min(out.size(), rest.size());
    std::copy_n(rest.begin(), n, out.begin());
    rest = rest.subspan(n);
    return n;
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
