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
  // Around the blocks of 65,424 bytes where the folding and three streams
  // of the instruction run side by side, one and two of them, with a
  // register carried in.
  std::vector<uint8_t> longer(2 * 65424 + 300);
  for (auto& b : longer) b = static_cast<uint8_t>(rng());
  auto blocks = std::span<const uint8_t>(longer);
  for (size_t n : {65423u, 65424u, 65425u, 65536u, 130847u, 130848u, 131072u, 2u * 65424u + 300u}) {
    for (size_t offset : {0u, 5u}) {
      if (offset + n > blocks.size()) continue;
      auto s = blocks.subspan(offset, n);
      EXPECT_EQ(Value(s), Table(s)) << offset << " " << n;
      EXPECT_EQ(Value(s, 0x9abcdef0), Table(s, 0x9abcdef0)) << offset << " " << n;
    }
  }
  // A damaged byte in each part of a block changes the result.
  for (size_t at : {0u, 44543u, 44544u, 51504u, 58464u, 65423u}) {
    std::vector<uint8_t> damaged(longer.begin(), longer.begin() + 65424);
    damaged[at] ^= 0x10;
    EXPECT_EQ(Value(damaged), Table(damaged)) << at;
    EXPECT_NE(Value(damaged), Value(blocks.first(65424))) << at;
  }

  // The instruction's own path, which a processor without carry-less
  // multiplication takes for every length, around its lanes of 4096 bytes.
  if (HaveHardware()) {
    for (size_t n : {0u, 7u, 8u, 255u, 4096u, 12287u, 12288u, 12289u, 24583u, 65536u, 2u * 65424u + 300u}) {
      for (size_t offset : {0u, 3u}) {
        if (offset + n > blocks.size()) continue;
        auto s = blocks.subspan(offset, n);
        EXPECT_EQ(InstructionOnly(s), Table(s)) << offset << " " << n;
        EXPECT_EQ(InstructionOnly(s, 0x9abcdef0), Table(s, 0x9abcdef0)) << offset << " " << n;
      }
    }
  }

  // Continuing from a partial result equals one pass over the whole.
  EXPECT_EQ(Value(all.subspan(1234), Value(all.first(1234))), Table(all));
  EXPECT_EQ(Table(all.subspan(17), Table(all.first(17))), Table(all));
}

}  // namespace
}  // namespace korvand::crc32c
