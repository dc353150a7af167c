// The array container: its kind changes at the 4096 limit, negation, the
// union paths through a bitmap, the choice of kind, and the text form.
#include "roaring/testing/containers.h"

namespace korvand::roaring::testing {
namespace {

// Stepping by two means no two values are neighbours, so each is a run of its own. An odd start
// gives odd values, which builds sets that share nothing with one started at 0: evens(3, 1) is {1,
// 3, 5}. The values stay distinct only while from + 2 * i does not wrap round to one already used.
Model evens(int count, int from = 0) {
  Model m;
  for (int i = 0; i < count; ++i) m.insert(static_cast<uint16_t>(from + 2 * i));
  return m;
}

TEST(ArrayContainer, AddingTheValueAfterTheLimitMakesABitmap) {
  // Holds 0, 2, ..., 8190, so adding 2 is a duplicate while 1 and 3 are new.
  auto a = makeArray(evens(4096));
  EXPECT_EQ(a->iaddReturnMinimized(2), a);  // present: nothing changes
  EXPECT_EQ(a->getCardinality(), 4096);
  ContainerPtr grown = a->iaddReturnMinimized(1);
  EXPECT_EQ(grown->containerType(), contype::bitmap);
  EXPECT_EQ(grown->getCardinality(), 4097);
  EXPECT_EQ(a->getCardinality(), 4096);  // the receiver is left as it was
  // iadd never changes the kind.
  EXPECT_TRUE(a->iadd(3));
  EXPECT_EQ(a->getCardinality(), 4097);
  EXPECT_FALSE(a->iadd(3));
}

TEST(ArrayContainer, AddRangeKeepsAnArrayUpToExactly4096Values) {
  auto a = makeArray(rangeModel(0, 4000));
  ContainerPtr same = a->iaddRange(4000, 4096);
  EXPECT_EQ(same, a);
  expectHolds(*same, rangeModel(0, 4096));
  // The range overlaps the last ten values, 3990 to 3999. Adding up the sizes would give 4000 +
  // 107 = 4107, but the union has 4097, just one over the limit.
  ContainerPtr bigger = makeArray(rangeModel(0, 4000))->iaddRange(3990, 4097);
  EXPECT_EQ(bigger->containerType(), contype::bitmap);
  expectHolds(*bigger, rangeModel(0, 4097));
  // A range inside the values and one between them.
  auto b = makeArray({1, 5, 9, 200});
  expectHolds(*b->iaddRange(4, 7), Model{1, 4, 5, 6, 9, 200});
  // The 4 in the expected set came from the line before, so this also shows that iaddRange changed
  // b itself.
  expectHolds(*b->iremoveRange(5, 201), Model{1, 4});
  EXPECT_EQ(b->iaddRange(7, 7), b);
}

TEST(ArrayContainer, UnionOfArraysPassesThroughABitmapAboveTheLimit) {
  // The sizes add up to 5000, over the limit, but 1500 values are shared. The union has 1500 +
  // 1500 + 500 = 3500 values and must come back as an array.
  Model shared = evens(1500);
  Model a = shared, b = shared;
  for (int i = 0; i < 1500; ++i) a.insert(static_cast<uint16_t>(10001 + 2 * i));
  for (int i = 0; i < 500; ++i) b.insert(static_cast<uint16_t>(30001 + 2 * i));
  ASSERT_EQ(a.size(), 3000u);
  ASSERT_EQ(b.size(), 2000u);
  ContainerPtr u = makeArray(a)->or_(*makeArray(b));
  EXPECT_EQ(u->containerType(), contype::array);
  EXPECT_EQ(u->getCardinality(), 3500);

  // Even values up to 5998 meet odd ones from 20001, so nothing is shared and all 5000 values
  // remain.
  ContainerPtr disjoint = makeArray(evens(3000))->or_(*makeArray(evens(2000, 20001)));
  EXPECT_EQ(disjoint->containerType(), contype::bitmap);
  EXPECT_EQ(disjoint->getCardinality(), 5000);

  // ior above the limit returns a new container and leaves the receiver.
  auto receiver = makeArray(evens(3000));
  ContainerPtr in = receiver->ior(*makeArray(evens(2000, 20001)));
  EXPECT_NE(in, receiver);
  EXPECT_EQ(receiver->getCardinality(), 3000);
}

TEST(ArrayContainer, InPlaceUnionMergesInsideItsOwnStorage) {
  // With 2000 places reserved, the 700 values of the result fit and the storage must not move.
  // Without them it may be reallocated, which is why the address is compared in the roomy case
  // alone.
  for (bool roomy : {false, true}) {
    auto a = makeArray(evens(300, 1));
    if (roomy) a->content.reserve(2000);
    const uint16_t* before = a->content.data();
    ContainerPtr r = a->ior(*makeArray(evens(400)));
    EXPECT_EQ(r, a);
    expectHolds(*r, [] {
      Model m = evens(300, 1);
      Model e = evens(400);
      m.insert(e.begin(), e.end());
      return m;
    }());
    if (roomy) {
      EXPECT_EQ(a->content.data(), before);
    }
  }
  // Operand and receiver are one object here, so a merge that overwrote values before reading them
  // would show.
  auto self = makeArray(evens(10));
  EXPECT_EQ(self->ior(*self), self);
  expectHolds(*self, evens(10));
}

TEST(ArrayContainer, LazyUnionLeavesTheCountUnknownAbove1024CombinedValues) {
  // The second set lies wholly inside the first, yet 600 + 500 = 1100 passes the threshold: the
  // sizes decide, not the size of the union.
  ContainerPtr lazy = makeArray(evens(600))->lazyOR(*makeArray(evens(500)));
  ASSERT_EQ(lazy->containerType(), contype::bitmap);
  EXPECT_EQ(lazy->getCardinality(), -1);
  expectHolds(*repaired(lazy), evens(600));
  // 600 + 424 is exactly 1024, which still gives an array.
  ContainerPtr small = makeArray(evens(600))->lazyOR(*makeArray(evens(424)));
  EXPECT_EQ(small->containerType(), contype::array);
  // With an array receiver nothing is left uncounted.
  ContainerPtr counted = makeArray(evens(600))->lazyIOR(*makeArray(evens(500, 5001)));
  EXPECT_EQ(counted->getCardinality(), 1100);
}

TEST(ArrayContainer, NegationOfARange) {
  auto a = makeArray({1, 5, 9});
  expectHolds(*a->not_(5, 5), Model{1, 5, 9});
  EXPECT_EQ(a->inot(5, 5), a);
  expectHolds(*a->not_(2, 5), Model{1, 2, 3, 4, 5, 9});              // no members in the range
  expectHolds(*makeArray({3, 4, 5, 9})->not_(3, 6), Model{9});        // every value a member
  expectHolds(*makeArray({3, 4, 5, 9})->inot(3, 6), Model{9});        // shrinking in place
  // Of the ten values 2 to 11, 3 and 9 are members. Eight others take their place and 20 has to
  // move up, so three values grow to nine.
  expectHolds(*makeArray({3, 9, 20})->inot(2, 12), Model{2, 4, 5, 6, 7, 8, 10, 11, 20});  // growing in place
  // All hundred members lie inside the range, so 9900 values remain, too many for an array.
  ContainerPtr big = makeArray(evens(100))->inot(0, 10000);
  EXPECT_EQ(big->containerType(), contype::bitmap);
  EXPECT_EQ(big->getCardinality(), 10000 - 100 + 0);
}

TEST(ArrayContainer, RankAndChoiceOfKind) {
  auto a = makeArray({10, 20, 30});
  EXPECT_EQ(a->rank(5), 0);
  // Rank counts the values up to and including x, so a member counts itself.
  EXPECT_EQ(a->rank(20), 2);
  EXPECT_EQ(a->rank(30), 3);
  EXPECT_EQ(a->rank(65535), 3);

  struct Case {
    Model values;
    contype kind;
  };
  // A run container is weighed at 4 bytes a run plus 2, an array at 2 bytes a value. evens(2000)
  // has 2000 runs, and 8002 against 4000 keeps it an array.
  std::vector<Case> cases{
      {Model{7, 8, 9}, contype::run},                // 6 <= 6: a tie goes to the run
      {Model{7, 8}, contype::array},                 // 6 > 4
      {rangeModel(0, 4096), contype::run},           // 6 <= 8192
      {evens(2000), contype::array},
  };
  for (const Case& c : cases) {
    ContainerPtr efficient = makeArray(c.values)->toEfficientContainer();
    EXPECT_EQ(efficient->containerType(), c.kind) << c.values.size();
    expectHolds(*efficient, c.values);
  }
  // 2010 values in 1000 runs: 4002 <= 4020 makes a run container of them.
  Model runs;
  for (int i = 0; i < 1000; ++i) {
    runs.insert(static_cast<uint16_t>(10 * i));
    runs.insert(static_cast<uint16_t>(10 * i + 1));
  }
  // These lengthen ten of the runs and start no new one. Without them 2000 values would take 4000
  // bytes as an array, less than 4002, and the array would win.
  for (int i = 0; i < 10; ++i) runs.insert(static_cast<uint16_t>(10 * i + 2));
  ASSERT_EQ(runs.size(), 2010u);
  EXPECT_EQ(makeArray(runs)->toEfficientContainer()->containerType(), contype::run);
}

TEST(ArrayContainer, OffsetSplitsAtTheEndOfTheChunk) {
  auto [low, high] = makeArray({0, 1, 500})->addOffset(0);
  expectHolds(*low, Model{0, 1, 500});
  expectHolds(*high, Model{});
  // 65535 + 0 is the last place of the low chunk, and 65535 + 1 = 65536 becomes 0 in the high one.
  auto [low2, high2] = makeArray({0, 1})->addOffset(65535);
  expectHolds(*low2, Model{65535});
  expectHolds(*high2, Model{0});
}

TEST(ArrayContainer, TextForm) {
  EXPECT_EQ(makeArray({})->String(), "{}");
  EXPECT_EQ(makeArray({1, 2, 3})->String(), "{1, 2, 3, }");
}

TEST(ArrayContainer, EmptyExtremesAndSelectPastTheEndAnswerZero) {
  // Zero is also a legal value, so a caller must look at the count to tell it from a real answer.
  auto a = makeArray({});
  EXPECT_EQ(a->minimum(), 0);
  EXPECT_EQ(a->maximum(), 0);
  EXPECT_EQ(makeArray({4, 5})->selectInt(2), 0);
}

TEST(ArrayContainerDeathTest, BrokenOrderAndDuplicatesAreFatal) {
  auto unsorted = makeArray({});
  // Assigning content directly goes past the methods that keep it in order.
  unsorted->content = {5, 3};
  EXPECT_DEATH(unsorted->numberOfRuns(), "assumption of sorted ac.content was broken");
  auto repeated = makeArray({});
  repeated->content = {3, 3};
  EXPECT_DEATH(repeated->numberOfRuns(), "assumption of deduplicated content was broken");
  // The same faults deep inside a longer array, where the count steps over
  // many values at once.
  std::vector<uint16_t> longer;
  // Neighbours differ by 2, 3 or 4, so the list is strictly increasing and each fault planted
  // below is the only one in it.
  for (uint16_t v = 0; v < 80; ++v) longer.push_back(static_cast<uint16_t>(3 * v + (v % 5 == 0)));
  unsorted->content = longer;
  unsorted->content[37] = 2;
  EXPECT_DEATH(unsorted->numberOfRuns(), "assumption of sorted ac.content was broken");
  repeated->content = longer;
  repeated->content[52] = repeated->content[51];
  EXPECT_DEATH(repeated->numberOfRuns(), "assumption of deduplicated content was broken");
  std::vector<uint16_t> values{1, 2, 3}, buffer(5);
  // The range [1, 4) consists of members alone and leaves nothing to write, while the buffer has
  // five places.
  EXPECT_DEATH(negateRange(values, buffer, 0, 2, 1, 4), "negateRange: internal bug");
}

}  // namespace
}  // namespace korvand::roaring::testing
