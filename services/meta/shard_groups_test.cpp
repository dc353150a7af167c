// Shard groups and shards: time rules, order, lookups and changes.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "services/meta/data.h"

namespace korvand::services::meta {
namespace {

constexpr Nanos kMinute = 60'000'000'000;

// A UTC instant; years outside the Unix-nanosecond range are fine.
Time utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int64_t ns = 0) {
  using namespace std::chrono;
  // sys_days counts whole days from 1970-01-01 and goes negative for earlier dates, so 1969-12-31
  // gives -1.
  int64_t days = sys_days(year(y) / month(mo) / day(d)).time_since_epoch().count();
  // Seconds and nanoseconds go in separately, so the instant is never squeezed into one 64-bit
  // nanosecond count. That is what lets year 3000 work below.
  return Time::fromUnix(days * 86400 + h * 3600 + mi * 60 + s, ns);
}

// Every clock time in these tests falls on the same day, so cases can be read as hours and minutes
// alone.
Time at(int h, int mi = 0, int s = 0, int64_t ns = 0) { return utc(2024, 5, 2, h, mi, s, ns); }

// Builds a live group with one ownerless shard whose ID is ten times the group's, so group 1 holds
// shard 10 and group 2 holds shard 20. Tests that look for shards by number rely on this.
ShardGroupInfo group(uint64_t id, Time start, Time end) {
  ShardGroupInfo g;
  g.ID = id;
  g.StartTime = start;
  g.EndTime = end;
  g.Shards.push_back(ShardInfo{id * 10, {}});
  return g;
}

// A state with database "db" and its default policy "rp" of the given durations.
Data withPolicy(Nanos duration, Nanos shardDuration) {
  // The checks in this helper are EXPECT and not ASSERT, because a fatal gtest assertion returns
  // void and cannot be used in a function that returns a value.
  Data data;
  EXPECT_TRUE(data.CreateDatabase("db").ok());
  RetentionPolicyInfo rp;
  rp.Name = "rp";
  rp.ReplicaN = 1;
  rp.Duration = duration;
  rp.ShardGroupDuration = shardDuration;
  EXPECT_TRUE(data.CreateRetentionPolicy("db", &rp, true).ok());
  return data;
}

// The reference points into the vectors of `data`, so it holds only as long as `data` lives and
// its databases and policies are not moved.
RetentionPolicyInfo& policyOf(Data& data) { return data.Databases[0].RetentionPolicies[0]; }

TEST(ShardGroup, WindowIncludesStartExcludesEnd) {
  ShardGroupInfo g = group(1, at(10), at(11));
  struct Case {
    Time t;
    bool contains;
  };
  // The group covers [10:00, 11:00): the last nanosecond before 11:00 is inside, 11:00 itself is
  // not.
  const Case contains[] = {
      {at(10), true}, {at(10, 59, 59, 999'999'999), true}, {at(11), false}, {at(9, 59, 59, 999'999'999), false}};
  for (const auto& c : contains) EXPECT_EQ(g.Contains(c.t), c.contains) << c.t.unixNanos();

  // A range that starts at the group's end misses it, because the end is exclusive.
  EXPECT_FALSE(g.Overlaps(at(11), at(12)));
  // The upper bound of the asked range is inclusive, so a range ending exactly at 10:00 still
  // touches the group's first instant.
  EXPECT_TRUE(g.Overlaps(at(9), at(10)));
  EXPECT_TRUE(g.Overlaps(at(10, 30), at(10, 40)));
  EXPECT_FALSE(g.Overlaps(at(8), at(9, 59)));
  // Truncation and deletion play no part in the time rules.
  g.TruncatedAt = at(10, 15);
  g.DeletedAt = at(12);
  EXPECT_TRUE(g.Contains(at(10, 30)));
  EXPECT_TRUE(g.Overlaps(at(10, 30), at(10, 40)));
}

// The order compares the truncation time where there is one, otherwise the end time, and breaks
// ties by start time.
TEST(ShardGroup, OrderByEffectiveEndThenStart) {
  ShardGroupInfo a = group(1, at(10), at(12));
  // The cut gives group 1 an effective end of 10:30, ahead of group 2 at 11:00, although its real
  // end of 12:00 is later.
  a.TruncatedAt = at(10, 30);
  ShardGroupInfo b = group(2, at(10), at(11));
  ShardGroupInfo c = group(3, at(9), at(11));
  EXPECT_TRUE(shardGroupLess(a, b));
  EXPECT_FALSE(shardGroupLess(b, a));
  // Both end at 11:00, so the earlier start, 9:00 against 10:00, decides.
  EXPECT_TRUE(shardGroupLess(c, b));
  // An element must not be less than itself, or the comparison would break the strict weak
  // ordering that sorting needs.
  EXPECT_FALSE(shardGroupLess(b, b));

  std::vector<ShardGroupInfo> groups{b, group(4, at(12), at(13)), a, c};
  sortShardGroups(groups);
  std::vector<uint64_t> ids;
  for (const auto& g : groups) ids.push_back(g.ID);
  // The effective ends are 10:30, 11:00, 11:00 and 13:00; the tie puts group 3 before group 2.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 2, 4}));
}

TEST(ShardGroup, ByTimestampPassesTruncatedAndDeleted) {
  RetentionPolicyInfo rp;
  rp.ShardGroups.push_back(group(1, at(10), at(11)));
  rp.ShardGroups[0].TruncatedAt = at(10, 30);
  // 10:45 lies in the window [10:00, 11:00) but after the cut at 10:30, so the lookup by time
  // finds nothing even though Contains ignores the cut.
  EXPECT_EQ(rp.ShardGroupByTimestamp(at(10, 45)), nullptr);
  ASSERT_NE(rp.ShardGroupByTimestamp(at(10, 15)), nullptr);
  EXPECT_EQ(rp.ShardGroupByTimestamp(at(10, 15))->ID, 1u);

  // The second group takes over the part that was cut off; the lookup must go past group 1 to
  // reach it.
  rp.ShardGroups.push_back(group(2, at(10, 30), at(11)));
  ASSERT_NE(rp.ShardGroupByTimestamp(at(10, 45)), nullptr);
  EXPECT_EQ(rp.ShardGroupByTimestamp(at(10, 45))->ID, 2u);

  rp.ShardGroups[1].DeletedAt = at(12);
  EXPECT_EQ(rp.ShardGroupByTimestamp(at(10, 45)), nullptr);
  // The result holds pointers into the policy's own vector, so the comparison is by address and
  // not by content.
  EXPECT_EQ(rp.DeletedShardGroups(), (std::vector<ShardGroupInfo*>{&rp.ShardGroups[1]}));
}

TEST(ShardGroup, ExpiredIsStrictlyAfterEndPlusDuration) {
  RetentionPolicyInfo rp;
  rp.Duration = kDay;
  rp.ShardGroups.push_back(group(1, at(10), at(11)));
  rp.ShardGroups.push_back(group(2, at(11), at(12)));
  // Group 1 ends at 11:00 and is kept for one day, so the boundary is 11:00 on the next day. Group
  // 2 reaches its own boundary an hour later and stays out of the results here.
  Time boundary = at(11).add(kDay);
  EXPECT_TRUE(rp.ExpiredShardGroups(boundary).empty());
  EXPECT_EQ(rp.ExpiredShardGroups(boundary.add(1)), (std::vector<ShardGroupInfo*>{&rp.ShardGroups[0]}));
  // A group already marked deleted is not reported as expired again.
  rp.ShardGroups[0].DeletedAt = at(13);
  EXPECT_TRUE(rp.ExpiredShardGroups(boundary.add(1)).empty());
  // A duration of 0 means data is kept forever, so even a date in the year 3000 expires nothing.
  rp.Duration = 0;
  EXPECT_TRUE(rp.ExpiredShardGroups(utc(3000, 1, 1)).empty());
}

TEST(ShardGroup, ShardFor) {
  struct FixedHash : hashIDer {
    uint64_t hash;
    // Mutable because HashID is const, yet the test must count how often it is called.
    mutable int calls = 0;
    explicit FixedHash(uint64_t h) : hash(h) {}
    uint64_t HashID() const override {
      ++calls;
      return hash;
    }
  };
  ShardGroupInfo g = group(1, at(10), at(11));
  FixedHash seven(7);
  EXPECT_EQ(g.ShardFor(seven)->ID, 10u);
  // With a single shard there is nothing to choose, so the hash is never computed.
  EXPECT_EQ(seven.calls, 0);
  g.Shards = {ShardInfo{1, {}}, ShardInfo{2, {}}, ShardInfo{3, {}}};
  // 7 modulo 3 is 1, which picks the second shard.
  EXPECT_EQ(g.ShardFor(seven)->ID, 2u);
  FixedHash huge(std::numeric_limits<uint64_t>::max());  // 2^64-1 is 0 modulo 3
  EXPECT_EQ(g.ShardFor(huge)->ID, 1u);
  g.Shards.clear();
  // Without shards there is no count to divide by, so the result is empty instead of a shard.
  EXPECT_FALSE(g.ShardFor(seven).has_value());
}

TEST(ShardInfo, OwnedBy) {
  ShardInfo s{1, {{4}, {5}}};
  EXPECT_TRUE(s.OwnedBy(5));
  EXPECT_FALSE(s.OwnedBy(6));
}

TEST(ShardGroups, LookupsOfData) {
  Data data = withPolicy(0, kHour);
  EXPECT_EQ(data.ShardGroups("x", "rp").error().str(), "database not found: x");
  EXPECT_EQ(data.ShardGroups("db", "y").error().str(), "retention policy not found: y");
  EXPECT_EQ(data.ShardGroupsByTimeRange("db", "y", at(1), at(2)).error().str(), "retention policy not found: y");
  EXPECT_EQ(data.ShardGroupByTimestamp("db", "y", at(1)).error().str(), "retention policy not found: y");

  auto& groups = policyOf(data).ShardGroups;
  groups = {group(1, at(9), at(10)), group(2, at(10), at(11)), group(3, at(11), at(12))};
  groups[1].DeletedAt = at(13);

  // An empty policy name stands for the database's default policy, here "rp".
  auto all = data.ShardGroups("db", "");
  ASSERT_TRUE(all.has_value());
  // Group 2 is marked deleted and left out, so groups 1 and 3 remain.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].ID, 3u);

  // Group 1 overlaps from 9:30, and group 3 counts because its start equals the inclusive upper
  // bound of 11:00. Group 2 lies inside the range but is deleted.
  auto range = data.ShardGroupsByTimeRange("db", "rp", at(9, 30), at(11));
  ASSERT_TRUE(range.has_value());
  ASSERT_EQ(range->size(), 2u);
  EXPECT_EQ((*range)[0].ID, 1u);
  EXPECT_EQ((*range)[1].ID, 3u);

  // Finding no group is a success that carries a null pointer, unlike an unknown database or
  // policy, which is an error.
  auto found = data.ShardGroupByTimestamp("db", "rp", at(10, 30));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, nullptr);
}

TEST(ShardGroups, CreateAlignsToBoundariesFromYearOne) {
  struct Case {
    Nanos shardDuration;
    Time t, start, end;
  };
  // Counting weeks from the Unix epoch would start them on Thursdays; counting from year one,
  // whose first day is a Monday, gives Mondays, also before 1970. In the last case the week would
  // end on 2262-04-14, beyond the largest 64-bit nanosecond time, so the end is capped there.
  const Case cases[] = {
      {kHour, at(10, 17, 3, 5), at(10), at(11)},
      {kDay, at(10, 17), utc(2024, 5, 2), utc(2024, 5, 3)},
      // 2024-05-02 is a Thursday; weekly groups start on Mondays.
      {7 * kDay, at(10), utc(2024, 4, 29), utc(2024, 5, 6)},
      {7 * kDay, utc(1969, 12, 31, 23), utc(1969, 12, 29), utc(1970, 1, 5)},
      {7 * kDay, utc(2262, 4, 11), utc(2262, 4, 7), Time::fromUnixNanos(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    Data data = withPolicy(0, c.shardDuration);
    ASSERT_TRUE(data.CreateShardGroup("db", "rp", c.t).ok());
    const auto& g = policyOf(data).ShardGroups.at(0);
    EXPECT_EQ(g.StartTime, c.start) << c.t.unixNanos();
    EXPECT_EQ(g.EndTime, c.end) << c.t.unixNanos();
    EXPECT_EQ(g.ID, 1u);
    EXPECT_EQ(g.Shards, (std::vector<ShardInfo>{ShardInfo{1, {}}}));
  }
}

TEST(ShardGroups, CreateHandsOutIdsAndKeepsOrder) {
  Data data = withPolicy(0, kHour);
  EXPECT_EQ(data.CreateShardGroup("db", "nope", at(1)).str(), "retention policy not found: nope");
  // The later window is created first, so it takes ID 1 but must end up second in the list.
  ASSERT_TRUE(data.CreateShardGroup("db", "rp", at(12, 30)).ok());
  ASSERT_TRUE(data.CreateShardGroup("db", "rp", at(10, 30)).ok());
  ASSERT_TRUE(data.CreateShardGroup("db", "rp", at(10, 59)).ok());  // found: no change
  EXPECT_EQ(data.MaxShardGroupID, 2u);
  EXPECT_EQ(data.MaxShardID, 2u);
  const auto& groups = policyOf(data).ShardGroups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].ID, 2u);
  EXPECT_EQ(groups[0].StartTime, at(10));
  EXPECT_EQ(groups[1].ID, 1u);

  // A deleted group is passed by, so its window gets a new group.
  ASSERT_TRUE(data.DeleteShardGroup("db", "rp", 2, at(20)).ok());
  ASSERT_TRUE(data.CreateShardGroup("db", "rp", at(10, 30)).ok());
  // The replacement gets fresh group and shard IDs; those of the deleted group are not reused.
  EXPECT_EQ(data.MaxShardGroupID, 3u);
  EXPECT_EQ(data.MaxShardID, 3u);
}

TEST(ShardGroups, DeleteMarksAndRenews) {
  Data data = withPolicy(0, kHour);
  policyOf(data).ShardGroups = {group(5, at(10), at(11))};
  EXPECT_TRUE(data.DeleteShardGroup("db", "rp", 6, at(20)).is(ErrShardGroupNotFound));
  EXPECT_EQ(data.DeleteShardGroup("db", "rp", 6, at(20)).str(), "shard group not found");
  EXPECT_EQ(data.DeleteShardGroup("x", "rp", 5, at(20)).str(), "database not found: x");
  ASSERT_TRUE(data.DeleteShardGroup("db", "", 5, at(20)).ok());
  EXPECT_EQ(policyOf(data).ShardGroups[0].DeletedAt, at(20));
  // Deleting again succeeds and overwrites the earlier deletion time.
  ASSERT_TRUE(data.DeleteShardGroup("db", "rp", 5, at(21)).ok());
  EXPECT_EQ(policyOf(data).ShardGroups[0].DeletedAt, at(21));
  // Deletion only marks the group; it and its shard stay in place.
  EXPECT_EQ(policyOf(data).ShardGroups[0].Shards.size(), 1u);
}

TEST(ShardGroups, DropShard) {
  Data data = withPolicy(0, kHour);
  auto& groups = policyOf(data).ShardGroups;
  groups = {group(1, at(10), at(11)), group(2, at(11), at(12))};
  groups[1].Shards = {ShardInfo{21, {}}, ShardInfo{22, {}}, ShardInfo{23, {}}};

  data.DropShard(99, at(20));  // unknown: nothing changes
  EXPECT_EQ(groups[1].Shards.size(), 3u);

  data.DropShard(22, at(20));
  // Removing the middle shard keeps the order of the others, and the group lives on while shards
  // remain.
  EXPECT_EQ(groups[1].Shards, (std::vector<ShardInfo>{ShardInfo{21, {}}, ShardInfo{23, {}}}));
  EXPECT_FALSE(groups[1].Deleted());

  // Shard 10 is the only shard of group 1, so dropping it also marks the group deleted at the
  // given time.
  data.DropShard(10, at(20));
  EXPECT_TRUE(groups[0].Shards.empty());
  EXPECT_EQ(groups[0].DeletedAt, at(20));
}

TEST(ShardGroups, Truncate) {
  Data data = withPolicy(0, kHour);
  auto& groups = policyOf(data).ShardGroups;
  // Groups 2, 4, 5 and 6 share one window and differ only in their marks, so each shows one rule
  // for a cut at 10:30.
  groups = {group(1, at(9), at(10)), group(2, at(10), at(11)), group(3, at(11), at(12)),
            group(4, at(10), at(11)), group(5, at(10), at(11)), group(6, at(10), at(11))};
  groups[3].TruncatedAt = at(10, 15);  // earlier cut: kept
  groups[4].TruncatedAt = at(10, 45);  // later cut: moved to t
  groups[5].DeletedAt = at(13);

  data.TruncateShardGroups(at(10, 30));
  EXPECT_FALSE(groups[0].Truncated());  // ended before t
  EXPECT_EQ(groups[1].TruncatedAt, at(10, 30));
  EXPECT_EQ(groups[2].TruncatedAt, at(11));  // starts after t: cut at its start
  EXPECT_EQ(groups[3].TruncatedAt, at(10, 15));
  EXPECT_EQ(groups[4].TruncatedAt, at(10, 30));
  // A deleted group is not cut, although its window contains t.
  EXPECT_FALSE(groups[5].Truncated());
  EXPECT_EQ(groups[0].ID, 1u);  // order untouched
  EXPECT_EQ(groups[2].ID, 3u);

  data.TruncateShardGroups(at(10));  // exactly at the end of group 1: passed by
  EXPECT_FALSE(groups[0].Truncated());
  // A second, earlier cut moves the mark back from 10:30 to 10:00, which is also the group's
  // start.
  EXPECT_EQ(groups[1].TruncatedAt, at(10));
}

TEST(Databases, ShardInfosOncePerIdSkippingDeleted) {
  Data data = withPolicy(0, kHour);
  auto& groups = policyOf(data).ShardGroups;
  groups = {group(1, at(9), at(10)), group(2, at(10), at(11)), group(3, at(11), at(12))};
  // Group 1 already holds shard 10, so this entry must not produce a second one.
  groups[1].Shards.push_back(ShardInfo{10, {{7}}});  // a duplicate ID
  groups[2].DeletedAt = at(13);
  std::vector<ShardInfo> shards = data.Databases[0].ShardInfos();
  std::vector<uint64_t> ids;
  for (const auto& s : shards) ids.push_back(s.ID);
  // Sorted first so that the check does not depend on the order in which the shards come back.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{10, 20}));
}

}  // namespace
}  // namespace korvand::services::meta
