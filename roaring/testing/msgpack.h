// Test helpers of the MessagePack stream form: framing and de-framing in
// memory, plain stream ends that neither lend nor take their memory, and
// builders of the MessagePack values the tests feed to the reader.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "roaring/byte_streams.h"
#include "roaring/msgpack/msgpack.h"
#include "roaring/msgpack/snappy_framing.h"
#include "roaring/testing/containers.h"

namespace korvand::roaring::testing {

using msgp::Bytes;
using testing::hex;
using testing::unhex;

inline std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

inline std::string frame(std::string_view plain) {
  stringSink sink;
  framedWriter w(sink);
  EXPECT_FALSE(w.write(bytesOf(plain)));
  return sink.out;
}

inline Result<std::string> deframe(std::string_view framed) {
  spanSource source(bytesOf(framed));
  framedReader r(source);
  std::string out;
  uint8_t buf[1000];
  for (;;) {
    Result<size_t> n = r.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

inline std::string writeStream(Bitmap& b) {
  stringSink sink;
  Result<int64_t> n = b.WriteToMsgpack(sink);
  EXPECT_TRUE(n);
  if (n) {
    EXPECT_EQ(*n, 0);
  }
  EXPECT_TRUE(b.highlowcontainer.conserz.empty());
  return sink.out;
}

inline std::string plainStream(Bitmap& b) { return deframe(writeStream(b)).value(); }

// Plain ends of byte streams, which neither lend nor take their memory: a
// source that hands out at most `most` bytes a read, and a sink.
class pieceSource final : public byteSource {
 public:
  pieceSource(std::string_view bytes, size_t most) : rest_(bytesOf(bytes)), most_(most) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    size_t n = std::min({out.size(), rest_.size(), most_});
    std::copy_n(rest_.begin(), n, out.begin());
    rest_ = rest_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> rest_;
  size_t most_;
};

class plainSink final : public byteSink {
 public:
  Error write(std::span<const uint8_t> bytes) override {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string out;
};

// Through an input in memory, whose chunks the reader borrows, or through
// a plain one handing out `piece` bytes at a time.
inline Result<int64_t> readStream(Bitmap& b, std::string_view framed, size_t piece = 0) {
  spanSource memory(bytesOf(framed));
  pieceSource plain(framed, piece);
  Result<int64_t> n = piece == 0 ? b.ReadFromMsgpack(memory) : b.ReadFromMsgpack(plain);
  EXPECT_TRUE(b.highlowcontainer.conserz.empty());
  return n;
}

// Builders of the MessagePack values the tests feed to the reader.
inline void key(Bytes& b, std::string_view k) { msgp::appendKey(b, k); }
inline std::string fixmap(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  Bytes b;
  msgp::appendMapHeader(b, static_cast<uint32_t>(fields.size()));
  for (const auto& [k, v] : fields) {
    key(b, k);
    b.insert(b.end(), v.begin(), v.end());
  }
  return str(b);
}
inline std::string uints(std::initializer_list<uint64_t> values) {
  Bytes b;
  msgp::appendArrayHeader(b, static_cast<uint32_t>(values.size()));
  for (uint64_t v : values) msgp::appendUint(b, v);
  return str(b);
}
inline std::string array(std::initializer_list<std::string> items) {
  Bytes b;
  msgp::appendArrayHeader(b, static_cast<uint32_t>(items.size()));
  std::string out = str(b);
  for (const auto& s : items) out += s;
  return out;
}
inline std::string integer(int64_t v) {
  Bytes b;
  msgp::appendInt(b, v);
  return str(b);
}
inline std::string envelope(uint64_t t, const std::string& raw) {
  Bytes b;
  msgp::appendUint(b, t);
  return fixmap({{"t", str(b)}, {"r", raw}});
}
inline std::string arrayMap(std::initializer_list<uint64_t> values) { return fixmap({{"content", uints(values)}}); }
inline std::string runMap(std::initializer_list<std::pair<uint64_t, uint64_t>> runs, int64_t card) {
  Bytes b;
  msgp::appendArrayHeader(b, static_cast<uint32_t>(runs.size()));
  std::string iv = str(b);
  for (auto [start, last] : runs) iv += fixmap({{"start", uints({start}).substr(1)}, {"last", uints({last}).substr(1)}});
  return fixmap({{"iv", iv}, {"card", integer(card)}});
}
inline std::string wordsOf(size_t words, uint64_t word) {
  Bytes b;
  msgp::appendArrayHeader(b, static_cast<uint32_t>(words));
  for (size_t i = 0; i < words; ++i) msgp::appendUint(b, word);
  return str(b);
}
inline std::string bitmapMap(int64_t card, size_t words, uint64_t word) {
  return fixmap({{"cardinality", integer(card)}, {"bitmap", wordsOf(words, word)}});
}
inline std::string falses(size_t n) {
  Bytes b;
  msgp::appendArrayHeader(b, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) msgp::appendBool(b, false);
  return str(b);
}
inline std::string top(const std::string& keys, const std::string& flags, std::initializer_list<std::string> envelopes) {
  return fixmap({{"keys", keys}, {"needCopyOnWrite", flags}, {"copyOnWrite", "\xc2"}, {"conserz", array(envelopes)}});
}

// A chunk of the given type around a body, with the checksum of `plain`.
inline std::string chunk(uint8_t type, std::string_view plain, std::string_view body) {
  std::string out(1, static_cast<char>(type));
  uint32_t length = static_cast<uint32_t>(4 + body.size());
  out += std::string{static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16)};
  uint32_t crc = maskedCrc32c(bytesOf(plain));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
  return out + std::string(body);
}

}  // namespace korvand::roaring::testing
