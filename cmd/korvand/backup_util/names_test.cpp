#include "cmd/korvand/backup_util/names.h"

#include <gtest/gtest.h>

namespace korvand::cmd::backup_util {
namespace {

using timeutil::Civil;
using timeutil::Time;

TEST(Names, EveryFileOfARunIsNamedAfterItsStartInUTC) {
  const Time start = Time::fromCivil(Civil{2021, 3, 4, 5, 6, 7, 999999999});
  const std::string base = BaseName(start);
  EXPECT_EQ(base, "20210304T050607Z");
  EXPECT_EQ(base.size(), 16u);
  // The same instant seen from another zone names the same run.
  EXPECT_EQ(BaseName(Time::fromCivil(Civil{2021, 3, 4, 7, 6, 7}, 7200)), base);
  EXPECT_EQ(MetaFileName(base), "20210304T050607Z.meta");
  EXPECT_EQ(ShardFileName(base, 12), "20210304T050607Z.s12.tar.gz");
  EXPECT_EQ(TemporaryName(ShardFileName(base, 12)), "20210304T050607Z.s12.tar.gz.tmp");
  EXPECT_EQ(ManifestFileName(base), "20210304T050607Z.manifest");
  // Later runs sort after earlier ones.
  EXPECT_LT(BaseName(Time::fromCivil(Civil{2021, 12, 31, 23, 59, 59})), BaseName(Time::fromCivil(Civil{2022, 1, 1})));
}

TEST(Names, LastModifiedWrapsAroundInsteadOfSaturating) {
  struct Case {
    Time t;
    int64_t want;
  };
  const Case cases[] = {
      {Time{}, -6795364578871345152},  // the zero time: what a shard without a time reports
      {Time::fromUnixNanos(0), 0},
      {Time::fromUnixNanos(1609459200123456789), 1609459200123456789},
      {Time::fromUnixNanos(-1), -1},
      {Time::fromUnix(-62135596800 + 1, 5), -6795364577871345147},
  };
  for (const Case& c : cases) EXPECT_EQ(WrappingUnixNanos(c.t), c.want) << c.t.rfc3339Nano();
  // Within the range both forms agree.
  const Time now = Time::now();
  EXPECT_EQ(WrappingUnixNanos(now), now.unixNanos());
}

}  // namespace
}  // namespace korvand::cmd::backup_util
