#include "pkg/binaryutil/binaryutil.h"

#include <limits>

#include <gtest/gtest.h>

namespace korvand::binaryutil {
namespace {

TEST(Uvarint, SizeMatchesEncodingAndReadsBack) {
  struct Case {
    uint64_t value;
    int size;
  };
  const Case cases[] = {
      {0, 1}, {1, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3},
      {(uint64_t{1} << 56) - 1, 8}, {uint64_t{1} << 56, 9}, {(uint64_t{1} << 63) - 1, 9},
      {uint64_t{1} << 63, 10}, {std::numeric_limits<uint64_t>::max(), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(UvarintSize(c.value), c.size);
    std::string bytes;
    appendUvarint(bytes, c.value);
    EXPECT_EQ(static_cast<int>(bytes.size()), c.size);
    auto read = readUvarint(bytes + "tail");
    EXPECT_EQ(read.length, c.size);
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

}  // namespace
}  // namespace korvand::binaryutil
