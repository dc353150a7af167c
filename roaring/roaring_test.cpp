// Bitmap: single-bitmap operations and the set algebra, checked against
// std::set<uint32_t>; copy-on-write clones; FastOr against folding with Or.
#include "roaring/roaring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "roaring/kinds.h"

namespace korvand::roaring {
namespace {

using Model32 = std::set<uint32_t>;

// A set iterates in ascending order, the order `ToArray` is expected to give.
std::vector<uint32_t> valuesOf(const Model32& m) { return {m.begin(), m.end()}; }

// Compares count and values first, then the structure behind them. A failed ASSERT leaves only
// this helper, so the long tests check `HasFailure` themselves to stop.
void expectBitmap(const Bitmap& b, const Model32& m) {
  ASSERT_EQ(b.GetCardinality(), m.size());
  ASSERT_EQ(b.ToArray(), valuesOf(m));
  const auto& ra = b.highlowcontainer;
  for (int i = 0; i < ra.size(); ++i) {
    // An empty container would pass the value checks above, yet make `IsEmpty` wrong, since that
    // looks only at the number of entries.
    ASSERT_GT(ra.getContainerAtIndex(i)->getCardinality(), 0) << "an empty container is held";
    if (i > 0) {
      ASSERT_LT(ra.getKeyAtIndex(i - 1), ra.getKeyAtIndex(i));
    }
  }
}

// Random bitmaps over a few keys, mixing sparse, dense and run-shaped chunks.
class BitmapSource {
 public:
  explicit BitmapSource(uint32_t seed) : rng(seed) {}
  // A value in 0..n-1. n must be at least 1, because n - 1 wraps around at 0.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }
  // Six possible keys keep values close together, so operations often meet containers that already
  // exist.
  uint32_t value() { return static_cast<uint32_t>(below(6) << 16 | below(65536)); }

  // Builds a bitmap and its model side by side from 0 to 3 chunks. Keys may repeat, so a later
  // chunk can land in the container an earlier one filled, and no chunks at all gives the empty
  // bitmap.
  std::pair<Bitmap, Model32> next() {
    Bitmap b;
    Model32 m;
    for (int chunk = static_cast<int>(below(4)); chunk > 0; --chunk) {
      uint32_t key = static_cast<uint32_t>(below(6)) << 16;
      switch (below(3)) {
        case 0:
          // At most 299 draws, well below the 4096 values an array container holds.
          for (int k = static_cast<int>(below(300)); k > 0; --k) {
            uint32_t v = key | static_cast<uint32_t>(below(65536));
            b.Add(v);
            m.insert(v);
          }
          break;
        case 1:
          // Repeated draws are lost: 5000 draws from 65536 leave about 4800 distinct values, still
          // past the array limit of 4096.
          for (int k = static_cast<int>(5000 + below(3000)); k > 0; --k) {
            uint32_t v = key | static_cast<uint32_t>(below(65536));
            b.Add(v);
            m.insert(v);
          }
          break;
        default: {
          // The length runs from 0 to 69999, so a range may be empty, or start near the end of one
          // key, cover the next and reach into a third.
          uint64_t start = key | below(65536), end = start + below(70000);
          b.AddRange(start, end);
          for (uint64_t v = start; v < end; ++v) m.insert(static_cast<uint32_t>(v));
        }
      }
    }
    // Half of the bitmaps are optimised, so that the same shapes also meet the operations as other
    // container kinds.
    if (below(2) == 0) b.RunOptimize();
    return {std::move(b), std::move(m)};
  }

  std::mt19937_64 rng;
};

// The parameter is the random seed, so a failing case can be repeated.
class BitmapModel : public ::testing::TestWithParam<uint32_t> {};

// Applies one random operation per step to bitmap and model, then compares every kind of read.
// State carries over from step to step, so later operations meet containers shaped by earlier
// ones.
TEST_P(BitmapModel, SingleBitmapOperations) {
  BitmapSource source(GetParam());
  auto [b, m] = source.next();
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    uint32_t x = source.value();
    // A length of up to 139999 can cover a whole key with parts of both neighbours. The end stays
    // far below 2^32, so the casts in the model loops lose nothing.
    uint64_t start = source.value(), end = start + source.below(140000);
    switch (source.below(8)) {
      case 0:
        EXPECT_EQ(b.CheckedAdd(x), m.insert(x).second);
        break;
      case 1:
        EXPECT_EQ(b.CheckedRemove(x), m.erase(x) == 1);
        break;
      case 2:
        b.AddRange(start, end);
        for (uint64_t v = start; v < end; ++v) m.insert(static_cast<uint32_t>(v));
        break;
      case 3:
        b.RemoveRange(start, end);
        for (uint64_t v = start; v < end; ++v) m.erase(static_cast<uint32_t>(v));
        break;
      case 4:
        b.Flip(start, end);
        for (uint64_t v = start; v < end; ++v) {
          // `erase` returns 0 for a value not held, which is then inserted: a toggle, as in
          // `Flip`.
          if (!m.erase(static_cast<uint32_t>(v))) m.insert(static_cast<uint32_t>(v));
        }
        break;
      case 5: {
        std::vector<uint32_t> many;
        // Eight of the 50 values are random and the rest follow x, so the list is unsorted and may
        // leave a key and come back to it.
        for (int k = 0; k < 50; ++k) many.push_back(k % 7 == 0 ? source.value() : x + static_cast<uint32_t>(k));
        b.AddMany(many);
        m.insert(many.begin(), many.end());
        break;
      }
      case 6:
        b.RunOptimize();
        break;
      default:
        b.Add(x);
        // Removes the neighbour of the value just added, which may be absent or, when x ends a
        // key, lie in the next container.
        b.Remove(x + 1);
        m.insert(x);
        m.erase(x + 1);
    }
    expectBitmap(b, m);
    EXPECT_EQ(b.Contains(x), m.count(x) == 1);
    // `Rank` counts values up to and including x, hence `upper_bound` rather than `lower_bound`.
    EXPECT_EQ(b.Rank(x), static_cast<uint64_t>(std::distance(m.begin(), m.upper_bound(x))));
    // An empty set has no first element to compare, and `below(0)` would wrap.
    if (!m.empty()) {
      EXPECT_EQ(b.Minimum(), *m.begin());
      EXPECT_EQ(b.Maximum(), *m.rbegin());
      uint32_t j = static_cast<uint32_t>(source.below(m.size()));
      EXPECT_EQ(b.Select(j).value(), *std::next(m.begin(), j));
    }
    // The buffer has at least one place: with none, `NextMany` would return 0 and end the loop
    // below before anything was read.
    std::vector<uint32_t> forward, backward, batched, buf(1 + source.below(5000));
    for (auto it = b.Iterator(); it->HasNext();) forward.push_back(it->Next());
    for (auto it = b.ReverseIterator(); it->HasNext();) backward.push_back(it->Next());
    auto many = b.ManyIterator();
    for (int n; (n = many->NextMany(buf)) > 0;) batched.insert(batched.end(), buf.begin(), buf.begin() + n);
    EXPECT_EQ(forward, valuesOf(m));
    // The form with four iterators also compares the lengths, so a short reverse walk fails too.
    EXPECT_TRUE(std::equal(backward.begin(), backward.end(), m.rbegin(), m.rend()));
    EXPECT_EQ(batched, valuesOf(m));
    Statistics s = b.Stats();
    EXPECT_EQ(s.Cardinality, m.size());
    EXPECT_EQ(s.ArrayContainerValues + s.BitmapContainerValues + s.RunContainerValues, m.size());
    // The size is 8 bytes, plus the bytes of each container, plus 2 for each 16-bit key.
    EXPECT_EQ(b.GetSizeInBytes(), 8 + s.ArrayContainerBytes + s.BitmapContainerBytes + s.RunContainerBytes +
                                      2 * s.Containers);
    // Stops at the first bad step; after it bitmap and model differ, and later reports would only
    // repeat that.
    if (HasFailure()) return;
  }
}

TEST_P(BitmapModel, SetAlgebra) {
  // The offset gives this test other bitmaps than the single-bitmap test gets from the same
  // parameter.
  BitmapSource source(GetParam() + 100);
  for (int round = 0; round < 15; ++round) {
    auto [a, ma] = source.next();
    auto [b, mb] = source.next();
    Model32 both, either, only, minus;
    std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(both, both.end()));
    std::set_union(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(either, either.end()));
    std::set_symmetric_difference(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(only, only.end()));
    std::set_difference(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(minus, minus.end()));
    // Six rounds go through all four switch pairs: both on in round 0, neither in 1, only a in 2,
    // only b in 3.
    a.SetCopyOnWrite(round % 2 == 0);
    b.SetCopyOnWrite(round % 3 == 0);
    expectBitmap(And(a, b), both);
    expectBitmap(AndNot(a, b), minus);
    EXPECT_EQ(a.AndCardinality(b), both.size());
    EXPECT_EQ(a.OrCardinality(b), either.size());
    EXPECT_EQ(a.Intersects(b), !both.empty());
    // Pairs an in-place operation with the set it must produce, so that one loop checks all four.
    struct InPlace {
      void (Bitmap::*op)(Bitmap&);
      const Model32* want;
    };
    for (InPlace c : {InPlace{&Bitmap::And, &both}, InPlace{&Bitmap::Or, &either}, InPlace{&Bitmap::Xor, &only},
                      InPlace{&Bitmap::AndNot, &minus}}) {
      // A fresh clone for each operation, since the operation overwrites its receiver. With the
      // switch on, the clone shares a's containers, which the checks after the flip rely on to
      // expose a write into shared data.
      Bitmap receiver = a.Clone();
      (receiver.*c.op)(b);
      expectBitmap(receiver, *c.want);
      // Changing the result never changes either operand.
      receiver.Flip(0, 6 << 16);
      // Both operands are compared: the receiver may hold containers from a through the clone and
      // from b through the operation.
      expectBitmap(a, ma);
      expectBitmap(b, mb);
    }
    auto [c, mc] = source.next();
    Bitmap* inputs[] = {&a, &b, &c};
    Bitmap folded = a.Clone();
    folded.Or(b);
    folded.Or(c);
    Bitmap fast = FastOr(inputs);
    EXPECT_TRUE(fast.Equals(folded));
    // The lazy union may leave bitmap containers uncounted; after `FastOr` each must report a real
    // count.
    for (const ContainerPtr& k : fast.highlowcontainer.containers) EXPECT_GE(k->getCardinality(), 0);
    EXPECT_TRUE(FastOr(std::span<Bitmap* const>(inputs, 1)).Equals(a));
    // No inputs is a valid call and gives an empty bitmap.
    EXPECT_TRUE(FastOr({}).IsEmpty());
    expectBitmap(a, ma);
    expectBitmap(b, mb);
    if (HasFailure()) return;
  }
}

// `Range` leaves out its end, so the seeds are 1 to 4.
INSTANTIATE_TEST_SUITE_P(Seeds, BitmapModel, ::testing::Range(1u, 5u));

// Adding a list at once must leave the very containers (kinds included)
// that adding its values one by one leaves.
TEST(Bitmap, AddManyEndsAsAddingOneByOne) {
  auto ascending = [](uint32_t from, uint32_t count, uint32_t step) {
    std::vector<uint32_t> out;
    for (uint32_t k = 0; k < count; ++k) out.push_back(from + k * step);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> before, values;
  };
  // 5 to 9002 in steps of 3, reversed below so that each value comes before those already added.
  std::vector<uint32_t> unsorted = ascending(5, 3000, 3);
  std::reverse(unsorted.begin(), unsorted.end());
  std::vector<uint32_t> withRepeat = ascending(1 << 16, 5000, 1);
  // The repeat sits beyond the 4096th value. The list has 5001 entries but 5000 distinct values,
  // so counting entries instead of new values would show.
  withRepeat.insert(withRepeat.begin() + 4200, withRepeat[4199]);
  // 65000 to 67999: the first 536 values belong to key 0, the rest to key 1.
  std::vector<uint32_t> twoKeys = ascending(65000, 3000, 1);
  // Even values of key 0, then key 3, then the odd values of key 0, whose container must be found
  // again and end with 200 values.
  std::vector<uint32_t> backAgain = ascending(0, 100, 2);
  for (uint32_t v : ascending(3 << 16, 10, 1)) backAgain.push_back(v);
  for (uint32_t v : ascending(1, 100, 2)) backAgain.push_back(v);
  // Each case starts from `before` and then adds `values`. "into an array" goes from 4000 to 4200
  // values and so crosses the limit of 4096; "into a bitmap" adds the one value missing from key 0
  // and opens key 1.
  const Case cases[] = {
      {"one value", {}, {7}},
      {"array limit", {}, ascending(0, 4096, 1)},
      {"one past the array limit", {}, ascending(0, 4097, 1)},
      {"whole key", {}, ascending(2 << 16, 65536, 1)},
      {"whole key but one", {}, ascending(2 << 16, 65535, 1)},
      {"descending", {}, unsorted},
      {"a repeated value past the limit", {}, withRepeat},
      {"across two keys", {}, twoKeys},
      {"a key visited twice", {}, backAgain},
      {"into an array", ascending(0, 4000, 2), ascending(8001, 200, 2)},
      {"into a bitmap", ascending(0, 65535, 1), {65535, 70000}},
      {"into a run", ascending(100, 3, 1), ascending(103, 50, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap many, single;
    many.AddMany(c.before);
    for (uint32_t v : c.before) single.Add(v);
    // Converted to a string because comparing the `const char*` itself would compare addresses.
    if (std::string(c.name) == "into a run") {
      many.RunOptimize();
      single.RunOptimize();
    }
    many.AddMany(c.values);
    for (uint32_t v : c.values) single.Add(v);
    const auto& a = many.highlowcontainer;
    const auto& b = single.highlowcontainer;
    // Fatal on a mismatch, since the loop uses one index for both arrays.
    ASSERT_EQ(a.size(), b.size());
    for (int i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a.getKeyAtIndex(i), b.getKeyAtIndex(i));
      EXPECT_EQ(a.getContainerAtIndex(i)->containerType(), b.getContainerAtIndex(i)->containerType()) << "key " << i;
      EXPECT_EQ(a.getContainerAtIndex(i)->getCardinality(), b.getContainerAtIndex(i)->getCardinality());
    }
    EXPECT_EQ(many.ToArray(), single.ToArray());
  }
}

// A list of many megabytes is written into memory asked for in large pages:
// every value lands in its place, up to the last one.
TEST(Bitmap, ToArrayOfManyMillionValues) {
  Bitmap b;
  // Nine million values, 7 to 9000006. Removing the first, the last and two between them leaves
  // gaps whose effect on positions is checked below.
  b.AddRange(7, 9'000'007);
  for (uint32_t v : {7u, 65536u, 4'000'000u, 9'000'006u}) b.Remove(v);
  b.Add(4'000'000'000u);
  std::vector<uint32_t> all = b.ToArray();
  ASSERT_EQ(all.size(), b.GetCardinality());
  std::vector<uint32_t> iterated(all.size());
  auto it = b.ManyIterator();
  // The buffer has room for all values, so a single call must fill it.
  ASSERT_EQ(it->NextMany(iterated), static_cast<int>(iterated.size()));
  EXPECT_EQ(all, iterated);
  EXPECT_EQ(all.front(), 8u);
  // Index 0 holds 8, so index 65527 holds 65535; the next holds 65537, as 65536 was removed.
  EXPECT_EQ(all[65536 - 8], 65537u);
  EXPECT_EQ(all[all.size() - 2], 9'000'005u);
  EXPECT_EQ(all.back(), 4'000'000'000u);
}

TEST(Bitmap, CopyOnWriteClonesNeverShareChanges) {
  for (bool cow : {false, true}) {
    Bitmap a;
    a.SetCopyOnWrite(cow);
    a.AddRange(0, 200000);
    a.Add(1 << 20);
    // Changes follow on both sides, so each bitmap must be protected from the other, whether the
    // clone shared containers or copied them.
    Bitmap b = a.Clone();
    b.Add(200001);
    b.Remove(5);
    b.RemoveRange(70000, 70010);
    a.Remove(7);
    EXPECT_TRUE(a.Contains(5));
    EXPECT_FALSE(a.Contains(200001));
    EXPECT_TRUE(a.Contains(70005));
    EXPECT_TRUE(b.Contains(7));
    EXPECT_EQ(a.GetCardinality(), 200000u);
    // b starts with 200001 values, loses 5 and the ten of the range, and gains 200001.
    EXPECT_EQ(b.GetCardinality(), 200001u - 1 - 10 + 1);
    // A key only the argument had, taken by Or, stays the argument's own.
    Bitmap x, y;
    x.SetCopyOnWrite(cow);
    y.SetCopyOnWrite(cow);
    y.Add(3 << 16 | 9);
    x.Or(y);
    x.Add(3 << 16 | 10);
    EXPECT_EQ(y.GetCardinality(), 1u);
    // A full run a many-way union shares with its first input (marked there
    // by a clone), and ORs a further input into unchanged, stays marked as
    // shared.
    Bitmap full, other, third;
    for (Bitmap* m : {&full, &other, &third}) m->SetCopyOnWrite(cow);
    full.AddRange(0, 65536);
    // Not read again, but with the switch on this clone is what marks full's container as shared.
    Bitmap snapshot = full.Clone();
    other.Add(5 << 16);
    third.Add(9);
    std::vector<Bitmap*> inputs{&full, &other, &third};
    Bitmap u = FastOr(inputs);
    u.Remove(3);
    EXPECT_TRUE(full.Contains(3));
    EXPECT_EQ(full.GetCardinality(), 65536u);
    // The union has 65537 values: all of key 0 and the one from other, as third's 9 was already
    // there. Removing 3 leaves 65536.
    EXPECT_EQ(u.GetCardinality(), 65536u);
  }
}

// Clones handed to other threads share containers with the original; each
// thread's changes and drops of its clones must leave the others' intact.
TEST(Bitmap, CopyOnWriteClonesChangeAndDieOnOtherThreads) {
  Bitmap original;
  original.SetCopyOnWrite(true);
  // The three fills give runs, then every third value (about 21800 a key, a bitmap), then every
  // 97th (about 675 a key, an array), so the threads share each kind.
  original.AddRange(0, 300000);
  for (uint32_t v = 400000; v < 700000; v += 3) original.Add(v);
  for (uint32_t v = 800000; v < 1000000; v += 97) original.Add(v);
  const uint64_t cardinality = original.GetCardinality();
  constexpr int threadN = 8;
  std::vector<Bitmap> clones;
  // All clones are taken before any thread starts, because `Clone` may write the marks of its
  // source.
  for (int t = 0; t < threadN; ++t) clones.push_back(original.Clone());
  // One element per thread, so no two threads write the same one.
  std::vector<uint64_t> ended(threadN);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadN; ++t) {
    threads.emplace_back([&, t] {
      // Moved into the thread, so that its references are dropped there and not by the main
      // thread.
      Bitmap mine = std::move(clones[t]);
      for (uint32_t round = 0; round < 40; ++round) {
        Bitmap next = mine.Clone();
        next.Remove(round * 7919 % 300000);
        // Adds a value only in the first round; later rounds find it already held.
        next.Add(2000000 + static_cast<uint32_t>(t));
        next.Remove(400000 + 3 * round);
        // Drops the previous clone while other threads may still hold the same containers.
        mine = std::move(next);
      }
      ended[t] = mine.GetCardinality();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(original.GetCardinality(), cardinality);
  for (uint32_t round = 0; round < 40; ++round) {
    EXPECT_TRUE(original.Contains(round * 7919 % 300000)) << round;
    EXPECT_TRUE(original.Contains(400000 + 3 * round)) << round;
  }
  // Thread 0 added this value to its own clones only.
  EXPECT_FALSE(original.Contains(2000000));
  // Forty removals of values held, two of them each round, and one value added.
  for (int t = 0; t < threadN; ++t) EXPECT_EQ(ended[t], cardinality - 80 + 1) << t;
}

TEST(Bitmap, EdgeCases) {
  Bitmap b;
  b.Add(5);
  b.Remove(5);
  // Removing the last value of a key must drop its entry, or the bitmap would not count as empty.
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.String(), "{}");
  EXPECT_EQ(b.GetSizeInBytes(), 8u);
  EXPECT_FALSE(b.ReverseIterator()->HasNext());
  b.Add(1);
  EXPECT_FALSE(b.CheckedAdd(1));
  b.Add(2);
  b.Add(3);
  // 8 bytes, 2 for the key and 2 for each of the three values.
  EXPECT_EQ(b.GetSizeInBytes(), 16u);
  EXPECT_EQ(b.String(), "{1,2,3}");
  EXPECT_EQ(b.Rank(0), 0u);
  EXPECT_EQ(b.Rank(100), 3u);
  b.Remove(3);
  // Positions count from 0, so with two values held position 2 is the first one out of range.
  EXPECT_EQ(b.Select(2).error().str(), "can't find 2th integer in a bitmap with only 2 items");
  Bitmap single;
  single.Add(1 << 16);
  EXPECT_TRUE(single.CheckedRemove(1 << 16));
  EXPECT_EQ(single.highlowcontainer.size(), 0);

  Bitmap ranges;
  // A start equal to or above the end is an empty range and changes nothing.
  ranges.AddRange(10, 10);
  ranges.Flip(7, 3);
  EXPECT_TRUE(ranges.IsEmpty());
  ranges.AddRange(0, 65536);
  Statistics s = ranges.Stats();
  EXPECT_EQ(s.RunContainers, 1u);
  EXPECT_EQ(s.RunContainerValues, 65536u);
  EXPECT_EQ(s.RunContainerBytes, 52u);
  ranges.Flip(0, 65536);
  EXPECT_TRUE(ranges.IsEmpty());  // flipping every value of a key drops it

  Bitmap all;
  all.AddRange(0, uint64_t{1} << 32);
  // 2^32 values, one more than a 32-bit count can express.
  EXPECT_EQ(all.GetCardinality(), uint64_t{1} << 32);
  EXPECT_EQ(all.highlowcontainer.size(), 65536);
  // Starts past the last 32-bit value, so nothing may go. Cut to 32 bits, the bounds would wrongly
  // remove 5 to 13.
  all.RemoveRange((uint64_t{1} << 32) + 5, (uint64_t{1} << 32) + 14);
  EXPECT_EQ(all.GetCardinality(), uint64_t{1} << 32);
  // An end past the domain is accepted for removal, leaving 0 to 99.
  all.RemoveRange(100, uint64_t{1} << 40);
  EXPECT_EQ(all.GetCardinality(), 100u);

  Bitmap many;
  many.AddRange(0, 262145);
  std::string text = many.String();
  // The text stops after 262144 values: 262143 commas between them and one before the dots. A
  // bitmap of exactly that many values, below, gets no dots.
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 262144);
  EXPECT_TRUE(text.ends_with(",262143,...}"));
  Bitmap exact;
  exact.AddRange(0, 262144);
  EXPECT_TRUE(exact.String().ends_with(",262143}"));

  std::vector<uint32_t> none;
  auto it = many.ManyIterator();
  // An empty buffer takes nothing and must not move the iterator, so the next read still starts at
  // 0.
  EXPECT_EQ(it->NextMany(none), 0);
  // More than the 65536 values of one key, so a single call has to continue into the next
  // container.
  std::vector<uint32_t> out(70000);
  EXPECT_EQ(it->NextMany(out), 70000);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[69999], 69999u);

  Bitmap asRun, asArray;
  asRun.AddRange(100, 200);
  asRun.RunOptimize();
  for (uint32_t v = 100; v < 200; ++v) asArray.Add(v);
  EXPECT_TRUE(asRun.Equals(asArray));
}

// The count walks the containers several at a time: every kind must be
// counted in every place of a step and in the rest after the last step,
// a run container also while its own count is not yet known.
TEST(Bitmap, CardinalityOfEveryKindInEveryPlace) {
  for (int containers = 0; containers <= 9; ++containers) {
    // Moving the first kind puts each kind in each position. With three containers and first kind
    // 0 the count is 1 + 5000 + 22 = 5023.
    for (int firstKind = 0; firstKind < 3; ++firstKind) {
      Bitmap b;
      uint64_t expected = 0;
      for (int k = 0; k < containers; ++k) {
        uint32_t key = static_cast<uint32_t>(k) << 16;
        switch ((firstKind + k) % 3) {
          case 0:  // an array of k + 1 values
            for (uint32_t v = 0; v <= static_cast<uint32_t>(k); ++v) b.Add(key | v * 3);
            expected += static_cast<uint64_t>(k) + 1;
            break;
          case 1:  // a bitmap of 5000 values
            for (uint32_t v = 0; v < 5000; ++v) b.Add(key | v * 2);
            expected += 5000;
            break;
          default:  // a run, its count not yet summed
            b.AddRange(key + 10, key + 30 + static_cast<uint64_t>(k));
            expected += 20 + static_cast<uint64_t>(k);
        }
      }
      // Counted before `ToArray` runs, so that listing the values cannot have settled a run's
      // count first.
      EXPECT_EQ(b.GetCardinality(), expected) << containers << " containers, first kind " << firstKind;
      EXPECT_EQ(b.GetCardinality(), b.ToArray().size());
    }
  }
}

// Receiver and argument are the same object, so an operation must not lose entries it has yet to
// read from its argument.
TEST(Bitmap, SetOperationsWithItself) {
  Bitmap b;
  b.AddRange(5, 200000);
  b.Add(1u << 30);
  Bitmap same = b.Clone();
  b.And(b);
  EXPECT_TRUE(b.Equals(same));
  b.Or(b);
  EXPECT_TRUE(b.Equals(same));
  Bitmap x = b.Clone();
  x.Xor(x);
  EXPECT_TRUE(x.IsEmpty());
  Bitmap y = b.Clone();
  y.AndNot(y);
  EXPECT_TRUE(y.IsEmpty());
  Bitmap other = b.Clone();
  // Equal values in a separate bitmap must cancel out as well, leaving no empty containers behind.
  other.Xor(b);
  EXPECT_TRUE(other.IsEmpty());
}

TEST(Bitmap, FastOrRepairsCommonKeys) {
  Bitmap a, b;
  for (uint32_t v = 0; v < 10; ++v) a.Add(v);
  for (uint32_t v = 100; v < 120; ++v) b.Add(v);
  Bitmap* two[] = {&a, &b};
  Bitmap u = FastOr(two);
  // 10 and 20 separate values make 30, few enough that the repaired union must be an array.
  EXPECT_EQ(u.highlowcontainer.getContainerAtIndex(0)->containerType(), contype::array);
  EXPECT_EQ(u.GetCardinality(), 30u);
  Bitmap c, d;
  c.AddRange(0, 40000);
  // The ranges overlap in 30000 to 39999, so adding the two counts would give 75536. The repair
  // must find 65536 and turn the full container into a run.
  d.AddRange(30000, 65536);
  Bitmap* cover[] = {&c, &d};
  Bitmap full = FastOr(cover);
  EXPECT_TRUE(full.highlowcontainer.getContainerAtIndex(0)->isFull());
  EXPECT_EQ(full.highlowcontainer.getContainerAtIndex(0)->containerType(), contype::run);
}

TEST(Bitmap, WholeBitmapOperationsOfARunContainer) {
  // Both ends are included: the container holds 0, 1, 2 and 3. The value 70000 lies under key 1,
  // so `And` drops it while `Or` and `Xor` keep it.
  auto rc = newRunContainer16Range(0, 3);
  Bitmap b;
  b.Add(2);
  b.Add(70000);
  EXPECT_EQ(Xor(*rc, b).ToArray(), (std::vector<uint32_t>{0, 1, 3, 70000}));
  EXPECT_EQ(And(*rc, b).ToArray(), (std::vector<uint32_t>{2}));
  EXPECT_EQ(Or(*rc, b).ToArray(), (std::vector<uint32_t>{0, 1, 2, 3, 70000}));
  auto top = newRunContainer16Range(65530, 65535);
  // Six values from 65530 to 65535, the highest a container can hold, plus the two in b.
  EXPECT_EQ(Or(*top, b).GetCardinality(), 8u);
}

TEST(BitmapDeathTest, RangesPastTheDomainAreFatal) {
  Bitmap b;
  // An end of exactly 2^32 is allowed, as it is exclusive; one more is fatal.
  EXPECT_DEATH(b.AddRange(0, (uint64_t{1} << 32) + 1), "rangeEnd-1 > MaxUint32");
  EXPECT_DEATH(b.Flip(0, (uint64_t{1} << 32) + 1), "rangeEnd > MaxUint32\\+1");
  // -1 is widened with its sign and becomes 2^64 - 1, far past the domain. Either message is
  // accepted, so the test does not depend on which bound is checked first.
  EXPECT_DEATH(b.FlipInt(-1, 5), "rangeEnd > MaxUint32\\+1|rangeStart > MaxUint32\\+1");
}

}  // namespace
}  // namespace korvand::roaring
