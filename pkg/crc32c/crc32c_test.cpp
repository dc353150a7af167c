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
  // Long inputs on either side of the blocks where the folding and the
  // instruction's streams run side by side, with a register carried in.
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
  // A damaged byte at either end of each part of a block of 65,536 (the
  // folded half, then eight streams of 4096) changes the result.
  std::vector<size_t> damagedAt = {0, 32767};
  for (size_t stream = 0; stream < 8; ++stream) {
    damagedAt.push_back(32768 + 4096 * stream);
    damagedAt.push_back(32768 + 4096 * stream + 4095);
  }
  for (size_t at : damagedAt) {
    std::vector<uint8_t> damaged(longer.begin(), longer.begin() + 65536);
    damaged[at] ^= 0x10;
    EXPECT_EQ(Value(damaged), Table(damaged)) << at;
    EXPECT_NE(Value(damaged), Value(blocks.first(65536))) << at;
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

// Every path the lengths select (the instruction alone on short inputs,
// 256-byte folding steps with their 16-byte lanes and tail, whole blocks of
// 65,536 with the folding and eight streams side by side, and what is left
// after them) against the table, at random misalignments and with random
// registers carried in, also split at a random point and continued.
TEST(Crc32c, EveryLengthAroundTheStepsAndBlocksAgreesWithTable) {
  struct Case {
    const char* what;
    size_t first, last, stride;  // lengths first..last inclusive
  };
  const Case cases[] = {
      {"short inputs and folding steps", 0, 4400, 1},
      {"one block", 65536 - 300, 65536 + 300, 1},
      {"two blocks", 2 * 65536 - 300, 2 * 65536 + 300, 7},
      {"1 MiB", (1u << 20) - 3, (1u << 20) + 3, 1},
  };
  std::mt19937_64 rng(36);
  std::vector<uint8_t> data((1u << 20) + 3 + 64);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (const Case& c : cases) {
    for (size_t n = c.first; n <= c.last; n += c.stride) {
      const size_t offset = rng() % 64;
      const auto start = static_cast<uint32_t>(rng());
      auto s = std::span<const uint8_t>(data).subspan(offset, n);
      const uint32_t want = Table(s, start);
      EXPECT_EQ(Value(s, start), want) << c.what << " " << n << " at " << offset;
      if (HaveHardware()) {
        EXPECT_EQ(Hardware(s, start), want) << c.what << " " << n << " at " << offset;
      }
      const size_t split = n == 0 ? 0 : rng() % (n + 1);
      EXPECT_EQ(Value(s.subspan(split), Value(s.first(split), start)), want)
          << c.what << " " << n << " split at " << split;
    }
  }
}

}  // namespace
}  // namespace korvand::crc32c
