#include "pkg/crc32c/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace korvand::crc32c {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Crc32c, KnownValues) {
  struct Case {
    std::string_view input;
    uint32_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"123456789", 0xe3069283},  // the standard check value
      {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32), 0x8a9136aa},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
       "\xff\xff\xff\xff\xff\xff",
       0x62a8ab43},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Table(bytesOf(c.input)), c.want) << c.input.size();
    EXPECT_EQ(Value(bytesOf(c.input)), c.want) << c.input.size();
  }
}

TEST(Crc32c, HardwareAgreesWithTableOnRandomData) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> data(40000);  // past three lanes of 4096 bytes, twice
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Every length and misalignment up to a few words, then long inputs.
  for (size_t offset = 0; offset < 9; ++offset) {
    for (size_t n = 0; n < 40; ++n) {
      auto s = std::span<const uint8_t>(data).subspan(offset, n);
      EXPECT_EQ(Value(s), Table(s)) << offset << " " << n;
      if (HaveHardware()) {
        EXPECT_EQ(Hardware(s), Table(s)) << offset << " " << n;
      }
    }
  }
  auto all = std::span<const uint8_t>(data);
  for (size_t n : {12287u, 12288u, 12289u, 24583u, 40000u}) {
    EXPECT_EQ(Value(all.first(n)), Table(all.first(n))) << n;
    EXPECT_EQ(Value(all.subspan(3, n - 3)), Table(all.subspan(3, n - 3))) << n;
  }
  // Around the 256-byte blocks and 16-byte lanes of the folding path, and
  // its tail of under 16 bytes, with a register carried in.
  for (size_t n : {255u, 256u, 257u, 271u, 272u, 273u, 287u, 511u, 512u, 513u, 767u, 1000u, 4111u}) {
    for (size_t offset : {0u, 1u, 7u, 13u}) {
      auto s = all.subspan(offset, n);
      EXPECT_EQ(Value(s), Table(s)) << offset << " " << n;
      EXPECT_EQ(Value(s, 0x12345678), Table(s, 0x12345678)) << offset << " " << n;
    }
  }
  // Continuing from a partial result equals one pass over the whole.
  EXPECT_EQ(Value(all.subspan(1234), Value(all.first(1234))), Table(all));
  EXPECT_EQ(Table(all.subspan(17), Table(all.first(17))), Table(all));
}

}  // namespace
}  // namespace korvand::crc32c
