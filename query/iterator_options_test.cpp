/*
 * Checks the iterator records, time zones, time windows, rate-function intervals and the binary
 * form of the options. Window tests compare results with instants built by utc(), including days
 * with a clock change and values at the ends of the 64-bit range. Encoding tests read the bytes
 * with the generated protobuf class, so they see the fields themselves, while decoding tests go
 * through UnmarshalBinary, often from messages built by hand. everyOption() supplies the filled
 * record that both the field test and the round trip use.
 */
#include "query/iterator_options.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "korvanql/parser.h"
#include "pkg/sync/signal.h"
#include "pkg/timeutil/time.h"
#include "query/errors.h"
#include "query/internal/internal.pb.h"

namespace korvand::query {
namespace {

// Times in these tests are nanoseconds since the Unix epoch. kDay is a fixed 24 hours, which a
// local calendar day need not be.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// The date and time are read on a clock that is `offsetSeconds` east of UTC: utc(2023, 3, 26, 0,
// 0, 3600) is midnight at UTC+1, that is 23:00 UTC on the 25th.
int64_t utc(int64_t year, int month, int day, int hour = 0, int minute = 0, int offsetSeconds = 0) {
  return timeutil::Time::fromCivil({year, month, day, hour, minute, 0, 0}, offsetSeconds).unixNanos();
}

// A name that does not load records a failure and yields null, which the options would treat as
// having no zone.
std::shared_ptr<const Location> zone(std::string_view name) {
  auto loc = Location::Load(name);
  EXPECT_TRUE(loc.has_value()) << name;
  return loc.value_or(nullptr);
}

// An empty `regex` leaves the Regex member null, and the encoder then omits that field.
std::shared_ptr<const korvanql::Source> measurement(std::string db, std::string rp, std::string name,
                                                    std::string regex = {}) {
  auto m = std::make_shared<korvanql::Measurement>();
  m->Database = std::move(db);
  m->RetentionPolicy = std::move(rp);
  m->Name = std::move(name);
  if (!regex.empty()) m->Regex = std::make_unique<korvanql::RegexLiteral>(std::make_shared<const re2::RE2>(regex));
  return m;
}

// Builds name(value), or name(value, second) when a second argument is given. Only the
// two-argument form can supply an interval to the rate functions.
std::shared_ptr<const korvanql::Expr> call(std::string name, std::unique_ptr<korvanql::Expr> second = nullptr) {
  std::vector<std::unique_ptr<korvanql::Expr>> args;
  args.push_back(std::make_unique<korvanql::VarRef>("value"));
  if (second != nullptr) args.push_back(std::move(second));
  return std::make_shared<korvanql::Call>(std::move(name), std::move(args));
}

// ---- Records and values ----

TEST(QueryRecords, CountersAndCostsAdd) {
  // The duration alone decides, so an offset without a duration still counts as no interval.
  EXPECT_TRUE((Interval{0, 5}).IsZero());
  EXPECT_FALSE((Interval{1, 0}).IsZero());

  IteratorStats stats{1, 10};
  stats.Add({2, 20});
  EXPECT_EQ(stats, (IteratorStats{3, 30}));

  // Each pair of fields has a sum of its own, from 11 to 66, so a field added to the wrong partner
  // would show. The last check makes sure that Combine leaves its receiver as it was, unlike Add
  // on the counters.
  const IteratorCost a{1, 2, 3, 4, 5, 6};
  const IteratorCost b{10, 20, 30, 40, 50, 60};
  EXPECT_EQ(a.Combine(b), (IteratorCost{11, 22, 33, 44, 55, 66}));
  EXPECT_EQ(a, (IteratorCost{1, 2, 3, 4, 5, 6}));
}

TEST(QueryRecords, ErrorTexts) {
  const std::vector<std::pair<const ErrorDef*, std::string>> cases{
      {&ErrInvalidQuery, "invalid query"},
      {&ErrNotExecuted, "not executed"},
      {&ErrQueryInterrupted, "query interrupted"},
      {&ErrQueryAborted, "query aborted"},
      {&ErrQueryEngineShutdown, "query engine shutdown"},
      {&ErrQueryTimeoutLimitExceeded, "query-timeout limit exceeded"},
      {&ErrAlreadyKilled, "already killed"},
      {&ErrUnknownCall, "unknown call"},
  };
  // The text is compared in full, so an error made from a definition must add nothing to it.
  for (const auto& [def, text] : cases) EXPECT_EQ(Error(*def).str(), text);
}

// A descending scan begins at the end of the range and runs back to its start. The two times
// therefore swap with Ascending, while StartTime and EndTime themselves stay as they are.
TEST(IteratorOptionsTimes, SeekAndStopFollowTheOrder) {
  IteratorOptions opt;
  opt.StartTime = 10;
  opt.EndTime = 20;
  opt.Ascending = true;
  EXPECT_EQ(opt.SeekTime(), 10);
  EXPECT_EQ(opt.StopTime(), 20);
  opt.Ascending = false;
  EXPECT_EQ(opt.SeekTime(), 20);
  EXPECT_EQ(opt.StopTime(), 10);
  EXPECT_FALSE(opt.MergeSorted());
  opt.Ordered = true;
  EXPECT_TRUE(opt.MergeSorted());
}

TEST(IteratorOptionsDimensions, GroupByWinsOverDimensions) {
  IteratorOptions opt;
  opt.Dimensions = {"host", "region"};
  EXPECT_EQ(opt.GetDimensions(), (std::vector<std::string>{"host", "region"}));
  // Once GroupBy holds a name, Dimensions are ignored and not merged in: host and region disappear
  // from the result.
  opt.GroupBy = {"zone", "az"};
  auto dims = opt.GetDimensions();
  // Sorting makes the check independent of the order in which the names are returned.
  std::sort(dims.begin(), dims.end());
  EXPECT_EQ(dims, (std::vector<std::string>{"az", "zone"}));
}

// ---- Zones ----

TEST(Location, LoadsUtcLocalAndDatabaseNames) {
  EXPECT_EQ(zone("UTC")->name(), "UTC");
  EXPECT_EQ(zone("")->name(), "UTC");
  EXPECT_EQ(zone("Local")->name(), "Local");
  EXPECT_EQ(zone("Europe/Berlin")->name(), "Europe/Berlin");
  // The special names are matched exactly, so "utc" is looked up in the database like any other
  // name and fails. Path-like names get the same error, which repeats the name as given.
  for (const char* bad : {"Mars/Phobos", "../../etc/passwd", "/etc/localtime", "utc"}) {
    auto loc = Location::Load(bad);
    ASSERT_FALSE(loc.has_value()) << bad;
    EXPECT_EQ(loc.error().str(), std::string("unknown time zone ") + bad);
  }
}

TEST(Location, ZoneNamesTheAbbreviationAndOffsetInNanoseconds) {
  IteratorOptions opt;
  EXPECT_EQ(opt.Zone(0), (std::pair<std::string, int64_t>{"", 0}));
  opt.Location = zone("UTC");
  EXPECT_EQ(opt.Zone(utc(2023, 7, 1)), (std::pair<std::string, int64_t>{"UTC", 0}));
  opt.Location = zone("Europe/Berlin");
  // Location::at gives seconds; Zone() scales them to nanoseconds, hence 7200 s is 2 * kHour.
  EXPECT_EQ(opt.Zone(utc(2023, 7, 1)), (std::pair<std::string, int64_t>{"CEST", 2 * kHour}));
  EXPECT_EQ(opt.Zone(utc(2023, 1, 1)), (std::pair<std::string, int64_t>{"CET", kHour}));
  // Instants before the epoch round down to their second.
  opt.Location = zone("America/New_York");
  // One nanosecond before the epoch is still 1969 in UTC, with New York on standard time at -5 h.
  EXPECT_EQ(opt.Zone(-1).second, -5 * kHour);
}

// The local zone is process-wide state. The test sets TZ and calls tzset, because localtime_r need
// not read the variable again by itself, and restores both at the end so that later tests in the
// same process see the former zone.
TEST(Location, LocalFollowsTheProcessZone) {
  const char* before = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the text that getenv points to. After that,
  // `before` only tells whether the variable was set.
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  IteratorOptions opt;
  opt.Location = zone("Local");
  EXPECT_EQ(opt.Zone(utc(2023, 7, 1)), (std::pair<std::string, int64_t>{"JST", 9 * kHour}));
  // An empty TZ does not mean the same to the C library as an unset one, so an unset variable is
  // removed again.
  if (before != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// ---- Windows ----

TEST(IteratorOptionsWindow, FixedIntervals) {
  struct Case {
    const char* what;
    Interval interval;
    int64_t t;
    int64_t start, end;
  };
  const int64_t day = utc(2023, 5, 4);
  // A point on a boundary belongs to the window that starts there. MinTime + 3 has a remainder of
  // 7, so its window would begin before MinTime and is cut there, while its end lies 3 further on,
  // at MinTime + 6. MaxTime - 3 has a remainder of 3: its window starts at MaxTime - 6, and the
  // end, 7 ahead of the point, is cut to MaxTime.
  for (const Case& c : {
           Case{"no interval", {0, 0}, 12345, 100, 201},
           Case{"10ns", {10, 0}, 25, 20, 30},
           Case{"10ns, on a boundary", {10, 0}, 20, 20, 30},
           Case{"10ns, before the epoch", {10, 0}, -5, -10, 0},
           Case{"1h with a 15m offset", {kHour, 15 * kMinute}, day + 10 * kHour + 20 * kMinute,
                day + 10 * kHour + 15 * kMinute, day + 11 * kHour + 15 * kMinute},
           Case{"1h with a 15m offset, before it", {kHour, 15 * kMinute}, day + 10 * kHour + 10 * kMinute,
                day + 9 * kHour + 15 * kMinute, day + 10 * kHour + 15 * kMinute},
           Case{"start clamped at MinTime", {10, 0}, MinTime + 3, MinTime, MinTime + 6},
           Case{"end clamped at MaxTime", {10, 0}, MaxTime - 3, MaxTime - 6, MaxTime},
           Case{"whole range", {std::numeric_limits<int64_t>::max(), 0}, 0, 0, MaxTime},
       }) {
    IteratorOptions opt;
    // Only the row without an interval reads this range. Its window ends at 201, because the time
    // 200 still belongs to the query.
    opt.StartTime = 100;
    opt.EndTime = 200;
    opt.Interval = c.interval;
    EXPECT_EQ(opt.Window(c.t), (std::pair<int64_t, int64_t>{c.start, c.end})) << c.what;
  }
}

// Daily windows follow local midnight, so the days that hold a clock
// change are 23 and 25 hours long; hourly windows stay whole hours.
TEST(IteratorOptionsWindow, DaysAcrossAClockChange) {
  struct Case {
    const char* what;
    const char* zoneName;
    int64_t interval;
    int64_t t;
    int64_t start, end;
  };
  // In the New York spring row the point lies before the clock change, so the window's end is
  // corrected; in the other daily rows with a change it lies after, and the start is corrected.
  // New York in autumn: 22:00 local time is 03:00 UTC on the 6th, 22 hours earlier is 05:00 UTC on
  // the 5th, where the offset is -4 h and not -5 h, and the shift of -1 h gives 04:00 UTC, local
  // midnight.
  for (const Case& c : {
           Case{"Berlin, spring", "Europe/Berlin", kDay, utc(2023, 3, 26, 12), utc(2023, 3, 26, 0, 0, 3600),
                utc(2023, 3, 27, 0, 0, 7200)},
           Case{"Berlin, autumn", "Europe/Berlin", kDay, utc(2023, 10, 29, 12), utc(2023, 10, 29, 0, 0, 7200),
                utc(2023, 10, 30, 0, 0, 3600)},
           Case{"New York, spring", "America/New_York", kDay, utc(2023, 3, 12, 1, 30, -5 * 3600),
                utc(2023, 3, 12, 0, 0, -5 * 3600), utc(2023, 3, 13, 0, 0, -4 * 3600)},
           Case{"New York, autumn, after the change", "America/New_York", kDay, utc(2023, 11, 5, 22, 0, -5 * 3600),
                utc(2023, 11, 5, 0, 0, -4 * 3600), utc(2023, 11, 6, 0, 0, -5 * 3600)},
           Case{"Berlin, an ordinary day", "Europe/Berlin", kDay, utc(2023, 6, 1, 12), utc(2023, 6, 1, 0, 0, 7200),
                utc(2023, 6, 2, 0, 0, 7200)},
           Case{"Berlin, the hour of the change", "Europe/Berlin", kHour, utc(2023, 3, 26, 1, 30), utc(2023, 3, 26, 1),
                utc(2023, 3, 26, 2)},
       }) {
    IteratorOptions opt;
    opt.Interval = {c.interval, 0};
    opt.Location = zone(c.zoneName);
    auto [start, end] = opt.Window(c.t);
    EXPECT_EQ(start, c.start) << c.what;
    EXPECT_EQ(end, c.end) << c.what;
  }
  IteratorOptions opt;
  opt.Interval = {kDay, 0};
  opt.Location = zone("Europe/Berlin");
  // The spring day runs from 23:00 UTC on the 25th to 22:00 UTC on the 26th, the autumn day from
  // 22:00 UTC on the 28th to 23:00 UTC on the 29th. Fixed windows of kDay would make both 24 hours
  // long.
  auto spring = opt.Window(utc(2023, 3, 26, 12));
  auto autumn = opt.Window(utc(2023, 10, 29, 12));
  EXPECT_EQ(spring.second - spring.first, 23 * kHour);
  EXPECT_EQ(autumn.second - autumn.first, 25 * kHour);
}

// Decoded options can carry any interval; none of them may trap.
TEST(IteratorOptionsWindow, ExtremeValuesDoNotOverflow) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Holds values on both sides of the two time limits, zero, and -1, by which the smallest value
  // cannot be divided without overflow. Used for duration, offset and point in turn, the ten
  // values give 1000 windows for each zone.
  const std::vector<int64_t> values{kMin, kMin + 1, MinTime, -kDay, -1, 0, 1, kDay, MaxTime, kMax};
  // Without a zone Window skips its offset lookups; Berlin makes it look up offsets at extreme
  // instants too.
  const std::vector<std::shared_ptr<const Location>> zones{nullptr, zone("Europe/Berlin")};
  // The results are folded together but compared with nothing: what counts is that each call
  // returns.
  int64_t checksum = 0;
  for (const auto& loc : zones) {
    for (int64_t duration : values) {
      for (int64_t offset : values) {
        for (int64_t t : values) {
          IteratorOptions opt;
          opt.Location = loc;
          opt.Interval = {duration, offset};
          opt.StartTime = kMax;
          // With a duration of 0 the window's end is EndTime + 1, so the largest value checks that
          // this sum wraps too.
          opt.EndTime = kMax;
          auto [start, end] = opt.Window(t);
          checksum ^= start ^ end;
        }
      }
    }
  }
  (void)checksum;
  IteratorOptions opt;
  // A negative duration is computed like any other: the distance to the end is -1 - 0 = -1, which
  // puts the end at 4, before the start.
  opt.Interval = {-1, 0};
  EXPECT_EQ(opt.Window(5), (std::pair<int64_t, int64_t>{5, 4}));  // the remainder by -1 is 0
}

// ---- Intervals of the rate functions ----

TEST(IteratorOptionsIntervals, CallArgumentThenGroupByThenDefault) {
  struct Case {
    const char* what;
    std::shared_ptr<const korvanql::Expr> expr;
    int64_t groupBy;
    int64_t derivative, elapsed, integral;
  };
  // The GROUP BY interval of one minute shows up in the derivative column alone, and not when it
  // is negative. The duration argument overrides it in all three columns, whatever the function's
  // name, but an integer in its place does not count as a duration.
  for (const Case& c : {
           Case{"no call", nullptr, 0, kSecond, 1, kSecond},
           Case{"no call, GROUP BY 1m", nullptr, kMinute, kMinute, 1, kSecond},
           Case{"negative GROUP BY", nullptr, -kMinute, kSecond, 1, kSecond},
           Case{"two-argument call", call("derivative", std::make_unique<korvanql::DurationLiteral>(10 * kSecond)),
                kMinute, 10 * kSecond, 10 * kSecond, 10 * kSecond},
           Case{"any function name", call("whatever", std::make_unique<korvanql::DurationLiteral>(3)), 0, 3, 3, 3},
           Case{"one-argument call", call("derivative"), kMinute, kMinute, 1, kSecond},
           Case{"second argument not a duration", call("derivative", std::make_unique<korvanql::IntegerLiteral>(5)),
                kMinute, kMinute, 1, kSecond},
           Case{"not a call", std::make_shared<korvanql::VarRef>("value"), 0, kSecond, 1, kSecond},
       }) {
    IteratorOptions opt;
    opt.Expr = c.expr;
    // The offset of 7 must not reach any result; each is expected with offset 0.
    opt.Interval = {c.groupBy, 7};
    EXPECT_EQ(opt.DerivativeInterval(), (Interval{c.derivative, 0})) << c.what;
    EXPECT_EQ(opt.ElapsedInterval(), (Interval{c.elapsed, 0})) << c.what;
    EXPECT_EQ(opt.IntegralInterval(), (Interval{c.integral, 0})) << c.what;
  }
}

// ---- Wire form ----

IteratorOptions everyOption() {
  // Gives each option that travels a value other than its default, so that a lost one would show.
  // The limits and offsets differ from one another, which also exposes swapped fields. An option
  // added to the wire form belongs here as well.
  IteratorOptions opt;
  opt.Aux = {korvanql::VarRef("value", korvanql::DataType::Float), korvanql::VarRef("host", korvanql::DataType::Tag)};
  // The second measurement has a regex in place of a name, with its name and retention policy left
  // empty.
  opt.Sources = {measurement("db0", "rp0", "cpu"), measurement("db1", "", "", "^mem.*$")};
  opt.Interval = {kMinute, 5 * kSecond};
  opt.Dimensions = {"host", "region"};
  opt.GroupBy = {"host", "region"};
  opt.Location = zone("Europe/Berlin");
  opt.Fill = korvanql::FillOption::PreviousFill;
  opt.FillValue = korvanql::Datum(2.5);
  opt.StartTime = -100;
  opt.EndTime = 200;
  opt.Ascending = true;
  opt.Limit = 10;
  opt.Offset = 20;
  opt.SLimit = 30;
  opt.SOffset = 40;
  opt.StripName = true;
  opt.Dedupe = true;
  opt.Ordered = true;
  opt.MaxSeriesN = 1000;
  opt.Expr = call("derivative", std::make_unique<korvanql::DurationLiteral>(10 * kSecond));
  opt.Condition = std::make_shared<korvanql::BinaryExpr>(korvanql::Token::GT, std::make_unique<korvanql::VarRef>("v"),
                                                         std::make_unique<korvanql::IntegerLiteral>(1));
  return opt;
}

::query::IteratorOptions wireOf(const IteratorOptions& opt) {
  // The bytes are parsed with the protobuf class and not with UnmarshalBinary, so a mistake made
  // alike in encoder and decoder cannot hide.
  auto bytes = opt.MarshalBinary();
  EXPECT_TRUE(bytes.has_value()) << bytes.error().str();
  ::query::IteratorOptions pb;
  EXPECT_TRUE(pb.ParseFromString(bytes.value_or("")));
  return pb;
}

// The encoder sets these fields even when they are 0 or false, so a reader that tests for presence
// finds them. Writing them only when non-zero would change the messages and fail here.
TEST(IteratorOptionsEncoding, AlwaysSentFieldsArePresentWhenZero) {
  const auto pb = wireOf(IteratorOptions{});
  EXPECT_TRUE(pb.has_interval());
  EXPECT_TRUE(pb.interval().has_duration());
  EXPECT_TRUE(pb.interval().has_offset());
  EXPECT_TRUE(pb.has_fill());
  for (bool present : {pb.has_starttime(), pb.has_endtime(), pb.has_ascending(), pb.has_limit(), pb.has_offset(),
                       pb.has_slimit(), pb.has_soffset(), pb.has_stripname(), pb.has_dedupe(), pb.has_maxseriesn(),
                       pb.has_ordered()}) {
    EXPECT_TRUE(present);
  }
  // Sent only when set.
  EXPECT_FALSE(pb.has_expr());
  EXPECT_FALSE(pb.has_condition());
  EXPECT_FALSE(pb.has_location());
  EXPECT_FALSE(pb.has_fillvalue());
  // Sizes cannot be negative, so a sum of 0 means that each of the lists is empty.
  EXPECT_EQ(pb.aux_size() + pb.fields_size() + pb.sources_size() + pb.dimensions_size() + pb.groupby_size(), 0);
}

TEST(IteratorOptionsEncoding, EachOptionInItsField) {
  const auto pb = wireOf(everyOption());
  EXPECT_EQ(pb.expr(), "derivative(value, 10s)");
  EXPECT_EQ(pb.condition(), "v > 1");
  ASSERT_EQ(pb.aux_size(), 2);
  EXPECT_EQ(pb.aux(1), "host");
  ASSERT_EQ(pb.fields_size(), 2);
  EXPECT_EQ(pb.fields(0).val(), "value");
  // Types and fill mode travel as enum numbers: Float as 1, Tag as 7 and, further down,
  // PreviousFill as 3. Renumbering an enum would change the meaning of messages exchanged with
  // other nodes.
  EXPECT_EQ(pb.fields(0).type(), 1);
  EXPECT_EQ(pb.fields(1).type(), 7);
  ASSERT_EQ(pb.sources_size(), 2);
  EXPECT_EQ(pb.sources(0).database(), "db0");
  EXPECT_EQ(pb.sources(0).retentionpolicy(), "rp0");
  EXPECT_EQ(pb.sources(0).name(), "cpu");
  EXPECT_TRUE(pb.sources(0).has_istarget());
  EXPECT_TRUE(pb.sources(0).has_systemiterator());
  EXPECT_FALSE(pb.sources(0).has_regex());
  // This measurement's name is empty and is sent all the same; only the regex depends on being
  // set.
  EXPECT_TRUE(pb.sources(1).has_name());
  EXPECT_EQ(pb.sources(1).regex(), "^mem.*$");
  EXPECT_EQ(pb.interval().duration(), kMinute);
  EXPECT_EQ(pb.interval().offset(), 5 * kSecond);
  EXPECT_EQ(pb.dimensions_size(), 2);
  EXPECT_EQ(pb.groupby_size(), 2);
  EXPECT_EQ(pb.fill(), 3);
  EXPECT_EQ(pb.fillvalue(), 2.5);
  EXPECT_EQ(pb.location(), "Europe/Berlin");
  EXPECT_EQ(pb.starttime(), -100);
  EXPECT_EQ(pb.maxseriesn(), 1000);

  IteratorOptions local;
  local.Location = zone("Local");
  EXPECT_EQ(wireOf(local).location(), "Local");
  // UTC is sent by name, unlike an absent zone, which leaves the field out.
  local.Location = zone("UTC");
  EXPECT_EQ(wireOf(local).location(), "UTC");
}

TEST(IteratorOptionsEncoding, OnlyMeasurementsCanBeSources) {
  // The smallest source that is not a measurement. The text it appends is what the error message
  // must quote.
  struct Subquery final : korvanql::Source {
    korvanql::NodeType type() const override { return korvanql::NodeType::SubQuery; }
    void appendTo(std::string& out) const override { out += "(SELECT value FROM cpu)"; }
  };
  IteratorOptions opt;
  // The valid measurement comes first, so the test also shows that one unsuitable source fails the
  // whole encoding and no partial message is returned.
  opt.Sources = {measurement("db", "rp", "cpu"), std::make_shared<Subquery>()};
  auto bytes = opt.MarshalBinary();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().str(), "invalid source: (SELECT value FROM cpu)");
}

TEST(IteratorOptionsDecoding, EverySentOptionSurvivesTheRoundTrip) {
  const IteratorOptions sent = everyOption();
  auto bytes = sent.MarshalBinary();
  ASSERT_TRUE(bytes.has_value());
  IteratorOptions got;
  // Set before decoding to show that UnmarshalBinary clears a member that does not travel instead
  // of keeping it.
  got.InterruptCh = std::make_shared<sync::Signal>();
  ASSERT_TRUE(got.UnmarshalBinary(*bytes).ok());

  ASSERT_EQ(got.Aux.size(), 2u);
  EXPECT_EQ(got.Aux[0].Val, "value");
  EXPECT_EQ(got.Aux[0].Type, korvanql::DataType::Float);
  EXPECT_EQ(got.Aux[1].Type, korvanql::DataType::Tag);
  ASSERT_EQ(got.Sources.size(), 2u);
  // Decoded sources are new objects, so their texts are compared and not their pointers.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(got.Sources[i]->String(), sent.Sources[i]->String());
  const auto* regex = korvanql::nodeAs<korvanql::Measurement>(got.Sources[1].get());
  ASSERT_NE(regex, nullptr);
  ASSERT_NE(regex->Regex, nullptr);
  // A match shows that the regex was compiled again from its text and can be used.
  EXPECT_TRUE(re2::RE2::FullMatch("memory", *regex->Regex->Val));
  EXPECT_EQ(got.Interval, sent.Interval);
  EXPECT_EQ(got.Dimensions, sent.Dimensions);
  EXPECT_EQ(got.GroupBy, sent.GroupBy);
  ASSERT_NE(got.Location, nullptr);
  EXPECT_EQ(got.Location->name(), "Europe/Berlin");
  EXPECT_EQ(got.Fill, sent.Fill);
  ASSERT_EQ(got.FillValue.kind(), korvanql::Datum::Kind::Float);
  EXPECT_EQ(got.FillValue.asFloat(), 2.5);
  ASSERT_NE(got.Expr, nullptr);
  EXPECT_EQ(got.Expr->String(), "derivative(value, 10s)");
  // The expression must come back as a call with a duration literal. If it did not, the result
  // would be the GROUP BY interval of one minute.
  EXPECT_EQ(got.DerivativeInterval(), (Interval{10 * kSecond, 0}));
  ASSERT_NE(got.Condition, nullptr);
  EXPECT_EQ(got.Condition->String(), "v > 1");
  EXPECT_EQ(got.StartTime, -100);
  EXPECT_EQ(got.EndTime, 200);
  EXPECT_TRUE(got.Ascending && got.StripName && got.Dedupe && got.Ordered);
  EXPECT_EQ(got.Limit, 10);
  EXPECT_EQ(got.Offset, 20);
  EXPECT_EQ(got.SLimit, 30);
  EXPECT_EQ(got.SOffset, 40);
  EXPECT_EQ(got.MaxSeriesN, 1000);
  // The whole record is replaced: what is never sent comes back empty.
  EXPECT_EQ(got.InterruptCh, nullptr);
  EXPECT_EQ(got.Authorizer, nullptr);
  // Encoding the decoded options once more must give the same bytes, so the text of expressions
  // has to survive parsing and printing unchanged.
  EXPECT_EQ(got.MarshalBinary().value(), *bytes);
}

TEST(IteratorOptionsDecoding, OnlyFloatFillValuesTravel) {
  struct Case {
    korvanql::Datum value;
    bool arrives;
  };
  // An integer 5 is not converted to 5.0: the encoder writes a fill value only from a Float datum.
  // For the other kinds decoding still succeeds, and the receiver ends up with none.
  for (const Case& c : {Case{korvanql::Datum(5.0), true}, Case{korvanql::Datum(int64_t{5}), false},
                        Case{korvanql::Datum(uint64_t{5}), false}, Case{korvanql::textDatum("5"), false},
                        Case{korvanql::Datum(), false}}) {
    IteratorOptions opt;
    opt.FillValue = c.value;
    IteratorOptions got;
    ASSERT_TRUE(got.UnmarshalBinary(opt.MarshalBinary().value()).ok());
    if (c.arrives) {
      ASSERT_EQ(got.FillValue.kind(), korvanql::Datum::Kind::Float);
      EXPECT_EQ(got.FillValue.asFloat(), 5.0);
    } else {
      EXPECT_TRUE(got.FillValue.isNone()) << static_cast<int>(c.value.kind());
    }
  }
}

// MarshalBinary writes names and typed fields together, so a message that has names alone must be
// built by hand to reach the decoder's other branch.
TEST(IteratorOptionsDecoding, AuxNamesWithoutFieldsHaveUnknownType) {
  ::query::IteratorOptions pb;
  pb.add_aux("value");
  pb.add_aux("host");
  IteratorOptions got;
  ASSERT_TRUE(got.UnmarshalBinary(pb.SerializeAsString()).ok());
  ASSERT_EQ(got.Aux.size(), 2u);
  EXPECT_EQ(got.Aux[1].Val, "host");
  EXPECT_EQ(got.Aux[1].Type, korvanql::DataType::Unknown);

  // Fields, when present, decide alone.
  auto* field = pb.add_fields();
  // One field now stands beside two names, and only the field is expected back: the lists are not
  // merged. Its type is not set and is read as Unknown.
  field->set_val("usage");
  IteratorOptions typed;
  ASSERT_TRUE(typed.UnmarshalBinary(pb.SerializeAsString()).ok());
  ASSERT_EQ(typed.Aux.size(), 1u);
  EXPECT_EQ(typed.Aux[0].Val, "usage");
  EXPECT_EQ(typed.Aux[0].Type, korvanql::DataType::Unknown);
}

TEST(IteratorOptionsDecoding, FailuresLeaveTheReceiverUnchanged) {
  ::query::IteratorOptions unknownZone;
  unknownZone.set_location("Mars/Phobos");
  // The decoder copies the limit before it looks up the zone. If it worked directly on the
  // receiver, the 99 set below would already have become 5 when the zone fails.
  unknownZone.set_limit(5);
  ::query::IteratorOptions badRegex;
  badRegex.add_sources()->set_regex("(cpu");
  ::query::IteratorOptions badExpr;
  badExpr.set_expr("mean(");
  ::query::IteratorOptions badCondition;
  // A valid expression lets decoding go on to the condition, its last step, so this case fails
  // when everything else has been read.
  badCondition.set_expr("mean(value)");
  badCondition.set_condition("v >");
  ::query::IteratorOptions missingVal;
  // The name is required and left out here. The partial form of serialisation is used for this
  // message because it does not insist on required fields.
  missingVal.add_fields()->set_type(1);
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // For the bad expression and condition the expected text is taken from the parser itself, since
  // the decoder passes its errors on unchanged.
  for (const Case& c : {
           Case{"unknown zone", unknownZone.SerializeAsString(), "unknown time zone Mars/Phobos"},
           Case{"bad regex", badRegex.SerializeAsString(),
                "invalid binary measurement regex: value=\"(cpu\", err=missing ): (cpu"},
           Case{"missing required field", missingVal.SerializePartialAsString(),
                "proto: required field \"Fields.Val\" not set"},
           Case{"cut off", std::string("\x4a\x05", 2), "unexpected EOF"},
           Case{"bad expression", badExpr.SerializeAsString(), korvanql::ParseExpr("mean(").error().str()},
           Case{"bad condition", badCondition.SerializeAsString(), korvanql::ParseExpr("v >").error().str()},
       }) {
    // A number, a shared pointer and a list are filled in beforehand, and all three must still
    // hold these values after each failure.
    IteratorOptions opt;
    opt.Limit = 99;
    opt.Location = zone("UTC");
    opt.Dimensions = {"kept"};
    Error err = opt.UnmarshalBinary(c.bytes);
    EXPECT_EQ(err.str(), c.error) << c.what;
    EXPECT_EQ(opt.Limit, 99) << c.what;
    EXPECT_EQ(opt.Location->name(), "UTC") << c.what;
    EXPECT_EQ(opt.Dimensions, (std::vector<std::string>{"kept"})) << c.what;
  }
}

}  // namespace
}  // namespace korvand::query
