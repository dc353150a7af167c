/*
 * Checks the set on its own, in pairs, through the portable format and under threads, and the
 * slice iterator beside it. Many cases build small literal sets and compare Slice, which gives the
 * members in ascending order, so one comparison covers both content and order. The concurrency
 * cases assert only what holds for every interleaving, since the schedule differs from run to run.
 */
#include "tsdb/series_id_set.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "roaring/byte_streams.h"

namespace korvand::tsdb {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<uint64_t>;

// ---- members and their 32-bit width ----

TEST(SeriesIDSetTest, NewSetIsEmptyAndCountsItsRecord) {
  SeriesIDSet set;
  EXPECT_EQ(set.Cardinality(), 0u);
  EXPECT_TRUE(set.Slice().empty());
  EXPECT_EQ(set.Bytes(), 40);  // 32 for the record, 8 for the empty bitmap
}

TEST(SeriesIDSetTest, IdsAreCutToTheirLow32Bits) {
  SeriesIDSet set;
  set.Add((uint64_t{1} << 32) + 7);
  EXPECT_TRUE(set.Contains(7));
  // The high half is cut on lookup as well, so 5 * 2^32 + 7 and 2^32 + 7 both mean member 7.
  EXPECT_TRUE(set.Contains((uint64_t{5} << 32) + 7));
  EXPECT_EQ(set.Slice(), Ids{7});
  set.Remove((uint64_t{1} << 32) + 7);
  EXPECT_EQ(set.Cardinality(), 0u);

  SeriesIDSet made{(uint64_t{1} << 32) + 3, 9};
  EXPECT_EQ(made.Slice(), (Ids{3, 9}));
}

TEST(SeriesIDSetTest, AddManyWithNothingChangesNothing) {
  SeriesIDSet set{4};
  set.AddMany(std::span<const uint64_t>());
  EXPECT_EQ(set.Slice(), Ids{4});
  set.AddMany({12, 4, 2});
  EXPECT_EQ(set.Slice(), (Ids{2, 4, 12}));
}

TEST(SeriesIDSetTest, ForEachWalksInAscendingOrderWidened) {
  // 70000 lies past 65535, so it falls into another bitmap container than 3, and 2^31 would turn
  // negative if it were widened through a signed type.
  SeriesIDSet set{70000, 3, 1u << 31};
  Ids seen;
  set.ForEach([&](uint64_t id) { seen.push_back(id); });
  EXPECT_EQ(seen, (Ids{3, 70000, uint64_t{1} << 31}));
  set.RLock();
  auto it = set.Iterator();
  ASSERT_TRUE(it->HasNext());
  EXPECT_EQ(it->Next(), 3u);
  set.RUnlock();
}

// ---- set algebra, including a set met twice ----

TEST(SeriesIDSetTest, AndAndNotLeaveTheirInputsUnchanged) {
  SeriesIDSet a{1, 2, 3}, b{2, 3, 4}, disjoint{10};
  EXPECT_EQ(a.And(b)->Slice(), (Ids{2, 3}));
  EXPECT_EQ(a.AndNot(b)->Slice(), Ids{1});
  EXPECT_EQ(a.AndNot(disjoint)->Slice(), (Ids{1, 2, 3}));
  EXPECT_EQ(a.Slice(), (Ids{1, 2, 3}));
  EXPECT_EQ(b.Slice(), (Ids{2, 3, 4}));
}

TEST(SeriesIDSetTest, TheSameSetOnBothSidesIsLockedOnce) {
  SeriesIDSet a{1, 2, 3};
  EXPECT_TRUE(a.Equals(a));
  EXPECT_EQ(a.And(a)->Slice(), (Ids{1, 2, 3}));
  EXPECT_TRUE(a.AndNot(a)->Slice().empty());
  a.MergeInPlace(a);
  // The two mentions of a and the target itself shrink to one entry, locked once for writing; a
  // lock per mention would block this thread on itself.
  a.Merge({&a, &a});
  EXPECT_EQ(a.Slice(), (Ids{1, 2, 3}));
  a.Diff(a);
  EXPECT_EQ(a.Cardinality(), 0u);
}

TEST(SeriesIDSetTest, MergeUnitesAndLeavesTheOthersUnchanged) {
  SeriesIDSet a{1, 2}, b{2, 70000}, target{5};
  target.Merge({&a, &b});
  EXPECT_EQ(target.Slice(), (Ids{1, 2, 5, 70000}));
  EXPECT_EQ(a.Slice(), (Ids{1, 2}));
  EXPECT_EQ(b.Slice(), (Ids{2, 70000}));
  target.Merge({});
  EXPECT_EQ(target.Slice(), (Ids{1, 2, 5, 70000}));
}

TEST(SeriesIDSetTest, MergeInPlaceDiffAndEquals) {
  SeriesIDSet a{1, 2}, b{2, 3};
  a.MergeInPlace(b);
  EXPECT_EQ(a.Slice(), (Ids{1, 2, 3}));
  a.Diff(b);
  EXPECT_EQ(a.Slice(), Ids{1});
  SeriesIDSet c{1};
  EXPECT_TRUE(a.Equals(c));
  EXPECT_FALSE(a.Equals(b));
  auto clone = a.Clone();
  clone->Add(9);
  EXPECT_EQ(a.Slice(), Ids{1});
  a.Clear();
  EXPECT_EQ(a.Cardinality(), 0u);
}

// ---- the portable format ----

TEST(SeriesIDSetTest, WriteToThenUnmarshalGivesTheSameMembers) {
  SeriesIDSet set{1, 5, 70000, 4000000000u};
  // Adds 5900 consecutive IDs to the block below 65536, more than the 4096 a roaring array
  // container holds, while 70000 and 4000000000 sit alone in theirs. The round trip thus meets
  // dense and sparse containers.
  for (uint64_t id = 100; id < 6000; ++id) set.Add(id);
  roaring::stringSink sink;
  auto written = set.WriteTo(sink);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, static_cast<int64_t>(sink.out.size()));

  SeriesIDSet copy;
  ASSERT_TRUE(copy.UnmarshalBinary(roaring::bytesOf(sink.out)).ok());
  EXPECT_EQ(copy.Slice(), set.Slice());

  SeriesIDSet viewing;
  auto bytes = std::make_shared<const std::string>(sink.out);
  ASSERT_TRUE(viewing.UnmarshalBinaryUnsafe(bytes).ok());
  EXPECT_EQ(viewing.Slice(), set.Slice());

  // The viewing set keeps the bytes alive on its own, and changing it never
  // writes into them.
  std::weak_ptr<const std::string> watched = bytes;
  bytes.reset();
  ASSERT_FALSE(watched.expired());
  viewing.Add(6000);
  viewing.Remove(100);
  viewing.Add(9000);
  EXPECT_EQ(*watched.lock(), sink.out);
  // 6000 and 9000 are new and 100 is gone: two more, one less.
  EXPECT_EQ(viewing.Cardinality(), set.Cardinality() + 1);
}

TEST(SeriesIDSetTest, UnmarshalReplacesTheMembersAndKeepsThemOnFailure) {
  SeriesIDSet source{7, 8};
  roaring::stringSink sink;
  ASSERT_TRUE(source.WriteTo(sink).has_value());

  SeriesIDSet set{1, 2, 3};
  ASSERT_TRUE(set.UnmarshalBinary(roaring::bytesOf(sink.out)).ok());
  EXPECT_EQ(set.Slice(), (Ids{7, 8}));

  const std::string garbage = "not a bitmap at all";
  EXPECT_FALSE(set.UnmarshalBinary(roaring::bytesOf(garbage)).ok());
  // Both ways of reading must fail and leave 7 and 8, the members of the last good read.
  EXPECT_FALSE(set.UnmarshalBinaryUnsafe(std::make_shared<const std::string>(garbage)).ok());
  EXPECT_EQ(set.Slice(), (Ids{7, 8}));
}

// ---- the slice iterator ----

TEST(SeriesIDSliceIteratorTest, HandsOutTheIdsThenZeroForever) {
  SeriesIDSliceIterator it({3, 9});
  auto first = it.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->SeriesID, 3u);
  EXPECT_EQ(first->Expr, nullptr);
  // Building the set does not move the iterator, so 9 is in the set and still comes from the next
  // call.
  EXPECT_EQ(it.SeriesIDSet()->Slice(), Ids{9});
  EXPECT_EQ(it.Next()->SeriesID, 9u);
  EXPECT_EQ(it.Next()->SeriesID, 0u);
  EXPECT_EQ(it.Next()->SeriesID, 0u);
  EXPECT_TRUE(it.Close().ok());
}

// ---- concurrency (meant for the thread sanitizer as much as for the checks) ----

// Fails the test, rather than hanging it, when `fn` does not end.
template <typename Fn>
void withinWatchdog(Fn&& fn) {
  auto done = std::async(std::launch::async, std::forward<Fn>(fn));
  ASSERT_EQ(done.wait_for(120s), std::future_status::ready) << "deadlock";
  done.get();
}

TEST(SeriesIDSetConcurrencyTest, ReadersShareTheSetWhileAWriterChangesIt) {
  SeriesIDSet set, other{1, 3, 5};
  for (uint64_t id = 0; id < 5000; id += 2) set.Add(id);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Bounded too: the lock favours readers, and must not starve the writer.
      for (int i = 0; i < 300 && !stop.load(); ++i) {
        (void)set.Contains(4);
        (void)set.Cardinality();
        (void)set.And(other);
        (void)set.AndNot(other);
        (void)set.Equals(other);
        (void)set.Clone();
        (void)set.Slice();
        // Each round has its own sink, because the read lock guards the set and not the sink.
        roaring::stringSink sink;
        (void)set.WriteTo(sink);
      }
    });
  }
  for (uint64_t id = 1; id < 3000; id += 2) {
    set.Add(id);
    // Runs at 1, 101, 201 and so on, removing 0, 100, 200; that is why 100 is gone in the last
    // check.
    if (id % 100 == 1) set.Remove(id - 1);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(set.Contains(2999));
  EXPECT_FALSE(set.Contains(100));
}

TEST(SeriesIDSetConcurrencyTest, OppositeDirectionsBetweenTwoSetsDoNotDeadlock) {
  SeriesIDSet a{1, 2, 3}, b{3, 4, 5};
  withinWatchdog([&] {
    std::thread forward([&] {
      for (int i = 0; i < 2000; ++i) {
        // Each call locks its own set for writing and the other for reading, through PairLock in
        // the first two and the ordered list in Merge.
        a.MergeInPlace(b);
        a.Diff(b);
        a.Merge({&b});
      }
    });
    std::thread backward([&] {
      for (int i = 0; i < 2000; ++i) {
        b.MergeInPlace(a);
        b.Diff(a);
        b.Merge({&a});
      }
    });
    forward.join();
    backward.join();
  });
  // Whatever the interleaving, 1 and 2 only ever lived in a, 4 and 5 in b.
  EXPECT_TRUE(a.Contains(1));
  // Diff takes a member from one set only while the other holds it, so no number is lost from
  // both. Each thread ends with a Merge, after which its set holds 1 to 5, and the other thread
  // only reads that set.
  EXPECT_TRUE(b.Contains(4));
}

TEST(SeriesIDSetConcurrencyTest, MergeLosesNoConcurrentAdd) {
  SeriesIDSet target, source;
  for (uint64_t id = 0; id < 20000; ++id) source.Add(id * 3);
  // These IDs are 1, 4, 7 and so on, while source holds only multiples of 3, so a later merge
  // cannot bring a lost one back.
  std::thread adder([&] {
    for (uint64_t id = 1; id < 4000; id += 3) target.Add(id);
  });
  // Each round installs a new bitmap in target; an Add that fell between reading the old one and
  // installing the new one would vanish.
  for (int i = 0; i < 50; ++i) target.Merge({&source});
  adder.join();
  for (uint64_t id = 1; id < 4000; id += 3) ASSERT_TRUE(target.Contains(id)) << id;
  EXPECT_TRUE(target.Contains(3 * 19999));
}

}  // namespace
}  // namespace korvand::tsdb
