/*
 * Pins both directions of the duration text with tables of exact pairs, then sends random counts
 * through formatting and back. The tables lean on the edges: both ends of int64_t and one
 * nanosecond beyond each, signs, and absent numbers or units. Refusals are compared by their whole
 * message, so rewording an error in the parser fails here.
 */
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "pkg/timeutil/duration.h"

namespace korvand::timeutil {
namespace {

// Many of these spellings are ones the formatter does not produce, such as "+5s", ".5s" or the
// repeated unit in "3m3m", so the round trip below cannot cover them.
TEST(ParseDuration, Accepted) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kSecond},
      {"+5s", 5 * kSecond},
      {"1h30m", kHour + 30 * kMinute},
      {"1.5h", kHour + 30 * kMinute},
      {"300ms", 300 * kMillisecond},
      {"-2m", -2 * kMinute},
      {"90s", 90 * kSecond},
      {"-5m", -5 * kMinute},
      {"-1h", -kHour},
      {"20ns", 20},
      {"1.5us", 1500},
      {"1.5\xc2\xb5s", 1500},  // micro sign
      {"1.5\xce\xbcs", 1500},  // Greek mu
      {".5s", 500 * kMillisecond},
      {"5.s", 5 * kSecond},
      {"1.004s", 1004 * kMillisecond},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6},
      {"3m3m", 6 * kMinute},
      {"0.3333333333333333333h", 20 * kMinute},  // fraction digits beyond what fits are ignored
      {"1.00000000000000000000000000001s", kSecond},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    // Stops the test before the value of a failed result is read, and shows the parser's message.
    ASSERT_TRUE(r) << c.in << ": " << r.error().str();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(ParseDuration, Refused) {
  struct Case {
    const char* in;
    const char* error;
  };
  // The oversized inputs fail at different checks: 99999999999999999999s while its digits are
  // read, 3000000h before the multiplication by the unit, and 2562047h47m16.854775808s only at the
  // end, where 2^63 lacks a minus sign.
  const Case cases[] = {
      {"", "time: invalid duration "},
      {"-", "time: invalid duration -"},
      {"s", "time: invalid duration s"},
      {".s", "time: invalid duration .s"},
      {"1x", "time: unknown unit x in duration 1x"},
      {"1sec", "time: unknown unit sec in duration 1sec"},
      {"1S", "time: unknown unit S in duration 1S"},
      {"1d", "time: unknown unit d in duration 1d"},
      {"10", "time: missing unit in duration 10"},
      {"1h30", "time: missing unit in duration 1h30"},
      {"1h-5m", "time: unknown unit h- in duration 1h-5m"},
      {" 1s", "time: invalid duration  1s"},
      {"9223372036854775808ns", "time: invalid duration 9223372036854775808ns"},
      {"-9223372036854775809ns", "time: invalid duration -9223372036854775809ns"},
      {"3000000h", "time: invalid duration 3000000h"},
      {"99999999999999999999s", "time: invalid duration 99999999999999999999s"},
      {"2562047h47m16.854775808s", "time: invalid duration 2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().str(), c.error);
  }
}

TEST(FormatDuration, Table) {
  struct Case {
    int64_t in;
    const char* want;
  };
  // INT64_MIN has no positive counterpart, so its row proves that the magnitude is taken without
  // signed negation.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {20, "20ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {1500 * kMicrosecond, "1.5ms"},
      {500 * kMillisecond, "500ms"},
      {850 * kMillisecond, "850ms"},
      {kSecond, "1s"},
      {2500 * kMillisecond, "2.5s"},
      {1500 * kMillisecond, "1.5s"},
      {kMinute, "1m0s"},
      {90 * kSecond, "1m30s"},
      {90 * kSecond + 500 * kMillisecond, "1m30.5s"},
      {kHour, "1h0m0s"},
      {2 * kHour, "2h0m0s"},
      {kHour + 1, "1h0m0.000000001s"},
      {7 * 24 * kHour, "168h0m0s"},
      {-kMinute, "-1m0s"},
      {-1500, "-1.5\xc2\xb5s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in;
  // Text already in the string must survive, since the function appends.
  std::string out = "took ";
  appendDuration(out, kSecond);
  EXPECT_EQ(out, "took 1s");
}

// Every written duration reads back as itself, across magnitudes.
TEST(Duration, RoundTripFuzz) {
  // The fixed seed makes a failure repeat on the next run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    int64_t v = static_cast<int64_t>(rng());
    // Unshifted values would nearly all be hours long. A shift by 40 leaves at most 2^23 ns, about
    // 8.4 ms, and the sign is kept.
    v >>= rng() % 64;  // spread over all magnitudes
    const std::string text = formatDuration(v);
    auto back = parseDuration(text);
    ASSERT_TRUE(back) << text << ": " << back.error().str();
    // Equality is exact, so a fraction that the parser's double arithmetic cut one nanosecond
    // short would show here.
    ASSERT_EQ(*back, v) << text;
  }
}

}  // namespace
}  // namespace korvand::timeutil
