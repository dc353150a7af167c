/*
 * Checks how duration and size text becomes a number, how a duration turns back into text, and
 * what a refused text leaves behind. Accepted and refused texts sit in tables that run through the
 * same UnmarshalText calls the configuration reader uses.
 */
#include "toml/types.h"

#include <gtest/gtest.h>

namespace korvand::toml {
namespace {

TEST(TOMLDuration, Read) {
  struct Case {
    std::string_view text;
    int64_t nanoseconds;
  } cases[] = {
      {"0", 0},
      {"5s", 5000000000},
      {"1h30m", 5400000000000},
      {"1.5h", 5400000000000},
      {"300ms", 300000000},
      {"-2m", -120000000000},
      {"1µs", 1000},
  };
  for (const auto& c : cases) {
    // Starts at 7 so that the "0" case proves a zero was stored, not just left over.
    Duration d(7);
    Error err = d.UnmarshalText(c.text);
    ASSERT_TRUE(err.ok()) << c.text << ": " << err.text();
    EXPECT_EQ(d.nanoseconds, c.nanoseconds) << c.text;
  }
}

TEST(TOMLDuration, EmptyKeepsDefaultAndFailureKeepsValue) {
  Duration d(5000000000);
  EXPECT_TRUE(d.UnmarshalText("").ok());
  EXPECT_EQ(d, Duration(5000000000));
  // Zero is accepted without a unit, but 10 is not. A space before the unit and the unit "d" fail
  // too, and the last check covers all three failures.
  Error err = d.UnmarshalText("10");
  EXPECT_EQ(err.text(), "time: missing unit in duration 10");
  EXPECT_EQ(d, Duration(5000000000));
  EXPECT_FALSE(d.UnmarshalText("5 s").ok());
  EXPECT_FALSE(d.UnmarshalText("3d").ok());
  EXPECT_EQ(d, Duration(5000000000));
}

TEST(TOMLDuration, Write) {
  struct Case {
    int64_t nanoseconds;
    const char* text;
  } cases[] = {
      {90000000000, "1m30s"}, {1500000000, "1.5s"}, {0, "0s"}, {3600000000000, "1h0m0s"}, {1500, "1.5µs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration(c.nanoseconds).MarshalText(), c.text);
    EXPECT_EQ(Duration(c.nanoseconds).String(), c.text);
  }
}

// 18014398509481983 is 2^54 - 1, so times 1024 it gives 2^64 - 1024, which still fits in 64 bits.
TEST(TOMLSize, Read) {
  struct Case {
    std::string_view text;
    uint64_t bytes;
  } cases[] = {
      {"1024", 1024},
      {"1k", 1024},
      {"1K", 1024},
      {"2m", 2097152},
      {"3M", 3145728},
      {"1g", 1073741824},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18014398509481983k", 18014398509481983u * 1024},  // just below the limit
  };
  for (const auto& c : cases) {
    Size s;
    Error err = s.UnmarshalText(c.text);
    ASSERT_TRUE(err.ok()) << c.text << ": " << err.text();
    EXPECT_EQ(s.bytes, c.bytes) << c.text;
  }
}

// Too large a number fails in one of two places: 18446744073709551616 is 2^64 and does not parse,
// while 18014398509481984k (2^54 * 2^10) parses and is stopped by the check before the
// multiplication.
TEST(TOMLSize, Errors) {
  struct Case {
    std::string_view text;
    const char* error;
  } cases[] = {
      {"", "size was empty"},
      {"k", "invalid size: k"},
      {"10kb", "unknown size suffix: b (expected k, m, or g)"},
      {"10\xb5", "unknown size suffix: \xc2\xb5 (expected k, m, or g)"},
      {"-1", "invalid size: -1"},
      {"+1", "invalid size: +1"},
      {"1_000", "invalid size: 1_000"},
      {" 1k", "invalid size:  1k"},
      {"18446744073709551616", "invalid size: 18446744073709551616"},
      {"18014398509481984k",
       "size would overflow the max size (18446744073709551615) of a uint: 18014398509481984k"},
      {"17179869184g", "size would overflow the max size (18446744073709551615) of a uint: 17179869184g"},
  };
  for (const auto& c : cases) {
    // Any failing path that wrote to the field would replace the 42.
    Size s(42);
    Error err = s.UnmarshalText(c.text);
    EXPECT_EQ(err.text(), c.error) << c.text;
    EXPECT_EQ(s.bytes, 42u) << c.text;
  }
}

}  // namespace
}  // namespace korvand::toml
