// The framed form of compressed streams: chunk layout, compression choice,
// skippable chunks and repeated identifiers.
#include <gtest/gtest.h>
#include <snappy.h>

#include <random>

#include "roaring/testing/msgpack.h"

namespace korvand::roaring {
namespace {

using namespace testing;

TEST(SnappyFraming, ChunkLayout) {
  // The identifier once, then one stored chunk with its masked checksum.
  EXPECT_EQ(hex(frame("abc")), "ff060000734e61507059" "01070000" "6e57f121" "616263");
  EXPECT_EQ(maskedCrc32c(bytesOf("abc")), 0x21f1576eu);

  // Compressible input is stored compressed, and split at 65,536 bytes.
  std::string zeros(framedMaxBlock + 1, '\0');
  std::string framed = frame(zeros);
  ASSERT_EQ(framed.substr(0, 10), unhex("ff060000734e61507059"));
  size_t at = 10;
  std::vector<std::pair<int, size_t>> chunks;  // type, uncompressed length
  while (at < framed.size()) {
    uint8_t type = static_cast<uint8_t>(framed[at]);
    size_t length = static_cast<uint8_t>(framed[at + 1]) | static_cast<uint8_t>(framed[at + 2]) << 8 |
                    static_cast<size_t>(static_cast<uint8_t>(framed[at + 3])) << 16;
    std::string body = framed.substr(at + 8, length - 4);
    size_t plain = body.size();
    if (type == 0) {
      ASSERT_TRUE(snappy::GetUncompressedLength(body.data(), body.size(), &plain));
    }
    chunks.emplace_back(type, plain);
    at += 4 + length;
  }
  EXPECT_EQ(chunks, (std::vector<std::pair<int, size_t>>{{0, framedMaxBlock}, {1, 1}}));
  EXPECT_EQ(deframe(framed).value(), zeros);

  // Input that does not compress by an eighth is stored as it is.
  std::mt19937 rng(3);
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string stored = frame(noise);
  EXPECT_EQ(stored[10], '\x01');
  EXPECT_EQ(stored.size(), 10 + 8 + noise.size());
  EXPECT_EQ(deframe(stored).value(), noise);
}

TEST(SnappyFraming, SkippableChunksAndRepeatedIdentifiers) {
  std::string framed = frame("abc") + unhex("fe030000000000") + unhex("ff060000734e61507059") + frame("de").substr(10);
  EXPECT_EQ(deframe(framed).value(), "abcde");
  EXPECT_EQ(deframe("").value(), "");
}

}  // namespace
}  // namespace korvand::roaring
