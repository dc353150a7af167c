#include "pkg/cpu/cpu.h"

#include <gtest/gtest.h>

namespace korvand::cpu {
namespace {

TEST(Level, NamesRoundTrip) {
  for (Level l : allLevels) EXPECT_EQ(parseLevel(levelName(l)), l);
  EXPECT_EQ(parseLevel("AVX2"), std::nullopt);
  EXPECT_EQ(parseLevel(""), std::nullopt);
}

// The active level never exceeds what the processor has, and a requested
// level only ever lowers it.
TEST(Level, RequestOnlyLowers) {
  EXPECT_LE(level(), detectedLevel());
  if (std::optional<Level> r = requestedLevel()) {
    EXPECT_EQ(level(), std::min(*r, detectedLevel()));
  } else {
    EXPECT_EQ(level(), detectedLevel());
  }
  EXPECT_TRUE(atLeast(Level::portable));
}

TEST(LevelDeathTest, UnknownNameStops) {
  // A fresh process, so that the variable is read anew there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("KORVAND_CPU_LEVEL", "avx3", 1);
        (void)requestedLevel();
      },
      "KORVAND_CPU_LEVEL=avx3 is not a level");
}

}  // namespace
}  // namespace korvand::cpu
