/*
 * Checks searches and set operations on sorted 16-bit values, and population counts over 64-bit
 * words, against slower references: the standard algorithms, a linear scan or a bit-by-bit loop.
 * Inputs are either built by formula or drawn by sortedRandom from a generator with a fixed seed,
 * so a failing case comes back on the next run. Where a kernel writes values, the test gives it a
 * buffer, takes the returned count and compares that prefix with the reference. Several tests let
 * the output share storage with the first operand, which works only for the layouts they set up.
 */
#include "roaring/setutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "pkg/cpu/cpu.h"
#include "roaring/popcount.h"

namespace korvand::roaring {
namespace {

// Draws count values from 0 to spread - 1, then sorts them and drops duplicates, since the kernels
// are tested on strictly increasing input. The result can therefore be shorter than count: 5000
// draws with a spread of 200 leave at most 200 values. A spread of 65536 is the largest that still
// fits the cast.
std::vector<uint16_t> sortedRandom(std::mt19937& rng, size_t count, int spread) {
  std::vector<uint16_t> v;
  std::uniform_int_distribution<int> d(0, spread - 1);
  for (size_t i = 0; i < count; ++i) v.push_back(static_cast<uint16_t>(d(rng)));
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Searches: the halving stops once 16 or fewer values remain, so windows of
// exactly 15, 16 and 17 values exercise both the scan and the last halving.

TEST(BinarySearch, AnswersEveryKeyAroundTheScanWindow) {
  // The values are 10, 13, 16 and so on, so every stored key has missing keys on both sides. The
  // key loop starts below the first value and runs five past the last one; with n = 0 every key
  // must miss.
  for (int n : {0, 1, 2, 15, 16, 17, 18, 33, 100}) {
    std::vector<uint16_t> values;
    for (int i = 0; i < n; ++i) values.push_back(static_cast<uint16_t>(10 + 3 * i));
    for (int key = 0; key < 10 + 3 * n + 3; ++key) {
      auto it = std::lower_bound(values.begin(), values.end(), key);
      int at = static_cast<int>(it - values.begin());
      // A miss is reported as -(insertion point + 1), which keeps it apart from a hit at index 0.
      // With 10 and 13 stored, key 12 belongs at index 1 and gives -2, while key 10 gives 0.
      int expected = (it != values.end() && *it == key) ? at : -(at + 1);
      ASSERT_EQ(binarySearch(values, static_cast<uint16_t>(key)), expected) << "n=" << n << " key=" << key;
    }
  }
}

TEST(BinarySearch, EdgeCases) {
  // An empty set has insertion point 0, hence -1. Below, 15 belongs between the two values, giving
  // -2, and 65535 belongs after both, giving -3.
  EXPECT_EQ(binarySearch({}, 5), -1);
  std::vector<uint16_t> v{10, 20};
  EXPECT_EQ(binarySearch(v, 15), -2);
  EXPECT_EQ(binarySearch(v, 65535), -3);
}

TEST(AdvanceUntil, GallopsToTheFirstValueAtOrAboveTheTarget) {
  std::vector<uint16_t> values;
  for (int i = 0; i < 300; ++i) values.push_back(static_cast<uint16_t>(2 * i));
  int n = static_cast<int>(values.size());
  for (int pos = -1; pos < n; pos += 7) {
    for (int min = 0; min < 610; ++min) {
      // The search starts after pos, so -1 means from index 0. With pos = 6 and min = 21 the scan
      // starts at index 7, which holds 14, and stops at index 11, which holds 22. The largest
      // value is 598, so targets from 599 up must give n.
      int expected = pos + 1;
      while (expected < n && values[expected] < min) ++expected;
      ASSERT_EQ(advanceUntil(values, pos, n, static_cast<uint16_t>(min)), expected) << pos << " " << min;
    }
  }
  // pos + 1 already at or above the target; no later value reaches it.
  EXPECT_EQ(advanceUntil(values, 3, n, 0), 4);
  EXPECT_EQ(advanceUntil(values, 3, n, 65535), n);
}

// Merges and intersections against the standard algorithms.

TEST(Kernels, AgreeWithTheStandardSetAlgorithms) {
  std::mt19937 rng(7);
  // These are numbers of draws, before duplicates go. The lopsided pairs lie close to the 64 to 1
  // ratio at which intersection changes its method, or far beyond it, and come with the small set
  // on either side.
  for (auto [n1, n2] : std::vector<std::pair<int, int>>{{0, 0}, {0, 50}, {50, 0}, {1, 65}, {1, 64}, {1, 5000},
                                                         {300, 300}, {4000, 60}, {2, 129}, {129, 2},
                                                         {8, 8}, {16, 9}, {9, 16}, {1000, 1000}, {700, 40},
                                                         {40, 700}, {2500, 2500}}) {
    for (int spread : {200, 3000, 65536}) {
      auto a = sortedRandom(rng, n1, spread), b = sortedRandom(rng, n2, spread);
      // The extra element gives the kernels a real buffer to point at even when both sets are
      // empty.
      std::vector<uint16_t> want, buffer(a.size() + b.size() + 1);
      std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      // The kernel runs while the constructor's arguments are evaluated, so the buffer is already
      // filled when the range is copied. The same form is used for each kernel that writes values.
      EXPECT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + union2by2(a, b, buffer.data())), want);
      EXPECT_EQ(union2by2Cardinality(a, b), static_cast<int>(want.size()));
      want.clear();
      std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      EXPECT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + exclusiveUnion2by2(a, b, buffer.data())),
                want);
      want.clear();
      std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      EXPECT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + difference(a, b, buffer.data())), want);
      want.clear();
      std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      EXPECT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + intersection2by2(a, b, buffer.data())),
                want);
      EXPECT_EQ(intersection2by2Cardinality(a, b), static_cast<int>(want.size()));
      EXPECT_EQ(localintersect2by2Cardinality(a, b), static_cast<int>(want.size()));
      EXPECT_EQ(intersects2by2(a, b), !want.empty());
      // The one-sided form is called only with the smaller or equal set first. The sizes compared
      // are those left after duplicates went, so even a pair such as {300, 300} may be skipped.
      if (a.size() <= b.size()) {
        EXPECT_EQ(onesidedgallopingintersect2by2Cardinality(a, b), static_cast<int>(want.size()));
      }
    }
  }
}

// The kernels step over blocks of values; sets that meet at every block
// edge, or never, or everywhere, find each edge case.
TEST(Kernels, BlockStepsMeetEveryShapeOfOverlap) {
  std::vector<uint16_t> evens, odds, mixed;
  for (int v = 0; v < 3000; ++v) (v % 2 == 0 ? evens : odds).push_back(static_cast<uint16_t>(v));
  for (int v = 0; v < 3000; ++v) {
    // The values with v % 8 == 7 are all odd, while the multiples of 3 have both parities, so
    // mixed overlaps evens and odds in part and at uneven distances.
    if (v % 8 == 7 || v % 3 == 0) mixed.push_back(static_cast<uint16_t>(v));
  }
  const std::pair<std::vector<uint16_t>, std::vector<uint16_t>> pairs[] = {
      {evens, odds}, {evens, evens}, {evens, mixed}, {mixed, odds}, {odds, mixed}, {mixed, mixed}};
  for (const auto& [a, b] : pairs) {
    // Neither the intersection nor the difference can hold more values than a, so a.size() is
    // enough room for both.
    std::vector<uint16_t> common, onlyA, all, buffer(a.size());
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyA));
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all));
    // The union in place: a at the top of storage that the result fills.
    std::vector<uint16_t> storage(a.size() + b.size());
    // After taking i values of a and j of b, a merge has written at most i + j values, while the
    // next unread value of a sits at b.size() + i. As j is at most b.size(), the output cannot
    // overtake what is still to be read. With a at the bottom of the storage this would not hold.
    std::copy(a.begin(), a.end(), storage.begin() + static_cast<ptrdiff_t>(b.size()));
    // The union is resize's argument, so it finishes while the view into storage is still valid.
    // The resize can then only cut the tail, because a union is no longer than both sets together.
    storage.resize(union2by2(values16(storage.data() + b.size(), a.size()), b, storage.data()));
    EXPECT_EQ(storage, all);
    std::vector<uint16_t> onlyOne, both(a.size() + b.size());
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyOne));
    both.resize(exclusiveUnion2by2(a, b, both.data()));
    EXPECT_EQ(both, onlyOne);
    EXPECT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + localintersect2by2(a, b, buffer.data())), common);
    EXPECT_EQ(localintersect2by2Cardinality(a, b), static_cast<int>(common.size()));
    EXPECT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + difference(a, b, buffer.data())), onlyA);
    EXPECT_EQ(intersects2by2(a, b), !common.empty());
  }
  // One common value, in the first block, at a block's edges, or in what
  // is left after the last whole blocks.
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{800}, size_t{1495}, size_t{1499}}) {
    std::vector<uint16_t> withOne = odds;
    // evens[at] is 2 * at and odds[at] is 2 * at + 1, so the new value lands at index `at` here
    // too. For at = 7, 14 goes in before 15 and is the eighth value of both sets.
    withOne.insert(std::lower_bound(withOne.begin(), withOne.end(), evens[at]), evens[at]);
    EXPECT_TRUE(intersects2by2(evens, withOne)) << at;
    EXPECT_TRUE(intersects2by2(withOne, evens)) << at;
    values16 shortSide(withOne.data(), at + 3);
    EXPECT_TRUE(intersects2by2(shortSide, evens)) << at;
  }
}

// Many small dense pairs: the block walks meet common values at every lane
// and at the joins between blocks.
TEST(Kernels, SmallDensePairsAgreeWithTheStandardSetAlgorithms) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 3000; ++trial) {
    // Spreads of 40 to 239 with 16 to 79 draws a side make shared values frequent. The assertions
    // stop at the first failing trial, and its number is enough to find the pair again under the
    // fixed seed.
    int spread = 40 + static_cast<int>(rng() % 200);
    auto a = sortedRandom(rng, 16 + rng() % 64, spread), b = sortedRandom(rng, 16 + rng() % 64, spread);
    std::vector<uint16_t> want, buffer(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
    ASSERT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + union2by2(a, b, buffer.data())), want) << trial;
    want.clear();
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
    ASSERT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + exclusiveUnion2by2(a, b, buffer.data())), want)
        << trial;
    want.clear();
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
    ASSERT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + localintersect2by2(a, b, buffer.data())), want)
        << trial;
    want.clear();
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
    ASSERT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + difference(a, b, buffer.data())), want) << trial;
  }
}

// Unions of sets of up to 128 values are sorted whole in registers padded
// with 0xFFFF: every size around the register edges, with the top value in
// neither, one or both sets, in a buffer of exactly the largest result and
// within the receiver's own storage.
TEST(Kernels, SmallUnionsKeepTheTopValueAndStayInsideTheirBuffer) {
  std::mt19937 rng(13);
  const int sizes[] = {1, 2, 15, 16, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129};
  for (int n1 : sizes) {
    for (int n2 : sizes) {
      // The two bits of top choose who holds 0xFFFF: 0 is neither set, 1 is a, 2 is b and 3 is
      // both.
      for (int top = 0; top < 4; ++top) {
        // Values near the top of the range, so that some sets hold 0xFFFF.
        auto a = sortedRandom(rng, n1, 400), b = sortedRandom(rng, n2, 400);
        // Moves draws of 0 to 399 up to 65136 to 65535 without changing their order, so the cast
        // cannot wrap.
        for (auto& v : a) v = static_cast<uint16_t>(v + 65136);
        for (auto& v : b) v = static_cast<uint16_t>(v + 65136);
        // Needs a non-empty set, which holds because each size draws at least one value. 0xFFFF is
        // the largest value, so adding or removing it at the back keeps the set sorted.
        auto setTop = [](std::vector<uint16_t>& s, bool on) {
          if (on && s.back() != 0xffff) s.push_back(0xffff);
          if (!on && s.back() == 0xffff) s.pop_back();
        };
        setTop(a, top & 1);
        setTop(b, top & 2);
        // Removing the top value can empty a set whose one value was 0xFFFF.
        if (a.empty() || b.empty()) continue;
        std::vector<uint16_t> want;
        std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
        // A guard value after the room the result may take.
        std::vector<uint16_t> buffer(a.size() + b.size() + 1, 0x5a5a);
        int count = union2by2(a, b, buffer.data());
        ASSERT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + count), want) << n1 << " " << n2 << " " << top;
        // 0x5a5a is 23130, below the 65136 that both sets start from, so any of their values
        // written one place too far would change it.
        ASSERT_EQ(buffer.back(), 0x5a5a) << n1 << " " << n2 << " " << top;
        std::vector<uint16_t> storage(a.size() + b.size());
        std::copy(a.begin(), a.end(), storage.begin() + static_cast<ptrdiff_t>(b.size()));
        storage.resize(union2by2(values16(storage.data() + b.size(), a.size()), b, storage.data()));
        ASSERT_EQ(storage, want) << n1 << " " << n2 << " " << top;
      }
    }
  }
}

TEST(Kernels, GallopOnlyWhenOneSideHoldsMoreThan64TimesTheOther) {
  // The ratio must be exceeded, not just reached: 65 against 1 gallops, 64 against 1 merges. By
  // the same rule 1 against 0 gallops, and 0 against 0 merges.
  EXPECT_EQ(intersectionGallops(1, 65), intersectionKernel::gallopFirstSmall);
  EXPECT_EQ(intersectionGallops(1, 64), intersectionKernel::merge);
  EXPECT_EQ(intersectionGallops(65, 1), intersectionKernel::gallopSecondSmall);
  EXPECT_EQ(intersectionGallops(64, 1), intersectionKernel::merge);
  EXPECT_EQ(intersectionGallops(0, 1), intersectionKernel::gallopFirstSmall);
  EXPECT_EQ(intersectionGallops(0, 0), intersectionKernel::merge);
}

// The in-place forms pass the receiver's own storage as the buffer.

TEST(Kernels, IntersectionAndDifferenceWorkOverTheirFirstOperandsStorage) {
  std::mt19937 rng(11);
  for (auto [n1, n2] : std::vector<std::pair<int, int>>{{2000, 20}, {20, 2000}, {500, 500}, {3000, 3}}) {
    auto a = sortedRandom(rng, n1, 8000), b = sortedRandom(rng, n2, 8000);
    std::vector<uint16_t> want;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
    std::vector<uint16_t> inPlace = a;
    // A result value taken from index i of the first operand is written at index i or lower, so a
    // kernel that reads ahead of its writes loses nothing. The second operand has storage of its
    // own.
    inPlace.resize(intersection2by2(inPlace, b, inPlace.data()));
    EXPECT_EQ(inPlace, want) << n1 << " " << n2;
    want.clear();
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
    // Restores the full set, since the intersection has overwritten and shortened it.
    inPlace = a;
    inPlace.resize(difference(inPlace, b, inPlace.data()));
    EXPECT_EQ(inPlace, want);
  }
}

TEST(Kernels, UnionMergesWithinOneStorageWhenTheReceiverSitsAtTheTop) {
  std::mt19937 rng(5);
  auto a = sortedRandom(rng, 700, 3000), b = sortedRandom(rng, 900, 3000);
  std::vector<uint16_t> want;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
  std::vector<uint16_t> storage(a.size() + b.size());
  std::copy(a.begin(), a.end(), storage.begin() + b.size());
  int count = union2by2(values16(storage.data() + b.size(), a.size()), b, storage.data());
  storage.resize(count);
  EXPECT_EQ(storage, want);
}

TEST(Kernels, CopyOfPadsWithZerosOrCuts) {
  std::vector<uint16_t> v{1, 2, 3};
  // The second argument is the length of the result, not the number of values to add.
  EXPECT_EQ(copyOf(v, 5), (std::vector<uint16_t>{1, 2, 3, 0, 0}));
  EXPECT_EQ(copyOf(v, 2), (std::vector<uint16_t>{1, 2}));
}

// Population counts: the vector, hardware and portable paths agree.

// The 32-bit writers go sixteen values a step with a masked last step: every
// length around a step boundary, and nothing written past the last value.
TEST(Kernels, WideningAndCountingUpWriteExactlyTheirValues) {
  // No value expected below equals this marker, so a changed slot shows a write. The 20 spare
  // slots are more than one whole step of sixteen.
  constexpr uint32_t untouched = 0xdeadbeef;
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 100, 4096}) {
    std::vector<uint16_t> values;
    // Steps of 15 that end exactly at 65535; for n = 16 they run from 65310. Values with the top
    // bit set would show up a widening that extends the sign.
    for (size_t i = 0; i < n; ++i) values.push_back(static_cast<uint16_t>(65535 - 15 * (n - 1) + 15 * i));
    std::vector<uint32_t> out(n + 20, untouched);
    widenValues(values, 0x70000, out.data());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], 0x70000u | values[i]) << "n=" << n << " i=" << i;
    for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], untouched) << "widen wrote past n=" << n;

    std::fill(out.begin(), out.end(), untouched);
    // Starts seven below a multiple of 65536, so from the eighth value on the count must carry
    // from the low half into the high half.
    countUp(0xffff0000u - 7, n, out.data());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], 0xffff0000u - 7 + i) << "n=" << n << " i=" << i;
    for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], untouched) << "count wrote past n=" << n;
  }
}

TEST(Popcount, VectorHardwareAndPortablePathsGiveIdenticalCounts) {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> s(1024), m(1024);
  for (auto& w : s) w = rng();
  for (auto& w : m) w = rng() & rng();
  // An empty and a full word pin the two extremes of a word's count, 0 and 64.
  s[0] = 0;
  s[1] = ~uint64_t{0};
  using popcount_detail::op;
  for (op o : {op::count, op::mask, op::andOp, op::orOp, op::xorOp}) {
    // Eight words fill 512 bits, so 7, 8, 9 and 17 leave a remainder, none, or one word over.
    for (size_t n : {0, 1, 7, 8, 9, 17, 1024}) {
      std::span<const uint64_t> ss(s.data(), n), mm(m.data(), n);
      uint64_t expected = 0;
      for (size_t i = 0; i < n; ++i) {
        uint64_t w = o == op::count ? s[i]
                     : o == op::mask ? (s[i] & ~m[i])
                     : o == op::andOp ? (s[i] & m[i])
                     : o == op::orOp  ? (s[i] | m[i])
                                      : (s[i] ^ m[i]);
        // w & (w - 1) clears the lowest set bit, so the loop runs once per set bit: 1100 becomes
        // 1000, then 0, which counts two.
        for (; w != 0; w &= w - 1) ++expected;
      }
      EXPECT_EQ(popcount_detail::portable(o, ss, mm), expected);
      // These paths run only where the processor reports the level, as their instructions would
      // fault elsewhere. On a lesser machine they go unchecked.
      if (cpu::atLeast(cpu::Level::sse42)) {
        EXPECT_EQ(popcount_detail::hardware(o, ss, mm), expected);
      }
      if (cpu::atLeast(cpu::Level::avx512)) {
        EXPECT_EQ(popcount_detail::vector(o, ss, mm), expected);
      }
    }
  }
  // The loop has already checked portable against the bit count, so it can serve as the reference
  // for the public entry points.
  EXPECT_EQ(popcntSlice(s), popcount_detail::portable(op::count, s, {}));
  EXPECT_EQ(popcntMaskSlice(s, m), popcount_detail::portable(op::mask, s, m));
  EXPECT_EQ(popcntAndSlice(s, m), popcount_detail::portable(op::andOp, s, m));
  EXPECT_EQ(popcntOrSlice(s, m), popcount_detail::portable(op::orOp, s, m));
  EXPECT_EQ(popcntXorSlice(s, m), popcount_detail::portable(op::xorOp, s, m));
}

}  // namespace
}  // namespace korvand::roaring
