// The bitmap container: its kind changes at 4096 and at the full chunk,
// negation's counting strategies, searches, iterators, offsets and the word
// utilities.
#include "pkg/cpu/cpu.h"
#include "roaring/kernels.h"
#include "roaring/testing/containers.h"

namespace korvand::roaring::testing {
namespace {

// The cast wraps at 65536, so callers keep step * (count - 1) below that; otherwise values would
// wrap round and could fold together, leaving fewer than count. The widest use here, 5000 values
// 13 apart, ends at 64987.
Model spaced(int count, int step = 2) {
  Model m;
  for (int i = 0; i < count; ++i) m.insert(static_cast<uint16_t>(step * i));
  return m;
}

// An array holds up to 4096 values, so the tests sit on both sides of that limit: 4097 less one
// converts, 4098 less one does not.
TEST(BitmapContainer, RemovalDownTo4096ValuesMakesAnArray) {
  ContainerPtr r = makeBitmap(spaced(4097))->iremoveReturnMinimized(0);
  EXPECT_EQ(r->containerType(), contype::array);
  EXPECT_EQ(r->getCardinality(), 4096);
  auto b = makeBitmap(spaced(4098));
  // With 4097 values left the receiver stays a bitmap, and the returned pointer must be the very
  // same object, not a copy.
  EXPECT_EQ(b->iremoveReturnMinimized(0), b);
  EXPECT_EQ(b->iremoveReturnMinimized(1), b);  // absent: nothing changes
  EXPECT_EQ(b->getCardinality(), 4097);
  // 0 is already gone, so 2 and 4 are the next members present; taking both brings 4097 to 4095,
  // below the limit, without a conversion.
  EXPECT_TRUE(b->iremove(2));
  EXPECT_TRUE(b->iremove(4));
  EXPECT_EQ(b->containerType(), contype::bitmap);  // iremove alone never changes the kind
  EXPECT_EQ(b->getCardinality(), 4095);

  // Only even values are set, so [0, 1808) covers 904 of them and leaves 4096, an array. Stopping
  // at 1806 removes 903 and leaves 4097, still a bitmap.
  EXPECT_EQ(makeBitmap(spaced(5000))->iremoveRange(0, 2 * 904)->containerType(), contype::array);
  EXPECT_EQ(makeBitmap(spaced(5000))->iremoveRange(0, 2 * 903)->containerType(), contype::bitmap);
}

// The kind of a full result depends on the operation: iaddReturnMinimized and ior give a run
// container, while iaddRange and or_ leave a bitmap holding the whole chunk. Callers cannot take a
// full container to be a run.
TEST(BitmapContainer, FillingTheLastGapGivesAFullRunOrAFullBitmap) {
  Model almost = rangeModel(0, maxCapacity);
  almost.erase(777);
  ContainerPtr full = makeBitmap(almost)->iaddReturnMinimized(777);
  EXPECT_EQ(full->containerType(), contype::run);
  EXPECT_TRUE(full->isFull());
  ContainerPtr ranged = makeBitmap(almost)->iaddRange(0, maxCapacity);
  EXPECT_EQ(ranged->containerType(), contype::bitmap);
  EXPECT_EQ(ranged->getCardinality(), maxCapacity);

  Model gaps = rangeModel(0, maxCapacity);
  // The gaps lie in the first word, in the middle and at the very last bit, so the union has to
  // reach both ends of the chunk to become full.
  for (uint16_t v : {3, 999, 65535}) gaps.erase(v);
  auto operand = makeArray({3, 999, 65535});
  ContainerPtr newUnion = makeBitmap(gaps)->or_(*operand);
  EXPECT_EQ(newUnion->containerType(), contype::bitmap);
  EXPECT_EQ(newUnion->getCardinality(), maxCapacity);
  ContainerPtr inPlace = makeBitmap(gaps)->ior(*operand);
  EXPECT_EQ(inPlace->containerType(), contype::run);
  EXPECT_TRUE(inPlace->isFull());
}

// The spans include the whole chunk, exactly half of it (32768), one value more than half, and a
// single value, so a choice of counting method by span length is exercised on both sides of the
// half. Starting at 100 puts the ends inside words.
TEST(BitmapContainer, NegationCountsBySpan) {
  Model m = spaced(5000, 13);
  struct Case {
    int first, endx;
  };
  for (Case c : {Case{0, 65536}, Case{100, 100 + 32768}, Case{100, 100 + 32769}, Case{0, 1}}) {
    Model want = m;
    for (int v = c.first; v < c.endx; ++v) {
      // Toggles v in the model: erase returns 0 when v was absent, and only then is it inserted.
      if (!want.erase(static_cast<uint16_t>(v))) want.insert(static_cast<uint16_t>(v));
    }
    ContainerPtr r = makeBitmap(m)->inot(c.first, c.endx);
    expectHolds(*r, want);
    // The expected kind comes from the model's size. Each of these four spans leaves more than
    // 4096 values, even {0, 1}, which just drops 0 and leaves 4999; the array outcome is covered
    // by the small case below.
    EXPECT_EQ(r->containerType(), want.size() > 4096 ? contype::bitmap : contype::array);
  }
  EXPECT_EQ(makeBitmap(m)->inot(0, 65536)->getCardinality(), 65536 - 5000);
  // A small result is an array.
  ContainerPtr small = makeBitmap(rangeModel(0, 5000))->inot(0, 4000);
  // Flipping [0, 4000) clears it and leaves 4000 to 4999, which is 1000 values.
  EXPECT_EQ(small->containerType(), contype::array);
  expectHolds(*small, rangeModel(4000, 5000));
}

TEST(BitmapContainer, SearchesAndOrderStatistics) {
  auto empty = makeBitmap({});
  // An empty container answers with the opposite ends of the range, 65535 as minimum and 0 as
  // maximum. Both are also valid members, so a caller must check the count first, as the reverse
  // iterator does before it asks for the maximum.
  EXPECT_EQ(empty->minimum(), 65535);
  EXPECT_EQ(empty->maximum(), 0);
  EXPECT_FALSE(empty->getReverseIterator()->hasNext());
  auto b = makeBitmap({64, 65});
  // selectInt counts from 0: with two members, index 1 is the last and index 2 gives -1.
  EXPECT_EQ(b->selectInt(2), -1);
  EXPECT_EQ(b->selectInt(1), 65);
  // rank counts the members up to and including x, so rank(64) is already 1.
  EXPECT_EQ(b->rank(65535), 2);
  EXPECT_EQ(b->rank(64), 1);
  // A start just outside the chunk, 65536 going up or -1 going down, is accepted and gives -1, so
  // loops may step past either end without a check of their own.
  EXPECT_EQ(b->NextSetBit(65536), -1);
  EXPECT_EQ(b->NextSetBit(66), -1);
  EXPECT_EQ(b->PrevSetBit(-1), -1);
  // The search includes its starting bit. From 64 it finds bit 0 of the second word; from 63 it
  // sees only the empty first word.
  EXPECT_EQ(b->PrevSetBit(65), 65);
  EXPECT_EQ(b->PrevSetBit(64), 64);
  EXPECT_EQ(b->PrevSetBit(63), -1);
  auto it = b->getReverseIterator();
  EXPECT_EQ(it->next(), 65);
  EXPECT_EQ(it->next(), 64);
  EXPECT_FALSE(it->hasNext());
  auto edges = makeBitmap({0, 63, 64, 65535});
  EXPECT_EQ(edges->getCardinalityInRange(0, 65536), 4);
  // The end is excluded: [1, 64) counts only 63, [63, 65) counts one bit on each side of a word
  // border, and [65, 65535) leaves out the last value.
  EXPECT_EQ(edges->getCardinalityInRange(1, 64), 1);
  EXPECT_EQ(edges->getCardinalityInRange(63, 65), 2);
  EXPECT_EQ(edges->getCardinalityInRange(65, 65535), 0);
}

TEST(BitmapContainer, BatchIteratorStopsAtTheEnd) {
  auto b = makeBitmap({1, 64, 200});
  auto many = b->getManyIterator();
  // The buffer has exactly as many slots as there are values, so the first call cannot tell that
  // it reached the end; the next must return 0, and go on returning 0 when repeated.
  std::vector<uint32_t> buf(3);
  EXPECT_EQ(many->nextMany(0x10000, buf), 3);
  // Each value is joined to the high half given in the call: 200 is 0xc8, which becomes 0x100c8.
  EXPECT_EQ(buf, (std::vector<uint32_t>{0x10001, 0x10040, 0x100c8}));
  EXPECT_EQ(many->nextMany(0x10000, buf), 0);
  EXPECT_EQ(many->nextMany(0x10000, buf), 0);
}

// The listing forms write whole blocks of values at a time: every value in
// order, none lost at a block or word edge, nothing past the output's end.
TEST(BitmapContainer, ListingsHoldEveryValueInOrder) {
  // The mix gives words of different density: two values in three, stretches of 40 consecutive
  // values at each thousand, and word 10 (640 to 703) completely full.
  Model m;
  for (int v = 0; v < maxCapacity; ++v) {
    if (v % 3 != 0 || v % 1000 < 40 || (v >= 640 && v < 704)) m.insert(static_cast<uint16_t>(v));
  }
  auto b = makeBitmap(m);
  std::vector<uint32_t> want;
  for (uint16_t v : m) want.push_back(0x30000u | v);
  std::vector<uint32_t> filled(want.size());
  b->fillLeastSignificant16bits(filled, 0, 0x30000);
  EXPECT_EQ(filled, want);
  // Buffer sizes just below, at and above 64 make batches end inside a word, so the iterator has
  // to carry the unread bits of that word into the next call.
  for (size_t room : {1, 63, 64, 65, 100, 256}) {
    SCOPED_TRACE(room);
    std::vector<uint32_t> batched, buf(room);
    auto many = b->getManyIterator();
    // The final batch may be shorter than the buffer, whose tail still holds older values, so only
    // the first n entries are taken.
    for (int n; (n = many->nextMany(0x30000, buf)) > 0;) batched.insert(batched.end(), buf.begin(), buf.begin() + n);
    EXPECT_EQ(batched, want);
  }
}

TEST(BitmapContainer, IntersectsFindsOneCommonValueAnywhere) {
  // The positions are the edges of the first word, the start of the second, both sides of the
  // first eight-word step of intersectsBitmap (8 * 64 = 512) and the last bit of the chunk.
  for (int common : {0, 63, 64, 511, 512, 65535}) {
    SCOPED_TRACE(common);
    Model left = spaced(5000, 13), right;
    for (uint16_t v : left) right.insert(static_cast<uint16_t>(v + 1));  // shifted by one: disjoint
    EXPECT_FALSE(makeBitmap(left)->intersects(*makeBitmap(right)));
    left.insert(static_cast<uint16_t>(common));
    right.insert(static_cast<uint16_t>(common));
    EXPECT_TRUE(makeBitmap(left)->intersects(*makeBitmap(right)));
  }
}

TEST(BitmapContainer, OffsetsShiftBitsAcrossWordsAndPastTheChunk) {
  struct Case {
    Model values;
    uint16_t offset;
    Model low, high;
  };
  // A shifted value above 65535 moves to the high container, less 65536. With offset 64, 65535
  // becomes 65599 and lands at 63; with offset 100, 65500 becomes 65600 and lands at 64, while 5
  // stays low as 105. Offset 1 carries a bit from 63 into the next word, and 64 moves whole words.
  std::vector<Case> cases{
      {{63, 64}, 1, {64, 65}, {}},
      {{65535}, 1, {}, {0}},
      {{0, 63, 65535}, 64, {64, 127}, {63}},
      {{5, 65500}, 100, {105}, {64}},
  };
  for (const Case& c : cases) {
    auto [low, high] = makeBitmap(c.values)->addOffset(c.offset);
    // Both halves are bitmaps however few values they hold, even the empty ones here, so the
    // caller must look at the count before keeping one.
    EXPECT_EQ(low->containerType(), contype::bitmap);
    EXPECT_EQ(high->containerType(), contype::bitmap);
    expectHolds(*low, c.low);
    expectHolds(*high, c.high);
  }
}

TEST(BitmapContainer, CardinalityOfAUnionWithAnArray) {
  Model m = spaced(5000);
  auto operand = makeArray({0, 2, 4, 6, 1, 3, 5, 7, 9, 11});  // 4 members
  operand->content = {0, 1, 2, 3, 4, 5, 6, 7, 9, 11};
  // The six odd values are new to the bitmap and the four even ones are not: 5000 + 6.
  EXPECT_EQ(makeBitmap(m)->orCardinality(*operand), 5006);
}

TEST(BitmapContainer, TextFormHasNoBraces) {
  // The separator follows each value, the last one included.
  EXPECT_EQ(makeBitmap({5, 7})->String(), "5, 7, ");
  EXPECT_EQ(makeBitmap({})->String(), "");
}

TEST(BitmapContainer, ChoiceOfKind) {
  // 4097 values spaced two apart stay a bitmap (16,390 > 8224).
  EXPECT_EQ(makeBitmap(spaced(4097))->toEfficientContainer()->containerType(), contype::bitmap);
  auto b = makeBitmap(spaced(4097));
  // When a bitmap is already the best choice, the same object comes back.
  EXPECT_EQ(b->toEfficientContainer(), b);
  EXPECT_EQ(makeBitmap(rangeModel(0, 10000))->toEfficientContainer()->containerType(), contype::run);
  // 100 values two apart are 100 runs, each needing a start and a length, while an array needs one
  // number per value, so the array is smaller.
  EXPECT_EQ(makeBitmap(spaced(100))->toEfficientContainer()->containerType(), contype::array);
}

TEST(BitmapContainer, RunsAreCountedAcrossWordsAndAtTheChunkEnds) {
  // Runs that end on, or cross, the borders of words, of the eight-word
  // steps of the vector count (512, 65024) and of the chunk.
  struct Case {
    const char* name;
    // Ranges of one case may overlap: {500, 520} and {511, 513} merge in the model into a single
    // run, which is why the expected count is taken from the model and not from this list.
    std::vector<std::pair<int, int>> runs;  // [first, endx)
  };
  std::vector<Case> cases{
      {"first value alone", {{0, 1}}},
      {"last value alone", {{65535, 65536}}},
      {"whole chunk", {{0, 65536}}},
      {"across one word border", {{60, 70}}},
      {"ends on a word's top bit", {{100, 128}, {129, 130}}},
      {"starts on a word's bit 0", {{128, 140}}},
      {"across an eight-word step", {{500, 520}, {511, 513}}},
      {"ends on the last step's border", {{65000, 65024}}},
      {"crosses into the last step", {{65020, 65030}, {65535, 65536}}},
      {"in the last step up to the end", {{65024, 65536}}},
      {"every other value", {}},
  };
  // Fills the last case with the even values, 32768 separate runs, the most a chunk can hold.
  for (int v = 0; v < maxCapacity; v += 2) cases.back().runs.push_back({v, v + 1});
  for (const Case& c : cases) {
    Model m;
    for (auto [first, endx] : c.runs) {
      for (int v = first; v < endx; ++v) m.insert(static_cast<uint16_t>(v));
    }
    int want = 0;
    // Counts the values that end a run: those with no successor in the model, or whose successor
    // is not the next number.
    for (auto it = m.begin(); it != m.end(); ++it) want += std::next(it) == m.end() || *std::next(it) != *it + 1;
    auto b = makeBitmap(m);
    EXPECT_EQ(b->numberOfRuns(), want) << c.name;
    EXPECT_EQ(static_cast<int>(countRunsOfWords(b->words().data())), want) << c.name;
    // The runs themselves, by both makers of a run container from a bitmap.
    std::vector<interval16> runs;
    for (auto it = m.begin(); it != m.end();) {
      auto last = it;
      while (std::next(last) != m.end() && *std::next(last) == *last + 1) ++last;
      // The second field is the last value minus the first, not the number of values: a lone value
      // has 0, and the whole chunk has 65535, which still fits 16 bits.
      runs.push_back({*it, static_cast<uint16_t>(*last - *it)});
      it = std::next(last);
    }
    EXPECT_EQ(valuesOf(*newRunContainer16FromBitmapContainer(*b)), valuesOf(m)) << c.name;
    // The wide lister is called only where the CPU reports AVX-512. Its output has room for
    // exactly the expected runs.
    if (cpu::atLeast(cpu::Level::avx512)) {
      std::vector<interval16> listed(runs.size());
      listRunsWide(b->words().data(), listed.data());
      EXPECT_EQ(listed, runs) << c.name;
    }
    ContainerPtr efficient = b->toEfficientContainer();
    // Not every case is best stored as runs; the alternating one is not, as 32768 runs take far
    // more room than the bitmap. For other kinds only the contents are compared.
    if (efficient->containerType() == contype::run) {
      EXPECT_EQ(std::vector<interval16>(asRun(*efficient).iv.begin(), asRun(*efficient).iv.end()), runs) << c.name;
    }
    expectHolds(*efficient, m);
  }
  EXPECT_EQ(makeBitmap({})->numberOfRuns(), 0);
}

// Word utilities.

TEST(BitmapWords, RangeChangesTouchExactlyTheirBits) {
  // The steps down to the count of an empty range work on the same words in turn, so each expected
  // value depends on the ones before it.
  std::vector<uint64_t> words(4, 0);
  flipBitmapRange(words, 3, 5);
  EXPECT_EQ(words[0], 0b11000u);
  setBitmapRange(words, 100, 128);
  // Bit 100 is bit 36 of the second word, and the range runs to bit 127, its top bit.
  EXPECT_EQ(words[1], ~uint64_t{0} << 36);  // the last word's top bit set
  // The return value is the change in the count: 2 bits (3 and 4) and 28 bits (100 to 127) were
  // already set, so 226 are new.
  EXPECT_EQ(setBitmapRangeAndCardinalityChange(words, 0, 256), 256 - 2 - 28);
  EXPECT_EQ(resetBitmapRangeAndCardinalityChange(words, 60, 70), -10);
  // The first ten bits were just cleared and get set, the other ten were set and get cleared, so
  // the count does not change.
  EXPECT_EQ(flipBitmapRangeAndCardinalityChange(words, 60, 80), 10 - 10);
  EXPECT_EQ(wordCardinalityForBitmapRange(words, 5, 5), 0);
  std::vector<uint64_t> flips(4, 0);
  for (auto [start, end] : std::vector<std::pair<int, int>>{{0, 256}, {63, 65}, {64, 128}, {1, 2}, {5, 5}}) {
    // Alternating bits make each flip of two or more bits both set and clear some, and the
    // expected words are built one bit at a time.
    std::vector<uint64_t> w(4, 0x5555555555555555ULL);
    std::vector<uint64_t> want = w;
    for (int i = start; i < end; ++i) want[i / 64] ^= uint64_t{1} << (i % 64);
    flipBitmapRange(w, start, end);
    EXPECT_EQ(w, want) << start << " " << end;
  }
}

TEST(BitmapWords, BitPositionsAndLeadingZeros) {
  // Zero gives 63, the same as the word 1, so a caller that must tell them apart has to test for
  // zero first.
  EXPECT_EQ(clz(0), 63);
  EXPECT_EQ(clz(1), 63);
  EXPECT_EQ(clz(uint64_t{1} << 63), 0);
  EXPECT_EQ(clz(0x00ff000000000000ULL), 8);
  uint64_t w = 0x8000000100010081ULL;  // bits 0, 7, 16, 32, 63
  int positions[] = {0, 7, 16, 32, 63};
  // j counts set bits from 0, starting at the lowest.
  for (int j = 0; j < 5; ++j) EXPECT_EQ(selectBitPosition(w, j), positions[j]);
  // The sets are {2, 3, 64} and {1, 3, 64}. Their intersection is 3 and 64, their symmetric
  // difference 1 and 2, and the first without the second is just 2. The output has room to spare,
  // so only the entries written by each call are checked.
  std::vector<uint64_t> a{0b1100, 1}, b{0b1010, 1};
  std::vector<uint16_t> out(3);
  fillArrayAND(out, a, b);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 64);
  fillArrayXOR(out, a, b);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  fillArrayANDNOT(out, a, b);
  EXPECT_EQ(out[0], 2);
  EXPECT_TRUE(bitmapEquals(a, a));
  EXPECT_FALSE(bitmapEquals(a, b));
  // Differing lengths compare unequal even when the shared words match.
  EXPECT_FALSE(bitmapEquals(a, std::vector<uint64_t>{0b1100}));
}

TEST(BitmapContainerDeathTest, ContractBreaches) {
  std::vector<uint64_t> a(2), b(3);
  std::vector<uint16_t> out(10);
  EXPECT_DEATH(fillArrayAND(out, a, b), "array lengths don't match");
  auto empty = makeBitmap({});
  auto it = empty->getReverseIterator();
  // Calling next on an exhausted iterator ends the process, so hasNext must come first. The
  // expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(it->next(), "reverseBitmapContainerShortIterator.next\\(\\) going beyond what is available");
}

// The result's kind follows from the operation and the count, and an in-place operation gives back
// its receiver only while the kind stays the same; otherwise the caller must take the returned
// container. So b&=a, whose result is an array, yields another object.
TEST(ContainerKinds, ResultKindsOfArrayAndBitmapPairings) {
  const Model a100 = spaced(100, 3), a3000 = spaced(3000, 3), a2000off = spaced(2000, 5);
  const Model b6000 = spaced(6000, 7), b9000 = spaced(9000, 7), b5000 = rangeModel(1000, 6000);
  // The full chunk without the 100 values of a100, so a union with that array fills it exactly.
  Model missing = rangeModel(0, maxCapacity);
  for (uint16_t v : a100) missing.erase(v);
  const contype A = contype::array, B = contype::bitmap, R = contype::run;
  // Plain unions go by the real count: 3000 and 2000 values sum to 5000, but spaced(2000, 3) lies
  // inside a3000, so the union stays an array of 3000. The lazy union of arrays goes by the sum:
  // 100 + 1000 is above 1024 and gives a bitmap, though only 1000 values are distinct. Other rows
  // shrink below the limit, as 5000 - 1000 = 4000 for b^a small. The last flag is true only in
  // lazy rows that give a bitmap.
  std::vector<KindCase> cases{
      // array receiver, array operand
      {"or fits", A, a100, Op::Or, A, a3000, A, Self::other, false},
      {"or overlapping above limit", A, a3000, Op::Or, A, spaced(2000, 3), A, Self::other, false},
      {"or disjoint above limit", A, a3000, Op::Or, A, rangeModel(20000, 22000), B, Self::other, false},
      {"ior fits", A, a100, Op::Ior, A, a3000, A, Self::same, false},
      {"ior above limit", A, a3000, Op::Ior, A, rangeModel(20000, 22000), B, Self::other, false},
      {"lazyOR small", A, a100, Op::LazyOr, A, spaced(900, 3), A, Self::other, false},
      {"lazyOR above 1024", A, a100, Op::LazyOr, A, spaced(1000, 3), B, Self::other, true},
      {"lazyIOR", A, a100, Op::LazyIor, A, a3000, A, Self::same, false},
      {"and", A, a3000, Op::And, A, a2000off, A, Self::other, false},
      {"iand", A, a3000, Op::Iand, A, a2000off, A, Self::same, false},
      {"xor above limit", A, a3000, Op::Xor, A, rangeModel(20000, 22000), B, Self::other, false},
      {"andNot", A, a3000, Op::AndNot, A, a2000off, A, Self::other, false},
      {"iandNot", A, a3000, Op::IandNot, A, a2000off, A, Self::same, false},
      // array receiver, bitmap operand
      {"a|b", A, a100, Op::Or, B, b6000, B, Self::other, false},
      {"a|=b", A, a100, Op::Ior, B, b6000, B, Self::other, false},
      {"a lazy| b", A, a100, Op::LazyOr, B, b6000, B, Self::other, true},
      {"a lazy|= b", A, a100, Op::LazyIor, B, b6000, B, Self::other, false},
      {"a&b", A, a3000, Op::And, B, b6000, A, Self::other, false},
      {"a&=b", A, a3000, Op::Iand, B, b6000, A, Self::same, false},
      {"a^b large", A, a3000, Op::Xor, B, b9000, B, Self::other, false},
      {"a^b small", A, a100, Op::Xor, B, spaced(4100, 1), A, Self::other, false},
      {"a-b", A, a3000, Op::AndNot, B, b6000, A, Self::other, false},
      {"a-=b", A, a3000, Op::IandNot, B, b6000, A, Self::same, false},
      // bitmap receiver, array operand
      {"b|a", B, b6000, Op::Or, A, a100, B, Self::other, false},
      {"b|a fills", B, missing, Op::Or, A, a100, B, Self::other, false},
      {"b|=a", B, b6000, Op::Ior, A, a100, B, Self::same, false},
      {"b|=a fills", B, missing, Op::Ior, A, a100, R, Self::other, false},
      {"b lazy| a", B, b6000, Op::LazyOr, A, a100, B, Self::other, true},
      {"b lazy|= a", B, b6000, Op::LazyIor, A, a100, B, Self::same, true},
      {"b&a", B, b6000, Op::And, A, a3000, A, Self::other, false},
      {"b&=a", B, b6000, Op::Iand, A, a3000, A, Self::other, false},
      {"b^a large", B, b6000, Op::Xor, A, a100, B, Self::other, false},
      {"b^a small", B, b5000, Op::Xor, A, rangeModel(1000, 2000), A, Self::other, false},
      {"b-a large", B, b6000, Op::AndNot, A, a100, B, Self::other, false},
      {"b-a small", B, b5000, Op::AndNot, A, rangeModel(1000, 2000), A, Self::other, false},
      {"b-=a large", B, b6000, Op::IandNot, A, a100, B, Self::same, false},
      {"b-=a small", B, b5000, Op::IandNot, A, rangeModel(1000, 2000), A, Self::other, false},
      // bitmap receiver, bitmap operand
      {"b|b", B, b6000, Op::Or, B, b9000, B, Self::other, false},
      {"b|b full", B, rangeModel(0, 40000), Op::Or, B, rangeModel(30000, 65536), R, Self::other, false},
      {"b|=b", B, b6000, Op::Ior, B, b9000, B, Self::same, false},
      {"b|=b full", B, rangeModel(0, 40000), Op::Ior, B, rangeModel(30000, 65536), R, Self::other, false},
      {"b lazy| b", B, b6000, Op::LazyOr, B, b9000, B, Self::other, true},
      {"b lazy|= b", B, b6000, Op::LazyIor, B, b9000, B, Self::same, true},
      {"b&b large", B, b9000, Op::And, B, b9000, B, Self::other, false},
      {"b&b small", B, b6000, Op::And, B, b5000, A, Self::other, false},
      {"b&=b large", B, b9000, Op::Iand, B, b9000, B, Self::same, false},
      {"b&=b small", B, b6000, Op::Iand, B, b5000, A, Self::other, false},
      {"b^b full", B, rangeModel(0, 40000), Op::Xor, B, rangeModel(40000, 65536), R, Self::other, false},
      {"b^b large", B, b6000, Op::Xor, B, b5000, B, Self::other, false},
      {"b^b small", B, b5000, Op::Xor, B, rangeModel(1000, 6001), A, Self::other, false},
      {"b-b large", B, b9000, Op::AndNot, B, b5000, B, Self::other, false},
      {"b-b small", B, b5000, Op::AndNot, B, rangeModel(0, 5000), A, Self::other, false},
      {"b-=b large", B, b9000, Op::IandNot, B, b5000, B, Self::same, false},
      {"b-=b small", B, b5000, Op::IandNot, B, rangeModel(0, 5000), A, Self::other, false},
  };
  expectKinds(cases);
}

}  // namespace
}  // namespace korvand::roaring::testing
