// The generated codecs of every type: their byte and stream forms, the size
// bound, keys in any order and form, and the checks of container contents.
#include <gtest/gtest.h>

#include "roaring/testing/msgpack.h"

namespace korvand::roaring {
namespace {

using namespace testing;

// The writers fill at raw pointers, so Msgsize is both the reservation and the room they may use.
// A size that fell short would let them write past the buffer.
TEST(MsgpackForm, MarshalGrowsByTheSizeBound) {
  arrayContainer ac({1, 2, 3});
  // Three bytes a value, the widest form of 16 bits: 14 + 3 * 3 = 23. These small values take one
  // byte each, so the map itself is only 13 bytes.
  EXPECT_EQ(Msgsize(ac), 14u + 9);
  Bytes fresh = MarshalMsg(ac, {});
  EXPECT_EQ(fresh.capacity(), Msgsize(ac));
  EXPECT_LE(fresh.size(), Msgsize(ac));
  Bytes prefix{1, 2};
  prefix.shrink_to_fit();
  Bytes grown = MarshalMsg(ac, prefix);
  // Growth takes the larger of twice the old capacity and the exact need: max(4, 2 + 23) = 25.
  // Shrinking the prefix first pins its capacity to 2, which makes the figure predictable.
  EXPECT_EQ(grown.capacity(), std::max<size_t>(2 * 2, 2 + Msgsize(ac)));
  EXPECT_EQ(grown[0], 1);
  EXPECT_EQ(grown[1], 2);
  auto rc = newRunContainer16Range(0, 9);
  EXPECT_LE(MarshalMsg(*rc, {}).size(), Msgsize(*rc));
  bitmapContainer bc;
  EXPECT_LE(MarshalMsg(bc, {}).size(), Msgsize(bc));
}

TEST(MsgpackForm, KeysInAnyOrderAndForm) {
  Bitmap want = BitmapOf(std::vector<uint32_t>{3, 70000});
  want.AddRange(200000, 200100);
  want.RunOptimize();
  // The even values below 10000 are 5000 values with no two adjacent, too many for an array and
  // poor as runs, so key 5 gets a bitmap container at index 3.
  for (uint32_t v = 0; v < 10000; v += 2) want.Add((5u << 16) + v);
  ASSERT_EQ(want.highlowcontainer.getContainerAtIndex(3)->containerType(), contype::bitmap);
  // Keys reversed everywhere, the bitmap container given through a bin key
  // and the envelope's "r" before "t".
  auto& ra = want.highlowcontainer;
  std::string envelopes;
  for (int i = 0; i < ra.size(); ++i) {
    const container& c = *ra.getContainerAtIndex(i);
    std::string raw;
    uint64_t t = 0;
    if (c.containerType() == contype::array) {
      t = 1;
      // Nine bytes go: the map header, the string header and the seven letters of "content". What
      // remains is the value list, which fixmap puts under its key again.
      raw = fixmap({{"content", str(MarshalMsg(asArray(c), {})).substr(9)}});
    } else if (c.containerType() == contype::run) {
      t = 2;
      // The writer puts "iv" first, its value starting after four bytes, and "card" last.
      // Searching from the back finds the key and not equal bytes inside the runs.
      std::string m = str(MarshalMsg(asRun(c), {}));
      size_t at = m.rfind("\xa4" "card");
      raw = fixmap({{"card", integer(c.getCardinality())}, {"iv", m.substr(4, at - 4)}});
    } else {
      t = 0;
      std::string m = str(MarshalMsg(asBitmap(c), {}));
      size_t at = m.find("\xa6" "bitmap");
      // A key in bin form cannot match the prefix that decodeBitmap compares in one step, so this
      // map goes through decodeMap. The word list comes first, then the "cardinality" entry cut
      // from between the map header and "bitmap".
      raw = "\x82\xc4\x06" "bitmap" + m.substr(at + 7) + m.substr(1, at - 1);
    }
    // Dropping the first byte of the one-element list leaves the bare integer.
    envelopes += fixmap({{"r", raw}, {"t", uints({t}).substr(1)}});
  }
  // 0x94 heads an array of four, one entry for each container; the keys and envelopes must agree
  // with it.
  std::string keys = "\x94";
  for (int i = 0; i < ra.size(); ++i) keys += uints({ra.getKeyAtIndex(i)}).substr(1);
  std::string stream = fixmap({{"conserz", "\x94" + envelopes}, {"copyOnWrite", "\xc2"},
                               {"needCopyOnWrite", falses(4)}, {"keys", keys}});
  Bitmap got;
  ASSERT_TRUE(readStream(got, frame(stream))) << readStream(got, frame(stream)).error().str();
  EXPECT_TRUE(got.Equals(want));
  for (int i = 0; i < ra.size(); ++i) {
    // Kinds are compared as well as values, so a container decoded into another kind with equal
    // contents would still fail here.
    EXPECT_EQ(got.highlowcontainer.getContainerAtIndex(i)->containerType(), ra.getContainerAtIndex(i)->containerType());
  }
}

TEST(MsgpackForm, IntervalLastMeasuresFromTheStartHeldThen) {
  interval16 iv;
  std::string inOrder = fixmap({{"start", "\x0a"}, {"last", "\x0f"}});
  ASSERT_TRUE(UnmarshalMsg(iv, bytesOf(inOrder)));
  EXPECT_EQ(iv, (interval16{10, 5}));
  // A new interval is needed: iv already holds start 10 and would give length 5 again. From start
  // 0, "last" 15 gives length 15, and the start then moves to 10, making 10..25.
  interval16 fresh;
  std::string reversed = fixmap({{"last", "\x0f"}, {"start", "\x0a"}});
  ASSERT_TRUE(UnmarshalMsg(fresh, bytesOf(reversed)));
  EXPECT_EQ(fresh, (interval16{10, 15}));
  EXPECT_EQ(hex(str(MarshalMsg(interval16{10, 5}, {}))), hex(inOrder));

  // In a stream: the run reads as 10..25.
  std::string run = fixmap({{"iv", "\x91" + reversed}, {"card", integer(16)}});
  Bitmap b;
  // "card" has to be 16, the count of 10..25, because the runs are checked against it once the
  // whole map is read.
  ASSERT_TRUE(readStream(b, frame(top(uints({0}), falses(1), {envelope(2, run)}))));
  EXPECT_EQ(b.GetCardinality(), 16u);
  EXPECT_TRUE(b.Contains(10));
  EXPECT_TRUE(b.Contains(25));
  EXPECT_FALSE(b.Contains(26));

  // A second list of runs in the same map reuses the first one's entries,
  // so a "last" alone measures from the start the first list gave: 10..20.
  std::string twice = fixmap({{"iv", "\x91" + inOrder}, {"iv", "\x91" + fixmap({{"last", "\x14"}})}, {"card", integer(11)}});
  Bitmap again;
  // Here "card" is 11, for the runs as the second list leaves them: 20 - 10 gives length 10, so 11
  // values.
  ASSERT_TRUE(readStream(again, frame(top(uints({0}), falses(1), {envelope(2, twice)}))));
  EXPECT_EQ(again.GetCardinality(), 11u);
  EXPECT_TRUE(again.Contains(10));
  EXPECT_TRUE(again.Contains(20));
  EXPECT_FALSE(again.Contains(21));
}

// The five operations of every type: the stream encoder writes the bytes
// of the byte encoder, within the size bound, and both decoders read them
// back to the same bytes.
template <class T>
void expectFiveOperations(const T& value, T into, T streamed) {
  // Results are compared as encoded bytes, so T needs no equality of its own. The two targets are
  // separate, so neither decoder can pass on what the other left behind.
  Bytes marshalled = MarshalMsg(value, {});
  EXPECT_LE(marshalled.size(), Msgsize(value));
  stringSink sink;
  ASSERT_FALSE(EncodeMsg(value, sink));
  EXPECT_EQ(hex(sink.out), hex(str(marshalled)));
  Result<std::span<const uint8_t>> rest = UnmarshalMsg(into, marshalled);
  ASSERT_TRUE(rest) << rest.error().str();
  // Nothing may be left over: the decoder has to consume exactly what the encoder wrote.
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(hex(str(MarshalMsg(into, {}))), hex(str(marshalled)));
  spanSource source(marshalled);
  ASSERT_FALSE(DecodeMsg(streamed, source));
  EXPECT_EQ(hex(str(MarshalMsg(streamed, {}))), hex(str(marshalled)));
}

TEST(MsgpackCodecs, EveryTypeHasFiveOperations) {
  auto array = testing::makeArray({5, 200, 1000});
  auto bitmap = testing::makeBitmap(testing::rangeModel(0, 5000));
  auto run = testing::makeRun(testing::rangeModel(10, 16));
  expectFiveOperations(*array, arrayContainer{}, arrayContainer{});
  expectFiveOperations(*bitmap, bitmapContainer{}, bitmapContainer{});
  expectFiveOperations(*run, runContainer16{}, runContainer16{});
  expectFiveOperations(interval16{10, 5}, interval16{}, interval16{});
  // The targets start as another kind, so a decoder that stored nothing would be noticed.
  expectFiveOperations(contype::run, contype::bitmap, contype::bitmap);
  expectFiveOperations(containerSerz{1, MarshalMsg(*array, {})}, containerSerz{}, containerSerz{});
  expectFiveOperations(containerSerz{}, containerSerz{}, containerSerz{});  // "r" travels as nil

  Bitmap b;
  b.AddRange(0, 70000);
  b.Add(1u << 20);
  roaringArray& ra = b.highlowcontainer;
  for (int i = 0; i < ra.size(); ++i) {
    const container& c = *ra.getContainerAtIndex(i);
    bool run = c.containerType() == contype::run;  // the others are arrays here
    // One envelope for each container, in index order, with the code matching the map inside: 2
    // for runs, 1 for arrays. A bitmap container would be misread by asArray, so the values above
    // must not produce one.
    ra.conserz.push_back({uint8_t(run ? 2 : 1), run ? MarshalMsg(asRun(c), {}) : MarshalMsg(asArray(c), {})});
  }
  expectFiveOperations(ra, roaringArray{}, roaringArray{});

  addHelper16 helper{3, 4, 5, {{1, 2}, {9, 0}}, nullptr};
  // First with a null run container, then below with one set, to cover both forms of the pointer
  // field.
  expectFiveOperations(helper, addHelper16{}, addHelper16{});
  helper.rc = run;
  expectFiveOperations(helper, addHelper16{}, addHelper16{});
}

TEST(MsgpackCodecs, TypeCodeForms) {
  EXPECT_EQ(hex(str(MarshalMsg(contype::run, {}))), "02");
  // 200 names no kind, yet the encoder writes it as it is; above 127 it needs the 0xcc prefix.
  EXPECT_EQ(hex(str(MarshalMsg(static_cast<contype>(200), {}))), "ccc8");
  contype t{};
  EXPECT_FALSE(UnmarshalMsg(t, bytesOf(unhex("cd0100"))));  // 256 does not fit
  // The value 1 would fit, but the code is read as unsigned, so the form alone is refused.
  EXPECT_FALSE(UnmarshalMsg(t, bytesOf(unhex("d001"))));    // a signed form
}

TEST(MsgpackCodecs, DecodedIteratorsContinueWhereTheOriginalStood) {
  auto bitmap = testing::makeBitmap({1, 7, 64, 900});
  bitmapContainerShortIterator it(bitmap.get());
  // Consumes 1, so the encoded state stands at 7, with values left in the same word and in later
  // ones.
  it.next();
  auto other = testing::makeBitmap({3});
  bitmapContainerShortIterator into(other.get());
  ASSERT_TRUE(UnmarshalMsg(into, MarshalMsg(it, {})));
  // Decoding must not write through the pointer the iterator was built on, since that container
  // belongs to someone else.
  EXPECT_EQ(testing::valuesOf(*other), (std::vector<uint16_t>{3}));  // decoded into a copy
  for (uint16_t want : {7, 64, 900}) {
    ASSERT_TRUE(into.hasNext());
    EXPECT_EQ(into.next(), want);
  }
  EXPECT_FALSE(into.hasNext());

  auto run = testing::makeRun({2, 3, 4, 10, 11});
  runIterator16 runs(run.get(), -1);
  // Three steps use up the run 2..4, so the state is taken at the boundary, where the next value
  // comes from the run 10..11.
  for (int k = 0; k < 3; ++k) runs.next();
  Bytes state = MarshalMsg(runs, {});
  // With no container to start from, the decoder has to supply one itself.
  runIterator16 decoded(nullptr, -1);
  spanSource source(state);
  ASSERT_FALSE(DecodeMsg(decoded, source));
  for (uint16_t want : {10, 11}) {
    ASSERT_TRUE(decoded.hasNext());
    EXPECT_EQ(decoded.next(), want);
  }
  EXPECT_FALSE(decoded.hasNext());

  // A nil container drops the reference.
  runIterator16 dropped(run.get(), -1);
  runIterator16 empty(nullptr, -1);
  ASSERT_TRUE(UnmarshalMsg(dropped, MarshalMsg(empty, {})));
  EXPECT_FALSE(dropped.hasNext());
  EXPECT_EQ(Msgsize(empty), 56u);
}

TEST(MsgpackCodecs, AZeroLengthKeyFailsInStreamsAndIsSkippedInBytes) {
  std::string map = fixmap({{"", "\x01"}, {"start", "\x0a"}, {"last", "\x0f"}});
  interval16 fromBytes;
  ASSERT_TRUE(UnmarshalMsg(fromBytes, bytesOf(map)));
  // Skipping drops the empty key together with its value; the entries after it are still read in
  // step, giving 15 - 10 = 5.
  EXPECT_EQ(fromBytes, (interval16{10, 5}));
  interval16 fromStream;
  spanSource source(bytesOf(map));
  Error err = DecodeMsg(fromStream, source);
  ASSERT_TRUE(err);
  // The error is the one for input that ends early, although the map is complete.
  EXPECT_EQ(err.str(), msgp::shortInput().str());
}

TEST(MsgpackCodecs, StreamDecodersOfContainersCheckTheirContents) {
  // The runs 10..11 and 5..6 hold four values, as "card" says, so their order is the only thing
  // left to fail on.
  std::string unsortedRuns = fixmap({{"iv", "\x92" + fixmap({{"start", "\x0a"}, {"last", "\x0b"}}) +
                                                fixmap({{"start", "\x05"}, {"last", "\x06"}})},
                                     {"card", integer(4)}});
  runContainer16 rc;
  spanSource source(bytesOf(unsortedRuns));
  Error err = DecodeMsg(rc, source);
  ASSERT_TRUE(err);
  EXPECT_NE(err.str().find("not in sorted order"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace korvand::roaring
