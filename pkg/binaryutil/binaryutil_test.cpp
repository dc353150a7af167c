#include "pkg/binaryutil/binaryutil.h"

#include <limits>

#include <gtest/gtest.h>

#include "pkg/strconv/hex.h"

namespace korvand::binaryutil {
namespace {

// The edges of each byte count, with the exact bytes every encoder of ours
// must write for them.
TEST(Uvarint, EncodesTheEdgeValuesExactlyAndReadsThemBack) {
  struct Case {
    uint64_t value;
    std::string hex;
  };
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {16383, "ff7f"},
      {16384, "808001"},
      {(uint64_t{1} << 56) - 1, "ffffffffffffff7f"},
      {uint64_t{1} << 56, "8080808080808080" "01"},
      {(uint64_t{1} << 63) - 1, "ffffffffffffffff" "7f"},
      {uint64_t{1} << 63, "8080808080808080" "8001"},
      {std::numeric_limits<uint64_t>::max(), "ffffffffffffffff" "ff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const int size = static_cast<int>(c.hex.size() / 2);
    EXPECT_EQ(UvarintSize(c.value), size);
    std::string bytes = "head";
    appendUvarint(bytes, c.value);
    EXPECT_EQ(strconv::hexEncode(bytes), strconv::hexEncode("head") + c.hex);
    bytes.erase(0, 4);
    // Written in place, it takes its own bytes and not one more.
    char out[11];
    std::memset(out, '\x5a', sizeof out);
    EXPECT_EQ(putUvarint(out, c.value), size);
    EXPECT_EQ(std::string_view(out, static_cast<size_t>(size)), bytes);
    EXPECT_EQ(out[size], '\x5a');
    auto read = readUvarint(bytes + "tail");
    EXPECT_EQ(read.length, size);
    EXPECT_EQ(read.value, c.value);
    // Every proper prefix is cut off inside the varint.
    for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_EQ(readUvarint(bytes.substr(0, n)).length, 0);
  }
}

TEST(Uvarint, ReadRefusesOverlongForms) {
  EXPECT_EQ(readUvarint(std::string(10, '\x80') + '\x01').length, -1);  // eleven bytes
  EXPECT_EQ(readUvarint(std::string(9, '\xff') + '\x02').length, -1);   // 2^64
  EXPECT_EQ(readUvarint("\x80\x01").value, 128u);
}

TEST(BigEndian, FixedWidthRoundTrip) {
  char bytes[8];
  putUint64(bytes, 0x0102030405060708);
  EXPECT_EQ(std::string_view(bytes, 8), std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(getUint64(bytes), 0x0102030405060708u);
  putUint16(bytes, 0xfe01);
  EXPECT_EQ(getUint16(bytes), 0xfe01);
  EXPECT_EQ(bytes[0], '\xfe');
}

// The wire formats send 32-bit fields high byte first; gzip trailers and the
// portable bitmap format low byte first.
TEST(FixedWidth, ThirtyTwoBitsInBothByteOrders) {
  std::string big, little;
  appendUint32(big, 0x01020304);
  appendUint32LE(little, 0x01020304);
  EXPECT_EQ(big, std::string_view("\x01\x02\x03\x04", 4));
  EXPECT_EQ(little, std::string_view("\x04\x03\x02\x01", 4));
  EXPECT_EQ(getUint32(big.data()), 0x01020304u);
  EXPECT_EQ(getUint32LE(little.data()), 0x01020304u);
  uint8_t raw[4];
  putUint32(raw, 0xfffefdfc);
  EXPECT_EQ(raw[0], 0xff);
  EXPECT_EQ(getUint32(raw), 0xfffefdfcu);
  putUint32LE(raw, 0xfffefdfc);
  EXPECT_EQ(raw[0], 0xfc);
  EXPECT_EQ(getUint32LE(raw), 0xfffefdfcu);
}

}  // namespace
}  // namespace korvand::binaryutil
