// The key/container array: key searches, sharing and copying of entries
// under copy-on-write, equality across kinds, and removals that drop their
// references.
#include "roaring/roaring_array.h"

#include "roaring/testing/containers.h"

namespace korvand::roaring::testing {
namespace {

roaringArray withKeys(std::vector<uint16_t> keys) {
  roaringArray ra;
  for (uint16_t k : keys) ra.appendContainer(k, makeArray({k}), false);
  return ra;
}

TEST(RoaringArray, KeySearch) {
  roaringArray empty;
  EXPECT_EQ(empty.getIndex(5), -1);
  roaringArray ra = withKeys({10, 20, 30});
  EXPECT_EQ(ra.getIndex(30), 2);  // the last key first
  EXPECT_EQ(ra.getIndex(20), 1);
  EXPECT_EQ(ra.getIndex(5), -1);
  EXPECT_EQ(ra.getIndex(40), -(3 + 1));
  EXPECT_EQ(ra.getIndex(25), -3);
  EXPECT_EQ(ra.getContainer(20)->minimum(), 20);
  EXPECT_EQ(ra.getContainer(21), nullptr);

  std::vector<uint16_t> many;
  for (int k = 0; k < 100; ++k) many.push_back(static_cast<uint16_t>(3 * k + 1));
  roaringArray big = withKeys(many);
  for (int key = 0; key < 310; ++key) {
    auto it = std::lower_bound(many.begin(), many.end(), key);
    int at = static_cast<int>(it - many.begin());
    int want = (it != many.end() && *it == key) ? at : -(at + 1);
    ASSERT_EQ(big.binarySearch(0, big.size(), static_cast<uint16_t>(key)), want) << key;
    for (int pos : {-1, 0, 17, 98, 99}) {
      int expected = pos + 1;
      while (expected < big.size() && many[expected] < key) ++expected;
      ASSERT_EQ(big.advanceUntil(static_cast<uint16_t>(key), pos), expected) << key << " " << pos;
    }
  }
}

// The lookup that first guesses the place of consecutive keys must answer
// as the search does wherever the guess misses: below the first key, past
// a gap, past the last key and at the ends of the key range.
TEST(RoaringArray, KeyLookupGuessesConsecutiveKeys) {
  for (const std::vector<uint16_t>& keys : std::vector<std::vector<uint16_t>>{
           {0, 1, 2, 3, 4, 5}, {7, 8, 9, 12, 13, 20}, {65530, 65531, 65533, 65535}, {3}, {0, 65535}}) {
    roaringArray ra = withKeys(keys);
    for (int key : {0, 1, 2, 3, 5, 6, 7, 9, 10, 12, 13, 19, 20, 21, 65529, 65530, 65532, 65533, 65534, 65535}) {
      ASSERT_EQ(ra.findKey(static_cast<uint16_t>(key)), ra.binarySearch(0, ra.size(), static_cast<uint16_t>(key)))
          << key;
    }
  }
  EXPECT_EQ(roaringArray().findKey(4), -1);
}

// appendCopy shares when both arrays copy on write or the source entry is
// marked; otherwise it copies. Changing one side never changes the other.
TEST(RoaringArray, AppendCopyWithEachCombinationOfSwitchesAndMarks) {
  for (int combo = 0; combo < 8; ++combo) {
    bool sourceSwitch = combo & 1, targetSwitch = combo & 2, marked = combo & 4;
    SCOPED_TRACE(fmt::format("source switch {}, target switch {}, marked {}", sourceSwitch, targetSwitch, marked));
    roaringArray source = withKeys({7});
    source.copyOnWrite = sourceSwitch;
    if (marked) source.setNeedsCopyOnWrite(0);
    roaringArray target;
    target.copyOnWrite = targetSwitch;
    target.appendCopy(source, 0);
    bool shared = (sourceSwitch && targetSwitch) || marked;
    EXPECT_EQ(target.getContainerAtIndex(0) == source.getContainerAtIndex(0), shared);
    EXPECT_EQ(target.needsCopyOnWrite(0), shared);
    EXPECT_EQ(source.needsCopyOnWrite(0), shared);

    // A change through the target leaves the source's values alone.
    target.getWritableContainerAtIndex(0)->iadd(100);
    EXPECT_FALSE(target.needsCopyOnWrite(0));
    expectHolds(*source.getContainerAtIndex(0), Model{7});
    expectHolds(*target.getContainerAtIndex(0), Model{7, 100});
    // And a change through the source leaves the target's.
    source.getWritableContainerAtIndex(0)->iadd(200);
    expectHolds(*target.getContainerAtIndex(0), Model{7, 100});
    expectHolds(*source.getContainerAtIndex(0), Model{7, 200});
  }
  roaringArray source = withKeys({1, 2, 3, 4});
  roaringArray target;
  target.appendCopyMany(source, 1, 3);
  EXPECT_EQ(target.keys, (std::vector<uint16_t>{2, 3}));
  target.appendCopyMany(source, 3, 3);
  EXPECT_EQ(target.size(), 2);
}

TEST(RoaringArray, CloneSharesUnderCopyOnWriteAndCopiesOtherwise) {
  for (bool switchOn : {false, true}) {
    SCOPED_TRACE(switchOn);
    roaringArray source = withKeys({1, 5});
    source.copyOnWrite = switchOn;
    roaringArray copy = source.clone();
    EXPECT_EQ(copy.copyOnWrite, switchOn);
    EXPECT_EQ(copy.keys, source.keys);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(copy.getContainerAtIndex(i) == source.getContainerAtIndex(i), switchOn);
      EXPECT_EQ(copy.needsCopyOnWrite(i), switchOn);
      EXPECT_EQ(source.needsCopyOnWrite(i), switchOn);
    }
    // Add on the copy to a chunk that exists: the source keeps its values,
    // and its container stays marked until it is changed itself.
    int i = copy.getIndex(5);
    ContainerPtr writable = copy.getWritableContainerAtIndex(i);
    copy.setContainerAtIndex(i, writable->iaddReturnMinimized(6));
    expectHolds(*source.getContainerAtIndex(1), Model{5});
    expectHolds(*copy.getContainerAtIndex(1), Model{5, 6});
    EXPECT_EQ(source.needsCopyOnWrite(1), switchOn);
    EXPECT_FALSE(copy.needsCopyOnWrite(1));
  }
}

TEST(RoaringArray, EqualsComparesValuesWhateverTheKinds) {
  Model m = rangeModel(100, 200);
  roaringArray asRuns, asArrays, other;
  asRuns.appendContainer(3, makeRun(m), false);
  asArrays.appendContainer(3, makeArray(m), false);
  other.appendContainer(4, makeArray(m), false);
  EXPECT_TRUE(asRuns.equals(asArrays));
  EXPECT_TRUE(asArrays.equals(asRuns));
  EXPECT_FALSE(asArrays.equals(other));  // same values, another key
  Model changed = m;
  changed.erase(150);
  roaringArray different;
  different.appendContainer(3, makeBitmap(changed), false);
  EXPECT_FALSE(asArrays.equals(different));
  EXPECT_FALSE(asArrays.equals(roaringArray{}));
}

TEST(RoaringArray, RemovalsAndResizeDropTheirReferences) {
  roaringArray ra = withKeys({1, 2, 3, 4, 5});
  ContainerPtr second = ra.getContainerAtIndex(1), fourth = ra.getContainerAtIndex(3);
  ra.setNeedsCopyOnWrite(4);
  EXPECT_EQ(second->use_count(), 2);
  ra.removeAtIndex(1);
  EXPECT_EQ(second->use_count(), 1);
  EXPECT_EQ(ra.keys, (std::vector<uint16_t>{1, 3, 4, 5}));
  EXPECT_TRUE(ra.needsCopyOnWrite(3));  // the marks move with their entries
  ra.removeIndexRange(2, 2);
  EXPECT_EQ(ra.size(), 4);
  ra.removeIndexRange(1, 3);
  EXPECT_EQ(ra.keys, (std::vector<uint16_t>{1, 5}));
  EXPECT_EQ(fourth->use_count(), 1);
  ContainerPtr last = ra.getContainerAtIndex(1);
  ra.resize(1);
  EXPECT_EQ(last->use_count(), 1);
  ra.copyOnWrite = true;
  ra.clear();
  EXPECT_EQ(ra.size(), 0);
  EXPECT_FALSE(ra.copyOnWrite);
}

TEST(RoaringArray, EntriesWrittenByTheirMakerAreUnmarked) {
  roaringArray ra = withKeys({2, 8});
  ra.markAllAsNeedingCopyOnWrite();
  ra.insertNewKeyValueAt(1, 5, makeArray({1}));
  EXPECT_EQ(ra.keys, (std::vector<uint16_t>{2, 5, 8}));
  EXPECT_FALSE(ra.needsCopyOnWrite(1));
  ra.replaceKeyAndContainerAtIndex(0, 2, makeArray({3}), false);
  EXPECT_FALSE(ra.needsCopyOnWrite(0));
  ra.setContainerAtIndex(2, makeArray({4}));
  EXPECT_TRUE(ra.needsCopyOnWrite(2));  // the mark is left as it was
}

TEST(RoaringArray, RunOptimizeChoosesByKind) {
  roaringArray ra;
  ra.appendContainer(0, makeArray(rangeModel(0, 4096)), true);
  Model spacedTwo;
  for (int i = 0; i < 4097; ++i) spacedTwo.insert(static_cast<uint16_t>(2 * i));
  ra.appendContainer(1, makeBitmap(spacedTwo), false);
  EXPECT_FALSE(ra.hasRunCompression());
  ra.runOptimize();
  EXPECT_EQ(ra.getContainerAtIndex(0)->containerType(), contype::run);
  EXPECT_EQ(ra.getContainerAtIndex(1)->containerType(), contype::bitmap);
  EXPECT_TRUE(ra.needsCopyOnWrite(0));  // marks unchanged
  EXPECT_TRUE(ra.hasRunCompression());
  expectHolds(*roaringArray::rangeOfOnes(3, 65535), rangeModel(3, 65536));
}

}  // namespace
}  // namespace korvand::roaring::testing
