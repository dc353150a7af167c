// The run container: searches, single-value changes, the runs algebra,
// selection, iterators, conversions, its pairings with the other kinds, and
// runs that touch as stored files may deliver them.
#include <thread>

#include "roaring/testing/containers.h"

namespace korvand::roaring::testing {
namespace {

using runPtr = boost::intrusive_ptr<runContainer16>;

runPtr runs(std::vector<std::pair<int, int>> bounds) {
  std::vector<interval16> iv;
  for (auto [start, last] : bounds) iv.push_back(newInterval16Range(start, last));
  return newRunContainer16TakeOwnership(std::move(iv));
}

// Reads iv directly, so a test sees how the values are split into runs, which equals() overlooks:
// {0, 4} and {0, 2}, {3, 4} are equal containers with different bounds. last() is an int, so a run
// up to 65535 comes out unwrapped.
std::vector<std::pair<int, int>> boundsOf(const runContainer16& rc) {
  std::vector<std::pair<int, int>> out;
  for (const auto& r : rc.iv) out.emplace_back(r.start, r.last());
  return out;
}

using Bounds = std::vector<std::pair<int, int>>;

TEST(RunContainer, Search) {
  auto rc = runs({{5, 9}, {20, 20}});
  struct Case {
    int key;
    int64_t index;
    bool present;
  };
  // A missing key gets the last run that starts below it: 12 lies in the gap after 5..9 and gives
  // index 0, 30 lies past the end and gives 1, and 4 has no run below it and gives -1.
  for (Case c : {Case{4, -1, false}, Case{5, 0, true}, Case{12, 0, false}, Case{20, 1, true}, Case{30, 1, false}}) {
    EXPECT_EQ(rc->search(c.key), std::make_pair(c.index, c.present)) << c.key;
  }
  EXPECT_EQ(newRunContainer16()->search(3), std::make_pair(int64_t{-1}, false));
  // Here a key in a gap moves forward instead: from 12 the next run is 20..20, index 1. A key
  // above the last run gives the number of runs, 2, as the index for none.
  EXPECT_EQ(rc->indexOfIntervalAtOrAfter(12, 0), 1);
  EXPECT_EQ(rc->indexOfIntervalAtOrAfter(21, 1), 2);
  // The start index 2 already equals the number of runs, and the answer is that same index with
  // true. A caller must look at the flag before it uses the index to read a run.
  EXPECT_EQ(rc->findNextIntervalThatIntersectsStartingFrom(2, 30), std::make_pair(int64_t{2}, true));
}

TEST(RunContainer, AddAndRemoveKeepRunsMaximal) {
  struct Case {
    Bounds before;
    int value;
    Bounds after;
  };
  // The value 10 fills a one-value gap, so two runs become one and the list shrinks. The value 3
  // leaves 4 missing before 5..9 and becomes a run of its own, while 11 joins just the run above
  // it because 10 is still missing. 65535 is the value whose successor does not fit in 16 bits.
  std::vector<Case> adds{
      {{{5, 9}, {11, 15}}, 10, {{5, 15}}},
      {{{5, 9}}, 4, {{4, 9}}},
      {{{5, 9}}, 3, {{3, 3}, {5, 9}}},
      {{{5, 9}}, 10, {{5, 10}}},
      {{{5, 9}}, 65535, {{5, 9}, {65535, 65535}}},
      {{{5, 9}, {12, 15}}, 11, {{5, 9}, {11, 15}}},
      {{{5, 9}, {12, 15}}, 10, {{5, 10}, {12, 15}}},
      {{{5, 9}, {20, 25}}, 15, {{5, 9}, {15, 15}, {20, 25}}},
      {{}, 0, {{0, 0}}},
  };
  for (const Case& c : adds) {
    auto rc = runs(c.before);
    EXPECT_TRUE(rc->Add(static_cast<uint16_t>(c.value)));
    EXPECT_EQ(boundsOf(*rc), c.after) << c.value;
  }
  auto present = runs({{5, 9}});
  // This first request leaves the count cached, so the requests after each Add read a count that
  // Add had to maintain. Without it the last check could pass on a fresh recount.
  EXPECT_EQ(present->cardinality(), 5);
  // The return value tells whether the container changed: 7 is already in 5..9, so Add answers
  // false and the count must stay 5.
  EXPECT_FALSE(present->Add(7));
  EXPECT_EQ(present->cardinality(), 5);
  EXPECT_TRUE(present->Add(11));
  EXPECT_EQ(present->cardinality(), 6);  // a known count stays exact

  // Removing an inner value splits its run, so the list can grow: 5..9 without 7 is 5..6 and 8..9.
  // Removing the sole value of a run must drop the run itself, since a run of length 0 still holds
  // one value.
  std::vector<Case> removals{
      {{{5, 9}}, 7, {{5, 6}, {8, 9}}},
      {{{5, 9}}, 5, {{6, 9}}},
      {{{5, 9}}, 9, {{5, 8}}},
      {{{7, 7}}, 7, {}},
  };
  for (const Case& c : removals) {
    auto rc = runs(c.before);
    EXPECT_TRUE(rc->removeKey(static_cast<uint16_t>(c.value)));
    EXPECT_EQ(boundsOf(*rc), c.after) << c.value;
    // The value has just been removed, so a second removal finds nothing and must report no
    // change.
    EXPECT_FALSE(rc->removeKey(static_cast<uint16_t>(c.value)));
  }
}

TEST(RunContainer, RunsAlgebra) {
  // The two runs share no value, yet 5 follows 4 directly, so the union has to fuse them into one
  // maximal run.
  EXPECT_EQ(boundsOf(*runs({{0, 4}})->union_(*runs({{5, 9}}))), (Bounds{{0, 9}}));
  EXPECT_EQ(boundsOf(*runs({{0, 100}})->union_(*runs({{2, 3}, {5, 6}, {200, 210}}))), (Bounds{{0, 100}, {200, 210}}));
  // The runs 2..3 and 5..6 lie inside 0..100 and must not be counted twice: 101 values plus the 11
  // of 200..210 make 112.
  EXPECT_EQ(runs({{0, 100}})->unionCardinality(*runs({{2, 3}, {5, 6}, {200, 210}})), 112u);
  EXPECT_EQ(boundsOf(*runs({{0, 10}})->intersect(*runs({{2, 3}, {5, 6}, {8, 20}}))),
            (Bounds{{2, 3}, {5, 6}, {8, 10}}));
  // The overlaps are 2..3, 5..6 and 8..10, which hold 2 + 2 + 3 = 7 values.
  EXPECT_EQ(runs({{0, 10}})->intersectCardinality(*runs({{2, 3}, {5, 6}, {8, 20}})), 7);
  EXPECT_TRUE(runs({{0, 10}})->intersect(*runs({{20, 30}}))->iv.empty());
  auto receiver = runs({{0, 10}});
  // The comparison is between pointers: with an empty operand the result is the receiver itself
  // and not a copy. A caller that goes on to change the result in place changes the receiver too.
  EXPECT_EQ(receiver->AndNotRunContainer16(*newRunContainer16()), receiver);
  EXPECT_EQ(boundsOf(*runs({{0, 10}})->AndNotRunContainer16(*runs({{3, 4}, {9, 20}}))), (Bounds{{0, 2}, {5, 8}}));
  // One operand run cuts the tail of the first receiver run and the head of the second: without
  // 5..20, the run 0..10 keeps 0..4 and 15..30 keeps 21..30.
  EXPECT_EQ(boundsOf(*runs({{0, 10}, {15, 30}})->AndNotRunContainer16(*runs({{5, 20}}))),
            (Bounds{{0, 4}, {21, 30}}));

  struct Case {
    Bounds before;
    // Both bounds are inclusive here, unlike the half-open ranges that iaddRange, iremoveRange and
    // Not take.
    int start, last;
    Bounds after;
  };
  // The rows place each end of the removed range inside a run, in a gap or on a run's edge. For
  // 5..45 the first run keeps 0..4, the middle run 20..30 disappears and the third keeps 46..50.
  // For 12..18, which lies wholly in a gap, the list must stay as it was.
  std::vector<Case> subtractions{
      {{{0, 10}}, 3, 4, {{0, 2}, {5, 10}}},
      {{{0, 10}, {20, 30}}, 0, 65535, {}},
      {{{0, 10}, {20, 30}}, 12, 18, {{0, 10}, {20, 30}}},
      {{{0, 10}, {20, 30}, {40, 50}}, 5, 45, {{0, 4}, {46, 50}}},
      {{{0, 10}, {20, 30}, {40, 50}}, 5, 35, {{0, 4}, {40, 50}}},
      {{{0, 10}, {20, 30}, {40, 50}}, 15, 45, {{0, 10}, {46, 50}}},
      {{{0, 10}, {20, 30}, {40, 50}}, 12, 35, {{0, 10}, {40, 50}}},
      {{{0, 10}, {20, 30}}, 0, 10, {{20, 30}}},
  };
  for (const Case& c : subtractions) {
    auto rc = runs(c.before);
    rc->isubtract(newInterval16Range(c.start, c.last));
    EXPECT_EQ(boundsOf(*rc), c.after) << c.start << " " << c.last;
    // The count is compared with the number of values listed from the runs, so a cached count that
    // isubtract left out of step with them would show up here.
    EXPECT_EQ(rc->getCardinality(), static_cast<int>(rc->AsSlice().size()));
  }

  // The complement of no runs is the single run 0..65535, whose stored length 65535 is the largest
  // a run can have.
  EXPECT_TRUE(newRunContainer16()->invert()->isFull());
  EXPECT_TRUE(runs({{0, 65535}})->invert()->iv.empty());
  // The complement is the gaps: 0..2 before the first run and 6..9 between the two. No run may
  // follow the last one, because it already reaches 65535.
  EXPECT_EQ(boundsOf(*runs({{3, 5}, {10, 65535}})->invert()), (Bounds{{0, 2}, {6, 9}}));
}

// Intersections and differences of run lists long enough that each side is
// taken many runs at a time: runs that reach across several of the other's,
// lists whose lengths fall on either side of a multiple of sixteen, runs
// that touch (as stored files may deliver them) and random lists. The
// expected intersection is every non-empty overlap of a run of one side
// with a run of the other, in order, found by trying every pair; the
// expected difference is, run by run of the receiver, the longest runs of
// its values that the operand lacks.
TEST(RunContainer, IntersectionsAndDifferencesOfManyRuns) {
  // Run k starts at first + k * step and covers width values. A width equal to the step makes
  // neighbours touch: step 10 with width 10 gives 0..9, 10..19 and so on. Callers must pick
  // numbers that keep the last run within 65535.
  auto spaced = [](int count, int first, int step, int width) {
    Bounds out;
    for (int k = 0; k < count; ++k) out.emplace_back(first + k * step, first + k * step + width - 1);
    return out;
  };
  // In the first pair one run, 550..3320, meets 28 of the 40 runs opposite: 500..540 ends before
  // it, 600..640 is the first inside and 3300..3340 is cut to 3300..3320. The second pair has 17
  // runs against 16, and the last pair has no value in common.
  std::vector<std::pair<Bounds, Bounds>> pairs{
      {spaced(40, 0, 100, 41), {{550, 3320}}},
      {spaced(17, 0, 10, 5), spaced(16, 2, 10, 5)},
      {spaced(33, 0, 30, 20), spaced(31, 10, 30, 20)},
      {spaced(16, 0, 4000, 10), spaced(48, 5, 1000, 600)},
      {spaced(100, 0, 10, 10), spaced(70, 5, 13, 13)},  // both sides touch
      {{{0, 65535}}, spaced(35, 1, 1800, 900)},
      {spaced(20, 60000, 20, 10), {{65530, 65535}}},
  };
  // The seed is fixed and the numbers are reduced with %, not with a library distribution whose
  // results may differ between implementations, so the same lists come up in each test run.
  std::mt19937 rng(17);
  for (int k = 0; k < 60; ++k) {
    auto randomRuns = [&] {
      Bounds out;
      int count = static_cast<int>(rng() % 90);
      // The loop stops at the drawn number of runs or when the next start would pass 65535,
      // whichever comes first. The drawn number can be 0, so empty lists are tried as well.
      for (int at = static_cast<int>(rng() % 50); static_cast<int>(out.size()) < count && at < 65536;) {
        // Even rounds make runs of 1 to 40 values and odd rounds runs of up to 3000, so short runs
        // meet long lists and long runs reach across several others. The minimum keeps the last
        // run within 16 bits.
        int last = std::min(65535, at + static_cast<int>(rng() % (k % 2 == 0 ? 40 : 3000)));
        out.emplace_back(at, last);
        at = last + 1 + static_cast<int>(rng() % 200);  // may touch the run before
      }
      return out;
    };
    // The language leaves open which of the two calls runs first, so the lists may land on either
    // side. The checks below do not depend on that.
    pairs.emplace_back(randomRuns(), randomRuns());
  }
  for (const auto& [left, right] : pairs) {
    SCOPED_TRACE(fmt::format("{} runs and {} runs", left.size(), right.size()));
    Bounds expected;
    int64_t count = 0;
    for (auto [as, al] : left) {
      for (auto [bs, bl] : right) {
        // Two inclusive runs overlap from the larger start to the smaller last, and not at all
        // when that start is greater. Neighbouring overlaps stay apart: 0..9 and 10..19 against
        // 5..17 give 5..9 and 10..17, although 10 follows 9.
        int lo = std::max(as, bs), hi = std::min(al, bl);
        if (lo > hi) continue;
        expected.emplace_back(lo, hi);
        count += hi - lo + 1;
      }
    }
    std::vector<bool> inRight(maxCapacity, false);
    // The end of std::fill is exclusive, hence the + 1. For a run that ends at 65535 it becomes
    // 65536, the end of the vector.
    for (auto [bs, bl] : right) std::fill(inRight.begin() + bs, inRight.begin() + bl + 1, true);
    Bounds rest;
    int64_t restCount = 0;
    for (auto [as, al] : left) {
      for (int v = as; v <= al; ++v) {
        if (inRight[v]) continue;
        // A new run opens at the first value of a receiver run, so touching receiver runs are not
        // fused, or right after a value the operand holds. Testing v == as first also keeps v - 1
        // from reaching -1, since v is 0 only when as is 0.
        if (v == as || inRight[v - 1]) {
          rest.emplace_back(v, v);
        } else {
          // There is a last entry to extend here, because the value before v belongs to the same
          // receiver run and was kept.
          rest.back().second = v;
        }
        ++restCount;
      }
    }
    auto a = runs(left), b = runs(right);
    runPtr difference = a->AndNotRunContainer16(*b);
    EXPECT_EQ(boundsOf(*difference), rest);
    EXPECT_EQ(difference->getCardinality(), restCount);
    runPtr made = a->intersect(*b);
    EXPECT_EQ(boundsOf(*made), expected);
    EXPECT_EQ(made->getCardinality(), count);
    EXPECT_EQ(a->intersectCardinality(*b), count);
    // The count is taken with the sides swapped as well, so the longer list is tried both as
    // receiver and as operand.
    EXPECT_EQ(b->intersectCardinality(*a), count);
    EXPECT_EQ(a->andCardinality(*b), count);
    // This comes last because it overwrites a, which the checks above still need unchanged.
    a->inplaceIntersect(*b);
    EXPECT_EQ(boundsOf(*a), expected);
    EXPECT_EQ(a->getCardinality(), count);
  }
}

// Runs out of order, as an unchecked stream form can deliver them, give a
// wrong intersection but never write past the runs the result has room for.
TEST(RunContainer, IntersectionOfUnorderedRunsStaysInItsRoom) {
  // Each of the 200 runs covers the whole range, so every pair overlaps and a naive listing would
  // give 40,000 results. Ordered lists of n and m runs overlap at most n + m - 1 times, so the
  // limit tested below is the sum of both lengths, 400.
  Bounds same(200, {0, 65535});
  auto a = runs(same), b = runs(same);
  runPtr made = a->intersect(*b);
  EXPECT_LE(made->iv.size(), same.size() * 2);
  EXPECT_GT(a->intersectCardinality(*b), 0);

}

// The results of the runs algebra are written first into scratch and then
// into their container: a receiver's own storage, whether owned, held
// beside the container (as copies are) or viewed in a caller's buffer,
// must end holding exactly the result, also when the result has more runs
// than the receiver or more than the scratch on the stack holds.
TEST(RunContainer, InPlaceResultsInEveryKindOfStorage) {
  // Run k of the first list is 4k..4k+1 and of the second 4k+1..4k+2, so they share just the value
  // 4k+1. The intersection therefore has 400 runs of one value, as many as the receiver had.
  Bounds many, shifted, common;
  for (int k = 0; k < 400; ++k) {
    many.emplace_back(4 * k, 4 * k + 1);
    shifted.emplace_back(4 * k + 1, 4 * k + 2);
    common.emplace_back(4 * k + 1, 4 * k + 1);
  }
  struct Case {
    Bounds receiver, operand, intersection;
  };
  // In the first row a receiver of one run ends with three, so its storage has to grow. In the
  // fourth, 11..19 touches both receiver runs but shares no value with them, so the result is
  // empty.
  std::vector<Case> cases{
      {{{0, 100}}, {{1, 1}, {3, 3}, {5, 5}}, {{1, 1}, {3, 3}, {5, 5}}},
      {{{0, 10}, {20, 30}, {40, 50}}, {{5, 45}}, {{5, 10}, {20, 30}, {40, 45}}},
      {{{0, 10}, {20, 30}, {40, 50}}, {{25, 26}}, {{25, 26}}},
      {{{0, 10}, {20, 30}}, {{11, 19}}, {}},
      {many, shifted, common},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} runs and {} runs", c.receiver.size(), c.operand.size()));
    auto operand = runs(c.operand);
    EXPECT_EQ(boundsOf(*runs(c.receiver)->intersect(*operand)), c.intersection);
    std::vector<interval16> stored;
    for (auto [start, last] : c.receiver) stored.push_back(newInterval16Range(start, last));
    // The viewed buffer is copied so that it can be compared after the changes. A container that
    // views a buffer has to move to storage of its own before it changes a run, or the caller's
    // data would change with it.
    const std::vector<interval16> before = stored;
    auto viewed = runs({});
    viewed->iv = valueStore<interval16>::viewOf(stored, std::make_shared<int>(0));
    // The same steps run on a receiver that owns its runs, on a clone and on a view of `stored`.
    // The container cloned from is a temporary, so the clone must not depend on its runs.
    for (runPtr receiver : {runs(c.receiver), boost::static_pointer_cast<runContainer16>(runs(c.receiver)->clone()), viewed}) {
      receiver->inplaceIntersect(*operand);
      EXPECT_EQ(boundsOf(*receiver), c.intersection);
      EXPECT_EQ(receiver->getCardinality(), static_cast<int>(receiver->AsSlice().size()));
      // The storage left behind takes further changes.
      Bounds grown = c.intersection;
      // 65000 lies far above the results in the table, so Add has to append a new run. After an
      // empty intersection this makes it the first run of an emptied list.
      grown.emplace_back(65000, 65000);
      receiver->Add(65000);
      EXPECT_EQ(boundsOf(*receiver), grown);
    }
    EXPECT_EQ(stored, before);
  }
}

TEST(RunContainer, SelectionIteratorsAndText) {
  // The six values have ordinals 0 to 5. Selection counts from 0, so ordinal 2 is the last value
  // of the first run and ordinal 3 jumps to 10.
  auto rc = runs({{0, 2}, {10, 12}});
  EXPECT_EQ(rc->selectInt16(2), 2);
  EXPECT_EQ(rc->selectInt16(3), 10);
  EXPECT_EQ(rc->selectInt16(5), 12);
  // Rank counts the values up to and including its argument: 0 gives 1, 5 lies in the gap and
  // gives the 3 values of the first run, and 11 gives 3 + 2 = 5.
  EXPECT_EQ(rc->rank(0), 1);
  EXPECT_EQ(rc->rank(5), 3);
  EXPECT_EQ(rc->rank(11), 5);
  EXPECT_EQ(rc->rank(100), 6);
  EXPECT_EQ(runs({{5, 9}})->rank(4), 0);
  EXPECT_EQ(rc->selectInt(3), 10);

  // A run that ends at 65535 is the hard case for listing: a 16-bit counter that steps past the
  // last value wraps to 0 and would not stop.
  auto top = runs({{65530, 65535}});
  EXPECT_EQ(top->AsSlice(), (std::vector<uint16_t>{65530, 65531, 65532, 65533, 65534, 65535}));
  EXPECT_EQ(valuesOf(*top), top->AsSlice());

  auto small = runs({{3, 4}, {9, 9}});
  auto reverse = small->getReverseIterator();
  std::vector<uint16_t> down;
  while (reverse->hasNext()) down.push_back(reverse->next());
  EXPECT_EQ(down, (std::vector<uint16_t>{9, 4, 3}));

  auto batch = runs({{1, 3}, {7, 8}});
  auto many = batch->getManyIterator();
  std::vector<uint32_t> out(4);
  // The buffer holds four of the five values, so the batch ends inside the second run. The
  // iterator has to keep that position: the next call gives the remaining 8, and the one after it
  // gives 0, which marks the end.
  EXPECT_EQ(many->nextMany(0, out), 4);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3, 7}));
  EXPECT_EQ(many->nextMany(0, out), 1);
  EXPECT_EQ(out[0], 8u);
  EXPECT_EQ(many->nextMany(0, out), 0);

  EXPECT_EQ(newRunContainer16()->String(), "runContainer16{}");
  EXPECT_EQ(runs({{1, 3}, {7, 7}})->String(), "runContainer16{0:[1, 3], 1:[7, 7], }");
  // The text of a single run shows start and length, so 1..3 prints as [1, 2], while the text of a
  // container shows start and last value.
  EXPECT_EQ(newInterval16Range(1, 3).String(), "[1, 2]");
}

// The runs of a bitmap are listed word by word, with a vector unit where
// there is one and the runs are many: runs that start or end at a word's
// edge, span words, or reach either end of the range, and the most runs
// there can be, both where the runs are few and where they are many.
TEST(RunContainer, RunsOfABitmapAtEveryWordEdge) {
  // Builds the expected runs value by value, which needs the model to list its values in ascending
  // order. The sum with 1 is taken as an int, so a last value of 65535 does not wrap and match 0.
  auto runsOfBits = [](const Model& m) {
    Bounds out;
    for (uint16_t v : m) {
      if (!out.empty() && out.back().second + 1 == v) {
        out.back().second = v;
      } else {
        out.emplace_back(v, v);
      }
    }
    return out;
  };
  // The even values alone make 32768 runs of one value, the most a container can have, since two
  // runs that do not touch need a missing value between them.
  Model alternate, everyThird, edges, edgesOfEveryWord, wide;
  for (int v = 0; v < maxCapacity; v += 2) alternate.insert(static_cast<uint16_t>(v));
  for (int v = 1; v < maxCapacity; v += 3) everyThird.insert(static_cast<uint16_t>(v));
  for (int w = 0; w < bitmapWords; ++w) {
    // Bits 31 and 32 are neighbours within a word, and bit 63 is the neighbour of bit 0 in the
    // next word. With every word set this way, runs such as 63..64 cross a word's edge. With every
    // seventh word, bit 63 stands alone because the next word is empty.
    for (int bit : {0, 31, 32, 63}) {
      edgesOfEveryWord.insert(static_cast<uint16_t>(64 * w + bit));
      if (w % 7 == 0) edges.insert(static_cast<uint16_t>(64 * w + bit));
    }
  }
  // The run is 63..576: it starts at the last bit of word 0, fills words 1 to 8 and ends at the
  // first bit of word 9. The value 65535 adds a run at the very last bit.
  for (int v = 63; v < 64 * 9 + 1; ++v) wide.insert(static_cast<uint16_t>(v));
  wide.insert(65535);
  for (const Model& m : {alternate, everyThird, edges, edgesOfEveryWord, wide, rangeModel(0, 65536), rangeModel(0, 1),
                         rangeModel(65535, 65536), rangeModel(31, 33)}) {
    SCOPED_TRACE(m.size());
    auto rc = newRunContainer16FromBitmapContainer(*makeBitmap(m));
    EXPECT_EQ(boundsOf(*rc), runsOfBits(m));
    EXPECT_EQ(rc->getCardinality(), static_cast<int>(m.size()));
  }
}

TEST(RunContainer, Conversions) {
  auto fromArray = newRunContainer16FromArray(*makeArray({1, 2, 3, 5}));
  EXPECT_EQ(boundsOf(*fromArray), (Bounds{{1, 3}, {5, 5}}));
  EXPECT_EQ(fromArray->getCardinality(), 4);
  auto repeated = makeArray({});
  // The content is set directly so that it can hold a repeated value. The repeated 2 must neither
  // break the run nor start a new one.
  repeated->content = {1, 2, 2, 3};
  EXPECT_EQ(boundsOf(*newRunContainer16FromArray(*repeated)), (Bounds{{1, 3}}));
  // 63 and 64 lie in different words of the bitmap but are consecutive values, so they must come
  // out as one run.
  EXPECT_EQ(boundsOf(*newRunContainer16FromBitmapContainer(*makeBitmap({63, 64}))), (Bounds{{63, 64}}));
  EXPECT_EQ(boundsOf(*newRunContainer16FromBitmapContainer(*makeBitmap(rangeModel(60000, 65536)))),
            (Bounds{{60000, 65535}}));
  EXPECT_TRUE(newRunContainer16FromBitmapContainer(*makeBitmap({}))->iv.empty());

  // The run receiver measures itself by its in-memory figure.
  struct Case {
    Model values;
    contype kind;
  };
  Model isolated;
  // The values lie 3 apart, so each of the 5000 is a run of its own, the costliest shape for this
  // kind.
  for (int i = 0; i < 5000; ++i) isolated.insert(static_cast<uint16_t>(3 * i));
  // A run container measures 48 + 4 bytes per run, so a single run is 52. An array takes 2 bytes
  // per value: 26 values also make 52, and a tie keeps the runs, while 25 values make 50 and
  // switch to an array. With 5000 values an array is ruled out by its limit of 4096.
  std::vector<Case> cases{
      {rangeModel(100, 126), contype::run},    // 52 <= 52
      {rangeModel(100, 125), contype::array},  // 52 > 50
      {isolated, contype::bitmap},             // 20048 > 8224 and 5000 > 4096
  };
  for (const Case& c : cases) {
    auto rc = makeRun(c.values);
    ContainerPtr efficient = rc->toEfficientContainer();
    EXPECT_EQ(efficient->containerType(), c.kind) << c.values.size();
    expectHolds(*efficient, c.values);
    if (c.kind == contype::run) {
      // When runs are already the best form, the receiver itself comes back, not a copy.
      EXPECT_EQ(efficient, rc);
    }
  }
  // 2010 values in 1000 runs held as runs become an array (4048 > 4020).
  Model pairs;
  for (int i = 0; i < 1000; ++i) pairs.insert({static_cast<uint16_t>(10 * i), static_cast<uint16_t>(10 * i + 1)});
  // Each of these ten values extends an existing run by one, so the number of values grows to 2010
  // while the number of runs stays at 1000.
  for (int i = 0; i < 10; ++i) pairs.insert(static_cast<uint16_t>(10 * i + 2));
  EXPECT_EQ(makeRun(pairs)->toEfficientContainer()->containerType(), contype::array);
}

TEST(RunContainer, PairingShortcutsAndKinds) {
  auto full = runs({{0, 65535}});
  auto array = makeArray({1, 2, 3});
  ContainerPtr andFull = full->and_(*array);
  EXPECT_EQ(andFull->containerType(), contype::array);
  // The result must be a container apart from the operand, although it holds the same values, so
  // that a later change to one does not show in the other.
  EXPECT_NE(andFull, array);
  expectHolds(*andFull, Model{1, 2, 3});
  ContainerPtr orFull = full->or_(*array);
  EXPECT_TRUE(orFull->isFull());
  EXPECT_NE(orFull, full);
  // The in-place form returns the receiver, whereas or_ above had to return a separate full
  // container.
  EXPECT_EQ(full->ior(*array), full);

  auto receiver = runs({{0, 100}});
  // Even an in-place operation may answer with a new container: the result is an array and the
  // receiver keeps its 101 values. With a bitmap operand, below, the receiver itself is cut to
  // 50..100. Callers must go on with the returned pointer and not assume the receiver was changed.
  ContainerPtr iandArray = receiver->iand(*array);
  EXPECT_EQ(iandArray->containerType(), contype::array);
  EXPECT_NE(iandArray, receiver);
  EXPECT_EQ(receiver->getCardinality(), 101);
  ContainerPtr iandBitmap = receiver->iand(*makeBitmap(rangeModel(50, 6000)));
  EXPECT_EQ(iandBitmap, receiver);
  EXPECT_EQ(boundsOf(*receiver), (Bounds{{50, 100}}));
  EXPECT_EQ(receiver->andNot(*newRunContainer16()), receiver);

  // Array and bitmap receivers with a full run operand.
  auto a = makeArray({5, 6});
  EXPECT_EQ(a->iand(*full), a);
  EXPECT_TRUE(a->ior(*full)->isFull());
  EXPECT_EQ(a->ior(*full)->containerType(), contype::run);
  auto b = makeBitmap(rangeModel(0, 5000));
  ContainerPtr bAnd = b->iand(*full);
  // A bitmap receiver gives a separate container when intersected in place with a full run, unlike
  // the array receiver above, which returns itself.
  EXPECT_NE(bAnd, b);
  expectHolds(*bAnd, rangeModel(0, 5000));
  EXPECT_TRUE(b->or_(*full)->isFull());
  ContainerPtr lazy = makeBitmap(rangeModel(0, 5000))->lazyIOR(*runs({{6000, 7000}}));
  // The lazy union leaves the count of the bitmap at -1 instead of counting its bits, so the
  // result goes through repaired() before its values are checked.
  EXPECT_EQ(lazy->getCardinality(), -1);
  expectHolds(*repaired(lazy), [] {
    Model m = rangeModel(0, 5000);
    Model r = rangeModel(6000, 7001);
    m.insert(r.begin(), r.end());
    return m;
  }());
  // 0..59999 and 60000..65535 share nothing and together cover the range, so the union has to be
  // recognised as full.
  EXPECT_TRUE(makeBitmap(rangeModel(0, 60000))->ior(*runs({{60000, 65535}}))->isFull());

  // Negation and range changes.
  EXPECT_TRUE(full->Not(0, 65536)->iv.empty());
  EXPECT_TRUE(newRunContainer16()->Not(0, 65536)->isFull());
  auto narrow = runs({{0, 14}});
  // Flipping 10..19 in 0..14 removes 10..14 and adds 15..19, which leaves 0..9 and 15..19. The
  // receiver must keep its run, as not_ is the form that does not change it.
  ContainerPtr flipped = narrow->not_(10, 20);
  EXPECT_EQ(boundsOf(static_cast<runContainer16&>(*flipped)), (Bounds{{0, 9}, {15, 19}}));
  EXPECT_EQ(boundsOf(*narrow), (Bounds{{0, 14}}));
  auto grow = runs({{5, 9}});
  EXPECT_EQ(grow->iaddRange(0, 65536), grow);
  EXPECT_TRUE(grow->isFull());

  // Equality across kinds, and of differently split runs.
  EXPECT_TRUE(runs({{0, 4}})->equals(*makeArray({0, 1, 2, 3, 4})));
  EXPECT_TRUE(makeArray({0, 1, 2, 3, 4})->equals(*runs({{0, 4}})));
  // Equality is decided by the values held, not by the list of runs: 0..2 and 3..4 hold the same
  // five values as 0..4.
  EXPECT_TRUE(runs({{0, 4}})->equals(*runs({{0, 2}, {3, 4}})));
  EXPECT_FALSE(runs({{0, 4}})->equals(*runs({{0, 3}})));

  // Offsets.
  auto [low, high] = runs({{65530, 65535}})->addOffset(3);
  expectHolds(*low, rangeModel(65533, 65536));
  expectHolds(*high, rangeModel(0, 3));
  auto [low2, high2] = runs({{65530, 65535}})->addOffset(10);
  expectHolds(*low2, Model{});
  expectHolds(*high2, rangeModel(4, 10));
}

// Runs that touch, built directly as a stored file may deliver them, go
// through every operation without a fatal error and with the right values.
TEST(RunContainer, TouchingRunsAreAcceptedEverywhere) {
  const Model m = rangeModel(0, 5);
  // Each call builds a fresh container, because many of the checks below change it in place.
  auto touching = [] { return runs({{0, 2}, {3, 4}}); };
  EXPECT_EQ(touching()->getCardinality(), 5);
  EXPECT_EQ(valuesOf(*touching()), valuesOf(m));
  EXPECT_TRUE(touching()->invert()->equals(*makeRun(rangeModel(5, 65536))));
  // The gap between 0..2 and 3..4 is empty, so the complement must not contain a run for it and
  // starts after 4.
  EXPECT_EQ(boundsOf(*touching()->invert()), (Bounds{{5, 65535}}));
  EXPECT_TRUE(touching()->equals(*makeArray(m)));
  EXPECT_TRUE(touching()->equals(*makeRun(m)));
  EXPECT_TRUE(makeRun(m)->equals(*touching()));
  EXPECT_EQ(touching()->rank(3), 4);
  EXPECT_EQ(touching()->selectInt(3), 3);
  EXPECT_EQ(touching()->minimum(), 0);
  EXPECT_EQ(touching()->maximum(), 4);
  EXPECT_TRUE(touching()->contains(3));

  ModelSource source(99);
  for (int round = 0; round < 20; ++round) {
    Model om = source.next();
    for (contype k : {contype::array, contype::bitmap, contype::run}) {
      if (k == contype::array && om.size() > arrayDefaultMaxSize) continue;
      ContainerPtr o = make(k, om);
      // The loop splits the values 0..4 by whether the operand has them: those it has go to both,
      // the others to diff. All of them join the operand's values in either, and either without
      // both is the expected symmetric difference.
      Model both, either = om, only, diff;
      for (uint16_t v : m) {
        if (om.count(v)) {
          both.insert(v);
        } else {
          diff.insert(v);
        }
        either.insert(v);
      }
      only = either;
      for (uint16_t v : both) only.erase(v);
      SCOPED_TRACE(fmt::format("operand {} of {}", kindName(k), om.size()));
      expectHolds(*touching()->and_(*o), both);
      expectHolds(*touching()->or_(*o), either);
      expectHolds(*touching()->xor_(*o), only);
      expectHolds(*touching()->andNot(*o), diff);
      EXPECT_EQ(touching()->andCardinality(*o), static_cast<int>(both.size()));
      EXPECT_EQ(touching()->orCardinality(*o), static_cast<int>(either.size()));
      EXPECT_EQ(touching()->intersects(*o), !both.empty());
      expectHolds(*touching()->iand(*o), both);
      expectHolds(*touching()->ior(*o), either);
      expectHolds(*touching()->iandNot(*o), diff);
      expectHolds(*o->and_(*touching()), both);
      // The in-place forms work on a clone, since the operand is needed unchanged by the checks
      // that follow.
      expectHolds(*o->clone()->iand(*touching()), both);
      expectHolds(*o->or_(*touching()), either);
      expectHolds(*o->clone()->ior(*touching()), either);
      expectHolds(*repaired(o->clone()->lazyIOR(*touching())), either);
      expectHolds(*o->xor_(*touching()), only);
      expectHolds(*o->andNot(*touching()), om.size() == diff.size() ? om : [&] {
        Model r = om;
        for (uint16_t v : m) r.erase(v);
        return r;
      }());
      EXPECT_EQ(o->andCardinality(*touching()), static_cast<int>(both.size()));
    }
  }
  // Flipping 2..9 in 0..4 keeps 0 and 1, removes 2..4 and adds 5..9.
  Model flipped = rangeModel(5, 10);
  flipped.insert({0, 1});
  expectHolds(*touching()->not_(2, 10), flipped);
  expectHolds(*touching()->inot(2, 10), flipped);
  expectHolds(*touching()->iaddRange(5, 7), rangeModel(0, 7));
  expectHolds(*touching()->iremoveRange(2, 4), Model{0, 1, 4});
  auto removed = touching();
  // 3 is the first value of the second run, so that run shrinks to 4..4 and no longer touches the
  // first.
  removed->removeKey(3);
  expectHolds(*removed, Model{0, 1, 2, 4});
  auto added = touching();
  added->Add(5);
  expectHolds(*added, rangeModel(0, 6));
  // The shifted values are 65534..65538, and the cut at 65536 falls inside the first run: its last
  // value becomes 0 in the second container, followed by 1..2 from the second run.
  auto [low, high] = touching()->addOffset(65534);
  expectHolds(*low, Model{65534, 65535});
  expectHolds(*high, rangeModel(0, 3));
  expectHolds(*touching()->toEfficientContainer(), m);
  std::vector<uint32_t> out(5);
  EXPECT_EQ(touching()->getManyIterator()->nextMany(0, out), 5);
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

// The in-place unions of a run receiver end as if each of the operand's
// values had been added in ascending order: the same runs (touching runs of
// the receiver stay apart, though the operand's values fuse with them and
// fill gaps), and a count kept exact when it was known, left unset when not.
TEST(RunContainer, InPlaceUnionsEndAsSingleAdditionsWould) {
  // Take the second receiver and the operand 11..39: the values 32 to 39 extend 31..31 until it
  // meets 40..50, which gives 31..50. 10..20, 21..30 and 31..50 still stay apart, because no added
  // value falls between them.
  std::vector<Bounds> receivers{
      {{0, 2}, {3, 4}},
      {{10, 20}, {21, 30}, {31, 31}, {40, 50}},
      {{5, 9}},
      {{0, 0}, {65535, 65535}},
      {{100, 200}, {201, 300}, {1000, 65535}},
      {{0, 65534}},
  };
  ModelSource source(35);
  for (int i = 0; i < 10; ++i) receivers.push_back(boundsOf(*makeRun(source.next())));
  // Many short runs, a third of which touch the run before them.
  for (int i = 0; i < 6; ++i) {
    Bounds b;
    // Starts stay below maxCapacity - 20 and a run adds a few values at most, so no last value
    // needs to be clamped to 65535.
    for (int start = source.below(50); start < maxCapacity - 20;) {
      int last = start + source.below(8);
      b.emplace_back(start, last);
      start = last + 1 + (source.below(3) == 0 ? 0 : 1 + source.below(40));
    }
    receivers.push_back(b);
  }
  // The operands include the empty set, the full range, values that close a gap of one and values
  // next to either end of the range, such as 1 and 65534 for the receiver {0, 0}, {65535, 65535}.
  std::vector<Model> operands{{}, {5}, {2, 3, 5, 6, 7}, rangeModel(0, 65536), rangeModel(11, 40), {65535}, {1, 65534}};
  Model evens;
  for (int v = 0; v < maxCapacity; v += 2) evens.insert(static_cast<uint16_t>(v));
  operands.push_back(evens);
  for (int i = 0; i < 8; ++i) operands.push_back(source.next());
  // Operands of every kind that may hold each set, and run operands whose
  // runs touch.
  std::vector<std::pair<ContainerPtr, Model>> operandContainers;
  for (const Model& om : operands) {
    for (contype k : {contype::array, contype::bitmap, contype::run}) {
      if (k != contype::array || om.size() <= arrayDefaultMaxSize) operandContainers.emplace_back(make(k, om), om);
    }
  }
  for (const Bounds& touching : {receivers[0], receivers[1], receivers[4], receivers.back()}) {
    auto o = runs(touching);
    // The expected values are read from the container, because these operands start out as bounds
    // and not as a model.
    std::vector<uint16_t> values = o->AsSlice();
    operandContainers.emplace_back(o, Model(values.begin(), values.end()));
  }
  for (const Bounds& rb : receivers) {
    for (const auto& [o, om] : operandContainers) {
      for (bool counted : {false, true}) {
        SCOPED_TRACE(fmt::format("{} runs, operand {} of {}, count {}", rb.size(), kindName(o->containerType()),
                                 om.size(), counted ? "known" : "unset"));
        auto receiver = runs(rb), expected = runs(rb);
        if (counted) {
          // Called for its side effect of caching the count. Both containers get the same start,
          // so that whether the count is known can be compared at the end.
          receiver->cardinality();
          expected->cardinality();
        }
        // A full receiver lacks no value, so the additions would change nothing and are skipped.
        if (!expected->isFull()) {
          for (uint16_t v : om) expected->Add(v);
        }
        ContainerPtr result = receiver->ior(*o);
        ASSERT_EQ(result, receiver);
        EXPECT_EQ(boundsOf(*receiver), boundsOf(*expected));
        // Whether the count is known has to be checked before the next line, because cardinality()
        // itself sets it.
        EXPECT_EQ(receiver->countKnown(), expected->countKnown());
        EXPECT_EQ(receiver->cardinality(), expected->cardinality());
        auto lazy = runs(rb);
        EXPECT_EQ(lazy->lazyIOR(*o), lazy);
        EXPECT_EQ(boundsOf(*lazy), boundsOf(*expected));
      }
    }
  }
}

TEST(RunContainerDeathTest, ContractBreachesAreFatal) {
  // EXPECT_DEATH runs its statement in a child process, so rc still holds 0..14 for each later
  // check. The expected messages are regular expressions, hence the escaped brackets, braces and
  // dots.
  auto rc = runs({{0, 14}});
  // An empty range, with both ends equal, is a breach of the contract here and not a call that
  // does nothing.
  EXPECT_DEATH(rc->iaddRange(5, 5), "invalid 5 = endx >= firstOfRange");
  EXPECT_DEATH(rc->iremoveRange(7, 3), "request to iremove empty set \\[7, 3\\), nothing to do\\.");
  EXPECT_DEATH(rc->not_(9, 4), "invalid 4 = endx >= firstOfRange = 9");
  EXPECT_DEATH(rc->Not(3, 3), "invalid 3 = endx >= firstOfRange == 3");
  EXPECT_DEATH(newInterval16Range(5, 4), "last \\(4\\) cannot be smaller than start \\(5\\)");
  // The values 2 to 4 are missing between 0..1 and 5..6, so no single run can hold the union.
  EXPECT_DEATH(mergeInterval16s(newInterval16Range(0, 1), newInterval16Range(5, 6)),
               "cannot merge interval16\\{start:0x0, length:0x1\\} and interval16\\{start:0x5, length:0x1\\}");
  // Six values have ordinals 0 to 5, so 6 is the first one out of range.
  EXPECT_DEATH(runs({{0, 2}, {10, 12}})->selectInt16(6), "Cannot select 6 since Cardinality is 6");
  auto unsorted = makeArray({});
  unsorted->content = {3, 1};
  EXPECT_DEATH(newRunContainer16FromArray(*unsorted),
               "newRunContainer16FromVals sees unsorted vals; vals\\[1\\]=cur=1 < prev=3\\.");
  auto it = rc->getShortIterator();
  auto reverse = rc->getReverseIterator();
  // Fifteen steps use up the values 0..14 in both directions, and next() works without a hasNext()
  // before it. One step more is fatal.
  for (int i = 0; i < 15; ++i) {
    it->next();
    reverse->next();
  }
  EXPECT_DEATH(it->next(), "no Next available");
  EXPECT_DEATH(reverse->next(), "no next available");
}

// Read-only operations on run containers shared between threads write
// nothing that another reader writes too (the thread sanitizer checks this).
TEST(RunContainer, ReadOnlyOperationsFromSeveralThreads) {
  std::vector<interval16> a, b;
  for (int i = 0; i < 500; ++i) a.push_back(newInterval16Range(100 * i, 100 * i + 40));
  for (int i = 0; i < 300; ++i) b.push_back(newInterval16Range(150 * i + 20, 150 * i + 90));
  runPtr left = newRunContainer16TakeOwnership(a), right = newRunContainer16TakeOwnership(b);
  // The expected numbers come from separate copies, so nothing has asked the shared containers for
  // their count yet. The first requests then come from the threads, which is where several of them
  // may store the cached count at the same time.
  const int64_t intersection = newRunContainer16CopyIv(a)->intersectCardinality(*newRunContainer16CopyIv(b));
  const int leftCount = static_cast<int>(newRunContainer16CopyIv(a)->cardinality());
  std::vector<std::thread> readers;
  // The threads report through an atomic counter, so the test's own bookkeeping adds no data race
  // to the ones being looked for.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        if (left->getCardinality() != leftCount) ++wrong;
        if (left->and_(*right)->getCardinality() != intersection) ++wrong;
        if (left->andCardinality(*right) != intersection) ++wrong;
        if (!left->intersects(*right)) ++wrong;
        if (left->equals(*right) || !left->equals(*left)) ++wrong;
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before the counter is
  // read and before those locals go away.
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korvand::roaring::testing

namespace korvand::roaring::testing {
namespace {

// Result kinds of the run receiver, and of array and bitmap receivers with a
// run operand. Where a pairing passes through a bitmap form, the kind is
// that bitmap kernel's.
TEST(ContainerKinds, ResultKindsOfRunPairings) {
  const contype A = contype::array, B = contype::bitmap, R = contype::run;
  // Range ends are exclusive: r1 holds 8900 values, r2 1000 and b6000 6000. The sizes are chosen
  // around the array limit of 4096: r1 & b6000 has 6000 values and gives a bitmap, r2 & b6000 has
  // 1000 and gives an array.
  const Model full = rangeModel(0, maxCapacity), r1 = rangeModel(100, 9000), r2 = rangeModel(5000, 6000);
  const Model small = {1, 2, 3, 7000}, b6000 = rangeModel(3000, 9000), lowHalf = rangeModel(0, 40000);
  const Model highHalf = rangeModel(40000, maxCapacity);
  // The full range without 1 and 2. The array operand supplies exactly these two, so the union
  // becomes full and must come back as a run container.
  Model gapAtOneTwo = full;
  gapAtOneTwo.erase(1);
  gapAtOneTwo.erase(2);
  // Self::same marks results that are the receiver itself. The kind does not follow from the size
  // alone: run | array holds 1004 values and is a bitmap, while run ^ array holds as many and is
  // an array. The last field is true in one row, the lazy in-place union of a bitmap with a run,
  // the operation that left a count of -1 in PairingShortcutsAndKinds.
  std::vector<KindCase> cases{
      // full run receiver
      {"full & array", R, full, Op::And, A, small, A, Self::other, false},
      {"full &= bitmap", R, full, Op::Iand, B, b6000, B, Self::other, false},
      {"full | array", R, full, Op::Or, A, small, R, Self::other, false},
      {"full |= array", R, full, Op::Ior, A, small, R, Self::same, false},
      // run receiver
      {"run & array", R, r1, Op::And, A, small, A, Self::other, false},
      {"run & run", R, r1, Op::And, R, r2, R, Self::other, false},
      {"run & bitmap large", R, r1, Op::And, B, b6000, B, Self::other, false},
      {"run & bitmap small", R, r2, Op::And, B, b6000, A, Self::other, false},
      {"run &= array", R, r1, Op::Iand, A, small, A, Self::other, false},
      {"run &= run", R, r1, Op::Iand, R, r2, R, Self::same, false},
      {"run &= bitmap", R, r1, Op::Iand, B, b6000, R, Self::same, false},
      {"run | array", R, r2, Op::Or, A, small, B, Self::other, false},
      {"run | array full", R, gapAtOneTwo, Op::Or, A, small, R, Self::other, false},
      {"run | run", R, r1, Op::Or, R, r2, R, Self::other, false},
      {"run | bitmap", R, r2, Op::Or, B, b6000, B, Self::other, false},
      {"run | bitmap full", R, lowHalf, Op::Or, B, highHalf, R, Self::other, false},
      {"run lazy| bitmap", R, r2, Op::LazyOr, B, b6000, B, Self::other, false},
      {"run |= array", R, r2, Op::Ior, A, small, R, Self::same, false},
      {"run |= run", R, r2, Op::Ior, R, r1, R, Self::same, false},
      {"run |= bitmap", R, r2, Op::Ior, B, b6000, R, Self::same, false},
      {"run lazy|= bitmap", R, r2, Op::LazyIor, B, b6000, R, Self::same, false},
      {"run ^ array", R, r2, Op::Xor, A, small, A, Self::other, false},
      {"run ^ run large", R, r1, Op::Xor, R, r2, B, Self::other, false},
      {"run ^ run full", R, lowHalf, Op::Xor, R, highHalf, R, Self::other, false},
      {"run ^ bitmap", R, r2, Op::Xor, B, b6000, B, Self::other, false},
      {"run - array", R, r1, Op::AndNot, A, small, B, Self::other, false},
      {"run - run", R, r1, Op::AndNot, R, r2, R, Self::other, false},
      {"run - bitmap", R, r1, Op::AndNot, B, b6000, A, Self::other, false},
      {"run -= array", R, r1, Op::IandNot, A, small, R, Self::same, false},
      {"run -= run", R, r1, Op::IandNot, R, r2, R, Self::same, false},
      {"run -= bitmap", R, r1, Op::IandNot, B, b6000, R, Self::same, false},
      // array receiver, run operand
      {"array & full", A, small, Op::And, R, full, A, Self::other, false},
      {"array & run", A, small, Op::And, R, r1, A, Self::other, false},
      {"array &= full", A, small, Op::Iand, R, full, A, Self::same, false},
      {"array &= run", A, small, Op::Iand, R, r1, A, Self::other, false},
      {"array | full", A, small, Op::Or, R, full, R, Self::other, false},
      {"array | run", A, small, Op::Or, R, r2, B, Self::other, false},
      {"array |= full", A, small, Op::Ior, R, full, R, Self::other, false},
      {"array |= run small", A, small, Op::Ior, R, r2, A, Self::same, false},
      {"array |= run large", A, small, Op::Ior, R, r1, B, Self::other, false},
      {"array lazy|= run", A, small, Op::LazyIor, R, r2, A, Self::same, false},
      {"array ^ run", A, small, Op::Xor, R, r2, A, Self::other, false},
      {"array - run", A, small, Op::AndNot, R, r2, A, Self::other, false},
      {"array -= run", A, small, Op::IandNot, R, r2, A, Self::same, false},
      // bitmap receiver, run operand
      {"bitmap & full", B, b6000, Op::And, R, full, B, Self::other, false},
      {"bitmap & run", B, b6000, Op::And, R, r1, B, Self::other, false},
      {"bitmap &= full", B, b6000, Op::Iand, R, full, B, Self::other, false},
      {"bitmap &= run large", B, b6000, Op::Iand, R, r1, B, Self::same, false},
      {"bitmap &= run small", B, b6000, Op::Iand, R, r2, A, Self::other, false},
      {"bitmap | full", B, b6000, Op::Or, R, full, R, Self::other, false},
      {"bitmap | run", B, b6000, Op::Or, R, r1, B, Self::other, false},
      {"bitmap |= run", B, b6000, Op::Ior, R, r1, B, Self::same, false},
      {"bitmap |= run full", B, lowHalf, Op::Ior, R, highHalf, R, Self::other, false},
      {"bitmap lazy|= run", B, b6000, Op::LazyIor, R, r1, B, Self::same, true},
      {"bitmap lazy|= full", B, b6000, Op::LazyIor, R, full, R, Self::other, false},
      {"bitmap ^ run", B, b6000, Op::Xor, R, r2, B, Self::other, false},
      {"bitmap - run", B, b6000, Op::AndNot, R, r2, B, Self::other, false},
      {"bitmap -= run large", B, b6000, Op::IandNot, R, r2, B, Self::same, false},
      {"bitmap -= run small", B, b6000, Op::IandNot, R, r1, A, Self::other, false},
  };
  expectKinds(cases);
}

}  // namespace
}  // namespace korvand::roaring::testing
