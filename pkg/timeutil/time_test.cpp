/*
 * Checks instants, RFC 3339 text, offsets and the local zone against fixed expected values, many
 * of them in tables of cases. utc() builds inputs through fromCivil, so that function is itself
 * pinned by literal strings and by the default zero time. Error texts are compared in full because
 * operators see them in replies. The LocalZone tests change TZ for the whole process and put it
 * back after each test, so they must not run alongside threads that read the zone or the
 * environment.
 */
#include <stdlib.h>
#include <time.h>

#include <random>

#include <gtest/gtest.h>

#include "pkg/timeutil/duration.h"
#include "pkg/timeutil/local.h"
#include "pkg/timeutil/offset_time.h"
#include "pkg/timeutil/time.h"

namespace korvand::timeutil {
namespace {

Time utc(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0, int32_t ns = 0) {
  return Time::fromCivil(Civil{y, mo, d, h, mi, s, ns});
}

TEST(Time, ZeroValueIsYearOneAndUnset) {
  const Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.rfc3339Nano(), "0001-01-01T00:00:00Z");
  // Ties fromCivil to kZeroUnixSeconds: the day count for 0001-01-01 has to land exactly on the
  // default value.
  EXPECT_EQ(zero, utc(1, 1, 1));
  EXPECT_EQ(zero.unixNanos(), INT64_MIN);  // saturates: year 1 is far before 1677
  EXPECT_FALSE(Time::fromUnixNanos(0).isZero());
  EXPECT_EQ(Time::fromUnixNanos(0).rfc3339(), "1970-01-01T00:00:00Z");
}

TEST(Time, UnixConversions) {
  const Time t = Time::fromUnixNanos(1614556800123456789);
  EXPECT_EQ(t.unixSeconds(), 1614556800);
  EXPECT_EQ(t.nanos(), 123456789);
  EXPECT_EQ(t.unixNanos(), 1614556800123456789);
  // One nanosecond before the epoch is second -1 with a fraction of 999999999, since the fraction
  // is never negative.
  const Time before = Time::fromUnixNanos(-1);
  EXPECT_EQ(before.unixSeconds(), -1);
  EXPECT_EQ(before.nanos(), 999999999);
  EXPECT_EQ(before.rfc3339Nano(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::fromUnix(10, -1), Time::fromUnix(9, 999999999));
  EXPECT_EQ(Time::fromUnix(10, 2500000000), Time::fromUnix(12, 500000000));
  EXPECT_EQ(Time::fromUnixNanos(INT64_MAX).unixNanos(), INT64_MAX);
  // The lowest value splits into second -9223372037 and 145224192 ns. Multiplying that second back
  // by 1e9 alone passes the int64 limit, so this holds only with the wider intermediate in
  // unixNanos.
  EXPECT_EQ(Time::fromUnixNanos(INT64_MIN).unixNanos(), INT64_MIN);
  EXPECT_EQ(utc(3000, 1, 1).unixNanos(), INT64_MAX);
}

TEST(Time, ArithmeticAndOrder) {
  const Time a = utc(2021, 3, 1);
  const Time b = a.add(90 * kSecond);
  EXPECT_EQ(b.rfc3339(), "2021-03-01T00:01:30Z");
  EXPECT_EQ(b.sub(a), 90 * kSecond);
  EXPECT_EQ(a.sub(b), -90 * kSecond);
  EXPECT_TRUE(a.before(b));
  EXPECT_TRUE(b.after(a));
  EXPECT_FALSE(a.after(a));
  EXPECT_LT(Time::fromUnix(5, 1), Time::fromUnix(5, 2));
  EXPECT_EQ(a.add(-1).rfc3339Nano(), "2021-02-28T23:59:59.999999999Z");
  EXPECT_EQ(utc(2021, 3, 1).sub(Time()), INT64_MAX);  // saturates
  EXPECT_EQ(Time().sub(utc(2021, 3, 1)), INT64_MIN);
  // Needs a machine clock set later than the start of 2020.
  EXPECT_GT(Time::now(), utc(2020, 1, 1));
}

TEST(Time, Truncate) {
  // The zero time was a Monday, so weeks counted from it start on Mondays.
  EXPECT_EQ(utc(2021, 3, 3, 15, 4, 5).truncate(7 * 24 * kHour), utc(2021, 3, 1));
  EXPECT_EQ(utc(2021, 3, 3, 15, 4, 5, 999).truncate(kHour), utc(2021, 3, 3, 15));
  EXPECT_EQ(utc(2021, 3, 3, 15, 4, 5, 999).truncate(kSecond), utc(2021, 3, 3, 15, 4, 5));
  // A step of zero or less has no multiples to round to and returns the time with its nanoseconds.
  EXPECT_EQ(utc(2021, 3, 3, 15, 4, 5, 999).truncate(0), utc(2021, 3, 3, 15, 4, 5, 999));
  EXPECT_EQ(utc(2021, 3, 3).truncate(-kHour), utc(2021, 3, 3));
  EXPECT_EQ(Time().truncate(kHour), Time());
  // Far from the year 1 the count exceeds 64-bit nanoseconds.
  EXPECT_EQ(utc(9999, 12, 31, 23, 59, 59, 999999999).truncate(24 * kHour), utc(9999, 12, 31));
  // The largest step, some 292 years, leaves a remainder of more than 260 years, still within an
  // int64. A result that is already a multiple must not move when truncated again.
  EXPECT_EQ(utc(2021, 3, 3, 1).truncate(INT64_MAX).truncate(INT64_MAX), utc(2021, 3, 3, 1).truncate(INT64_MAX));
  // Before the year 1 it rounds down, not toward the zero time.
  EXPECT_EQ(Time().add(-1).truncate(kHour), Time().add(-kHour));
}

TEST(Time, FormatRFC3339) {
  struct Case {
    Time t;
    int offset;
    bool nano;
    const char* want;
  };
  // The rows cover dropped trailing zeros, a fraction left out when `nano` is false, offsets that
  // move the date, and a year of more than four digits.
  const Case cases[] = {
      {utc(2021, 3, 1), 0, false, "2021-03-01T00:00:00Z"},
      {utc(2000, 1, 1, 0, 0, 1, 500000000), 0, true, "2000-01-01T00:00:01.5Z"},
      {utc(2000, 1, 1, 0, 0, 1, 500000000), 0, false, "2000-01-01T00:00:01Z"},
      {utc(2006, 1, 2, 15, 4, 5, 999999999), 0, true, "2006-01-02T15:04:05.999999999Z"},
      {utc(2006, 1, 2, 15, 4, 5, 1000), 0, true, "2006-01-02T15:04:05.000001Z"},
      {utc(2006, 1, 2, 15, 4, 5), 3600, true, "2006-01-02T16:04:05+01:00"},
      {utc(2006, 1, 2, 0, 4, 5), -7 * 3600, false, "2006-01-01T17:04:05-07:00"},
      {utc(2006, 1, 2), 5 * 3600 + 1800, false, "2006-01-02T05:30:00+05:30"},
      {utc(2006, 1, 2), 3208, false, "2006-01-02T00:53:28+00:53"},  // offset seconds are not shown
      // Under a minute off UTC is still not UTC; the sign is that of the
      // whole minutes, which are none.
      {utc(2006, 1, 2), 30, false, "2006-01-02T00:00:30+00:00"},
      {utc(2006, 1, 2), -59, false, "2006-01-01T23:59:01+00:00"},
      {utc(2000, 2, 29, 12), 0, false, "2000-02-29T12:00:00Z"},
      {utc(12021, 1, 1), 0, false, "12021-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339(c.t, c.offset, c.nano), c.want);
}

TEST(Time, ParseRFC3339Accepted) {
  struct Case {
    const char* in;
    Time want;
  };
  // Digits past the ninth are cut, not rounded, and an offset is taken off the shown time: 05:30
  // at +05:30 is midnight UTC.
  const Case cases[] = {
      {"2021-03-01T00:00:00Z", utc(2021, 3, 1)},
      {"0001-01-01T00:00:00Z", Time()},
      {"2000-01-01T00:00:01.5Z", utc(2000, 1, 1, 0, 0, 1, 500000000)},
      {"2006-01-02T15:04:05.999999999Z", utc(2006, 1, 2, 15, 4, 5, 999999999)},
      {"2006-01-02T15:04:05.1234567891234Z", utc(2006, 1, 2, 15, 4, 5, 123456789)},
      {"2021-03-01T01:00:00+01:00", utc(2021, 3, 1)},
      {"2021-02-28T19:00:00-05:00", utc(2021, 3, 1)},
      {"2021-03-01T05:30:00.25+05:30", utc(2021, 3, 1, 0, 0, 0, 250000000)},
      {"2000-02-29T00:00:00Z", utc(2000, 2, 29)},
      {"1969-12-31T23:59:59.999999999Z", Time::fromUnixNanos(-1)},
  };
  for (const auto& c : cases) {
    auto r = Time::parseRFC3339(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().str();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(Time, ParseRFC3339Refused) {
  struct Case {
    const char* in;
    const char* error;
  };
  // The quoted remainder shows how far the reader got: "2021-03-01" is used up after the day, so
  // the empty rest fails as "T". Range errors come only once the shape has matched. The year 2100
  // is divisible by 100 but not by 400 and has no 29 February.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2021-03-01", R"(parsing time "2021-03-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2021-03-01 00:00:00Z",
       R"(parsing time "2021-03-01 00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 00:00:00Z" as "T")"},
      {"2021-03-01T00:00:00", R"(parsing time "2021-03-01T00:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2021-03-01T00:00:00.Z",
       R"(parsing time "2021-03-01T00:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2021-3-01T00:00:00Z", R"(parsing time "2021-3-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "3-01T00:00:00Z" as "01")"},
      {"2021-03-01T00:00:00Zjunk", R"(parsing time "2021-03-01T00:00:00Zjunk": extra text: "junk")"},
      {"2021-03-01T00:00:00+0100", R"(parsing time "2021-03-01T00:00:00+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
      {"2021-13-01T00:00:00Z", R"(parsing time "2021-13-01T00:00:00Z": month out of range)"},
      {"2021-02-30T00:00:00Z", R"(parsing time "2021-02-30T00:00:00Z": day out of range)"},
      {"2100-02-29T00:00:00Z", R"(parsing time "2100-02-29T00:00:00Z": day out of range)"},
      {"2021-04-00T00:00:00Z", R"(parsing time "2021-04-00T00:00:00Z": day out of range)"},
      {"2021-03-01T24:00:00Z", R"(parsing time "2021-03-01T24:00:00Z": hour out of range)"},
      {"2021-03-01T00:60:00Z", R"(parsing time "2021-03-01T00:60:00Z": minute out of range)"},
      {"2021-03-01T00:00:60Z", R"(parsing time "2021-03-01T00:00:60Z": second out of range)"},
      {"2021-03-01T00:00:00+24:00", R"(parsing time "2021-03-01T00:00:00+24:00": time zone offset out of range)"},
  };
  for (const auto& c : cases) {
    auto r = Time::parseRFC3339(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().str(), c.error);
  }
}

// The offset of the text is kept beside the instant, which equals what
// Time::parseRFC3339 reads; text it refuses is refused the same way.
TEST(OffsetTime, ParseKeepsTheOffset) {
  // Offsets are in seconds: +05:30 is 5 * 3600 + 30 * 60 = 19800, and -03:30 is -12600.
  const std::pair<const char*, int> cases[] = {
      {"2021-03-01T10:00:00Z", 0},
      {"2021-03-01T10:00:00+00:00", 0},
      {"2021-03-01T10:00:00.5+05:30", 19800},
      {"2021-03-01T10:00:00-03:30", -12600},
      {"0001-01-01T00:00:00Z", 0},
  };
  for (auto [text, offset] : cases) {
    auto read = OffsetTime::parseRFC3339(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->offsetSeconds(), offset) << text;
    EXPECT_EQ(read->time(), Time::parseRFC3339(text).value()) << text;
    // A written "+00:00" is kept as a zero offset, which formats as "Z", so that one row does not
    // come back as it was.
    EXPECT_EQ(read->rfc3339Nano(), std::string_view(text) == "2021-03-01T10:00:00+00:00" ? "2021-03-01T10:00:00Z" : text);
  }
  auto refused = OffsetTime::parseRFC3339("2021-03-01T00:00:00+24:00");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().str(), Time::parseRFC3339("2021-03-01T00:00:00+24:00").error().str());

  // A Time is the same instant at UTC; the offset takes part in equality.
  const Time t = Time::fromUnix(1'600'000'000, 0);
  EXPECT_EQ(OffsetTime(t), OffsetTime(t, 0));
  EXPECT_NE(OffsetTime(t, 3600), OffsetTime(t, 0));
  EXPECT_TRUE(OffsetTime().isZero());
  EXPECT_FALSE(OffsetTime(t, 3600).isZero());
}

TEST(Time, RFC3339RoundTripFuzz) {
  // A fixed seed gives the same sequence each run, so a failure can be repeated.
  std::mt19937_64 rng(3);
  // Instants stay before 9999-12-31, so an offset of under twelve hours east cannot push the year
  // to five digits, which the parser does not read.
  const int64_t span = utc(9999, 12, 31).unixSeconds() - Time::kZeroUnixSeconds;
  for (int i = 0; i < 20000; ++i) {
    const Time t = Time::fromUnix(Time::kZeroUnixSeconds + static_cast<int64_t>(rng() % static_cast<uint64_t>(span)),
                                  static_cast<int64_t>(rng() % 1000000000));
    // From -12:00 to +11:59 in whole minutes; seconds in an offset would be lost in the text and
    // the instant would not come back.
    const int offset = static_cast<int>(rng() % (24 * 60)) * 60 - 12 * 3600;
    const std::string text = formatRFC3339(t, offset, true);
    auto back = Time::parseRFC3339(text);
    ASSERT_TRUE(back) << text << ": " << back.error().str();
    ASSERT_EQ(*back, t) << text;
    const Civil c = t.civil(offset);
    ASSERT_EQ(Time::fromCivil(c, offset), t);
  }
}

// The local zone comes from TZ; POSIX zone strings need no zone database.
class LocalZone : public ::testing::Test {
 protected:
  // tzset is called here because localTime calls it just once per process and a later change of TZ
  // might go unnoticed.
  void use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // An unset TZ is not the same as an empty one, so it is removed rather than set to nothing.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Read while the fixture is built, before a test calls use(). It is a copy, since the string
  // getenv points to may change with setenv.
  std::optional<std::string> saved_ = getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

TEST_F(LocalZone, OffsetFollowsTheZoneRules) {
  // POSIX offsets count westward, so CET-1 is one hour east of UTC. Summer time runs from the last
  // Sunday in March to the last Sunday in October, ending at 03:00 local time.
  use("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(localOffsetSeconds(utc(2021, 1, 15)), 3600);
  EXPECT_EQ(localOffsetSeconds(utc(2021, 7, 15)), 7200);
  EXPECT_EQ(rfc3339Local(utc(2021, 3, 1, 0, 0, 0, 5)), "2021-03-01T01:00:00+01:00");
  EXPECT_EQ(rfc3339NanoLocal(utc(2021, 7, 1, 22, 30, 0, 500)), "2021-07-02T00:30:00.0000005+02:00");
  // A numeric name goes in angle brackets; 3:30 without a sign is west, so the offset is -12600.
  use("<-0330>3:30");
  EXPECT_EQ(rfc3339Local(utc(2021, 3, 1)), "2021-02-28T20:30:00-03:30");
  use("UTC0");
  EXPECT_EQ(rfc3339NanoLocal(utc(2021, 3, 1, 0, 0, 0, 120000000)), "2021-03-01T00:00:00.12Z");
}

TEST_F(LocalZone, AbbreviationFollowsTheZoneRules) {
  use("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(localZoneAbbreviation(utc(2021, 1, 15)), "CET");
  EXPECT_EQ(localZoneAbbreviation(utc(2021, 7, 15)), "CEST");
  use("<-0330>3:30");
  EXPECT_EQ(localZoneAbbreviation(utc(2021, 1, 15)), "-0330");
}

// The readable form names the zone: UTC, the local zone when the offset is
// its offset at that instant, otherwise the offset once more.
TEST_F(LocalZone, ReadableForm) {
  use("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    Time t;
    int offset;
    const char* want;
  };
  // An offset of 30 seconds is neither zero nor the local one, so its row shows +0000 twice rather
  // than UTC.
  const Case cases[] = {
      {utc(2021, 3, 1), 0, "2021-03-01 00:00:00 +0000 UTC"},
      {Time(), 0, "0001-01-01 00:00:00 +0000 UTC"},
      {utc(2021, 3, 1, 12, 30, 5, 120000000), 0, "2021-03-01 12:30:05.12 +0000 UTC"},
      {utc(2021, 3, 1, 0, 0, 0, 1), 0, "2021-03-01 00:00:00.000000001 +0000 UTC"},
      {utc(2021, 7, 1, 22, 30, 0, 500), 7200, "2021-07-02 00:30:00.0000005 +0200 CEST"},
      {utc(2021, 1, 15, 8), 3600, "2021-01-15 09:00:00 +0100 CET"},
      // The offset of summer time in winter is not the local zone's then.
      {utc(2021, 1, 15, 8), 7200, "2021-01-15 10:00:00 +0200 +0200"},
      {utc(2021, 1, 15, 8), 19800, "2021-01-15 13:30:00 +0530 +0530"},
      {utc(2021, 1, 15, 8, 0, 0, 250000000), -12600, "2021-01-15 04:30:00.25 -0330 -0330"},
      {utc(2021, 1, 15, 8), -3600, "2021-01-15 07:00:00 -0100 -0100"},
      {utc(2021, 1, 15, 8), 30, "2021-01-15 08:00:30 +0000 +0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatReadable(c.t, c.offset), c.want) << c.want;

  use("<-0330>3:30");
  // Here the last field is the zone's own name, which looks like the repeated offset but comes
  // from the abbreviation.
  EXPECT_EQ(formatReadable(utc(2021, 1, 15, 8), -12600), "2021-01-15 04:30:00 -0330 -0330");
  // Unlike the POSIX strings, this name needs the system's zone database; without it, IST is not
  // found.
  use("Asia/Kolkata");
  EXPECT_EQ(formatReadable(utc(2021, 1, 15, 8), 19800), "2021-01-15 13:30:00 +0530 IST");
}

}  // namespace
}  // namespace korvand::timeutil
