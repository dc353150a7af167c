// The MessagePack stream form: byte fixtures of the codecs after de-framing,
// the framing itself, round trips of every container kind and hostile input,
// one case per check of the reader.
#include <gtest/gtest.h>
#include <snappy.h>

#include <bit>
#include <random>

#include "pkg/crc32c/crc32c.h"
#include "roaring/byte_streams.h"
#include "roaring/container_testing.h"
#include "roaring/msgpack.h"
#include "roaring/snappy_framing.h"

namespace korvand::roaring {
namespace {

using msgp::Bytes;
using testing::hex;
using testing::unhex;

std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

// The whole text goes to the writer in one call, and the ten-byte stream identifier comes out
// before the first chunk. Tests that need bare chunks therefore cut it off with substr(10).
std::string frame(std::string_view plain) {
  stringSink sink;
  framedWriter w(sink);
  EXPECT_FALSE(w.write(bytesOf(plain)));
  return sink.out;
}

// Reads until the reader reports zero bytes, which marks the end of the stream. A framing error is
// returned to the caller, and the text gathered before it is dropped.
Result<std::string> deframe(std::string_view framed) {
  spanSource source(bytesOf(framed));
  framedReader r(source);
  std::string out;
  // Much smaller than the 65,536 bytes a chunk may hold, so a large chunk has to be handed out
  // over several reads without losing its tail.
  uint8_t buf[1000];
  for (;;) {
    Result<size_t> n = r.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Runs the writer and checks what must hold after every successful write: the count returned is 0
// although bytes were written, and no envelopes stay behind in conserz.
std::string writeStream(Bitmap& b) {
  stringSink sink;
  Result<int64_t> n = b.WriteToMsgpack(sink);
  EXPECT_TRUE(n);
  if (n) {
    EXPECT_EQ(*n, 0);
  }
  EXPECT_TRUE(b.highlowcontainer.conserz.empty());
  return sink.out;
}

std::string plainStream(Bitmap& b) { return deframe(writeStream(b)).value(); }

// Plain ends of byte streams, which neither lend nor take their memory: a
// source that hands out at most `most` bytes a read, and a sink.
class pieceSource final : public byteSource {
 public:
  pieceSource(std::string_view bytes, size_t most) : rest_(bytesOf(bytes)), most_(most) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    // The smallest of the room offered, the bytes left and the limit. Once nothing is left this
    // returns 0, which readers take as the end of input; a limit of 0 would say so at once, so
    // readStream keeps 0 to mean the input in memory.
    size_t n = std::min({out.size(), rest_.size(), most_});
    std::copy_n(rest_.begin(), n, out.begin());
    rest_ = rest_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> rest_;
  size_t most_;
};

class plainSink final : public byteSink {
 public:
  Error write(std::span<const uint8_t> bytes) override {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string out;
};

// Through an input in memory, whose chunks the reader borrows, or through
// a plain one handing out `piece` bytes at a time.
Result<int64_t> readStream(Bitmap& b, std::string_view framed, size_t piece = 0) {
  spanSource memory(bytesOf(framed));
  pieceSource plain(framed, piece);
  // Both sources are built, but one is read. Piece 0 picks the memory input, any other value the
  // plain source with that many bytes a read.
  Result<int64_t> n = piece == 0 ? b.ReadFromMsgpack(memory) : b.ReadFromMsgpack(plain);
  // Checked before the result is looked at, so a refused stream must leave conserz empty just as
  // an accepted one does.
  EXPECT_TRUE(b.highlowcontainer.conserz.empty());
  return n;
}

// Builders of the MessagePack values the tests feed to the reader.
void key(Bytes& b, std::string_view k) { msgp::appendKey(b, k); }
// The values must already be encoded, since they are pasted in after their keys unchecked. For
// example {{"start", "\x0a"}} becomes 81, the key a5 7374617274, then 0a. This lets tests nest
// maps, reorder fields or plant a value of the wrong type.
std::string fixmap(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  Bytes b;
  msgp::appendMapHeader(b, static_cast<uint32_t>(fields.size()));
  for (const auto& [k, v] : fields) {
    key(b, k);
    b.insert(b.end(), v.begin(), v.end());
  }
  return str(b);
}
// An array of unsigned values. With a single value the header is the one byte 91, so
// uints({v}).substr(1) yields the bare encoded value, a trick several builders and tests use.
std::string uints(std::initializer_list<uint64_t> values) {
  Bytes b;
  msgp::appendArrayHeader(b, static_cast<uint32_t>(values.size()));
  for (uint64_t v : values) msgp::appendUint(b, v);
  return str(b);
}
// Joins items that are already encoded behind an array header that counts them. Unlike uints, it
// encodes no item itself.
std::string array(std::initializer_list<std::string> items) {
  Bytes b;
  msgp::appendArrayHeader(b, static_cast<uint32_t>(items.size()));
  std::string out = str(b);
  for (const auto& s : items) out += s;
  return out;
}
// The signed form, which the counts "card" and "cardinality" need: above 127 the signed and
// unsigned encodings differ, and the reader of one refuses the other.
std::string integer(int64_t v) {
  Bytes b;
  msgp::appendInt(b, v);
  return str(b);
}
// The container's map goes in under "r" as a nested value, without a length around it. The code t
// is not checked, so tests can pass 3 or 256.
std::string envelope(uint64_t t, const std::string& raw) {
  Bytes b;
  msgp::appendUint(b, t);
  return fixmap({{"t", str(b)}, {"r", raw}});
}
std::string arrayMap(std::initializer_list<uint64_t> values) { return fixmap({{"content", uints(values)}}); }
// Takes runs as first and last value, both included, so {10, 20} holds 11 values. The count is
// passed separately so that a test can make it disagree with the runs.
std::string runMap(std::initializer_list<std::pair<uint64_t, uint64_t>> runs, int64_t card) {
  Bytes b;
  msgp::appendArrayHeader(b, static_cast<uint32_t>(runs.size()));
  std::string iv = str(b);
  // Writes "start" before "last". The order matters, because the decoder turns "last" into a
  // length using the start it holds at that moment.
  for (auto [start, last] : runs) iv += fixmap({{"start", uints({start}).substr(1)}, {"last", uints({last}).substr(1)}});
  return fixmap({{"iv", iv}, {"card", integer(card)}});
}
// An array of the given number of equal words. With word 1 each has just its lowest bit set, so
// 1024 words hold the 1024 values 0, 64, 128 and so on.
std::string wordsOf(size_t words, uint64_t word) {
  Bytes b;
  msgp::appendArrayHeader(b, static_cast<uint32_t>(words));
  for (size_t i = 0; i < words; ++i) msgp::appendUint(b, word);
  return str(b);
}
// The count, the number of words and their content are independent, so a test can break one of
// them and keep the others right.
std::string bitmapMap(int64_t card, size_t words, uint64_t word) {
  return fixmap({{"cardinality", integer(card)}, {"bitmap", wordsOf(words, word)}});
}
std::string falses(size_t n) {
  Bytes b;
  msgp::appendArrayHeader(b, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) msgp::appendBool(b, false);
  return str(b);
}
// The top map in the writer's field order, with the bitmap-wide copy-on-write flag false (c2). Its
// first byte is 84 for four fields; tests that append a fifth field replace it with 85.
std::string top(const std::string& keys, const std::string& flags, std::initializer_list<std::string> envelopes) {
  return fixmap({{"keys", keys}, {"needCopyOnWrite", flags}, {"copyOnWrite", "\xc2"}, {"conserz", array(envelopes)}});
}

TEST(MsgpackForm, ValueForms) {
  struct Case {
    int64_t value;
    const char* asUint;  // nullptr for negative values
    const char* asInt;
  };
  // The rows sit on both sides of each change of width. From 0 to 127 both forms are the same
  // single byte; 128 needs two bytes unsigned (cc80) but three signed (d10080), since a signed
  // byte ends at 127. Below zero, -32 is the last value in one byte, -128 the last in two.
  const Case cases[] = {
      {0, "00", "00"},           {127, "7f", "7f"},           {128, "cc80", "d10080"},
      {255, "ccff", "d100ff"},   {256, "cd0100", "d10100"},   {32767, "cd7fff", "d17fff"},
      {32768, "cd8000", "d200008000"}, {65535, "cdffff", "d20000ffff"}, {65536, "ce00010000", "d200010000"},
      {INT64_C(4294967296), "cf0000000100000000", "d30000000100000000"},
      {-1, nullptr, "ff"},       {-32, nullptr, "e0"},        {-33, nullptr, "d0df"},
      {-128, nullptr, "d080"},   {-129, nullptr, "d1ff7f"},   {-32769, nullptr, "d2ffff7fff"},
      {INT64_MIN, nullptr, "d38000000000000000"},
  };
  for (const Case& c : cases) {
    Bytes s;
    msgp::appendInt(s, c.value);
    EXPECT_EQ(hex(str(s)), c.asInt) << c.value;
    msgp::reader r(s);
    EXPECT_EQ(r.sint().value(), c.value);
    // Outside 0..127 the first byte tells signed from unsigned, and the unsigned reader must
    // refuse the signed one even where the value itself would fit.
    if (c.value < 0 || c.value > 127) {
      EXPECT_FALSE(msgp::reader(s).uint(UINT64_MAX)) << "a signed form read as unsigned " << c.value;
    }
    if (c.asUint == nullptr) continue;
    Bytes u;
    msgp::appendUint(u, static_cast<uint64_t>(c.value));
    EXPECT_EQ(hex(str(u)), c.asUint) << c.value;
    EXPECT_EQ(msgp::reader(u).uint(UINT64_MAX).value(), static_cast<uint64_t>(c.value));
    if (c.value > 127) {
      EXPECT_FALSE(msgp::reader(u).sint()) << "an unsigned form read as signed " << c.value;
    }
  }
  Bytes big;
  msgp::appendUint(big, 65536);
  // The argument of uint is the largest value accepted. 65536 is well formed, but one above
  // 0xffff, so the read fails rather than cutting it down to 0.
  EXPECT_FALSE(msgp::reader(big).uint(0xffff));
}

// The list writers step over values in blocks: every mix of the three
// forms of 16-bit values, at every position in and between blocks, comes
// out value by value as the single-value writer writes it, and the list
// readers read it back.
TEST(MsgpackForm, ListsOfValuesInEveryMixOfForms) {
  // A fixed seed, so a failure comes back with the same values on each run.
  std::mt19937 rng(7);
  const uint16_t samples[] = {0, 5, 127, 128, 200, 255, 256, 4096, 40000, 65535};
  // Lengths just below, at and just above 8 and 16 put the end of the list at different places
  // relative to a block, and 0 covers the empty list.
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 33, 100, 1024}) {
    for (int round = 0; round < 40; ++round) {
      std::vector<uint16_t> values(n);
      // Even rounds draw about one value in four from the samples, which breaks up blocks often.
      // Odd rounds draw about one in 64, which leaves long stretches of values from 256 to 65535,
      // all of them in the three-byte form.
      const unsigned oneIn = round % 2 == 0 ? 4 : 64;
      for (uint16_t& v : values) {
        // Mostly large values, so that whole blocks of them occur.
        v = rng() % oneIn == 0 ? samples[rng() % std::size(samples)] : static_cast<uint16_t>(256 + rng() % 65280);
      }
      Bytes want;
      for (uint16_t v : values) msgp::appendUint(want, v);
      Bytes got;
      msgp::appendUints(got, std::span<const uint16_t>(values));
      ASSERT_EQ(hex(str(got)), hex(str(want))) << n << " " << round;
      std::vector<uint16_t> back(n);
      msgp::reader r(got);
      ASSERT_FALSE(r.uint16s(back.data(), n));
      EXPECT_EQ(back, values);
      // The list carries no header of its own here, so the reader must stop after exactly n values
      // and at the last byte.
      EXPECT_EQ(r.remaining(), 0u);

      std::vector<uint64_t> words(n);
      // Mixes values of at most 16 bits into random 64-bit words, so short encodings stand next to
      // nine-byte ones. Dividing by oneIn - 1 gives odds of about one in 3 or one in 63.
      for (size_t i = 0; i < n; ++i) words[i] = rng() % (oneIn - 1) == 0 ? values[i] : (uint64_t{rng()} << 32 | rng());
      Bytes wantWords;
      for (uint64_t w : words) msgp::appendUint(wantWords, w);
      Bytes gotWords;
      msgp::appendUints(gotWords, std::span<const uint64_t>(words));
      ASSERT_EQ(hex(str(gotWords)), hex(str(wantWords)));
      std::vector<uint64_t> wordsBack(n);
      msgp::reader rw(gotWords);
      // Starts with a value in it, so the reader has to store its own count or clear the optional.
      // A leftover 12345 would be compared with the real number of bits below.
      std::optional<uint64_t> bits = 12345;
      ASSERT_FALSE(rw.uint64s(wordsBack.data(), n, &bits));
      EXPECT_EQ(wordsBack, words);
      // Where the reader counted the bits on the way, it counted them all.
      if (bits) {
        uint64_t want = 0;
        for (uint64_t w : words) want += static_cast<uint64_t>(std::popcount(w));
        EXPECT_EQ(*bits, want) << n << " " << round;
      }
    }
  }
  // A value too wide for 16 bits inside a list fails there, with the
  // values before it in place.
  Bytes mixed;
  // Nine values of three bytes each, then 70000, which takes the wider ce form. The failure thus
  // comes at the tenth place, after a longer run of equally wide values.
  for (uint64_t v : {300, 301, 302, 303, 304, 305, 306, 307, 308}) msgp::appendUint(mixed, v);
  msgp::appendUint(mixed, 70000);
  std::vector<uint16_t> out(10);
  msgp::reader r(mixed);
  EXPECT_TRUE(r.uint16s(out.data(), out.size()));
  EXPECT_EQ(out[8], 308);
}

// The order of 16-bit values as the list reader sees it: never said to
// rise where it does not, wherever in the list the fault is; and a stream
// with such a fault in an array container is refused.
TEST(MsgpackForm, ValuesSeenRisingOnlyWhereTheyRise) {
  // The first loop gives 29 values, 3 to 199, crossing from one to two bytes at 129; the second
  // gives 529 values of three bytes from 300 on. A fault can therefore be planted in each form and
  // at each change between them.
  std::vector<uint16_t> rising;
  for (uint16_t v = 3; v < 200; v += 7) rising.push_back(v);  // small forms first
  for (uint32_t v = 300; v < 60000; v += 113) rising.push_back(static_cast<uint16_t>(v));
  const size_t n = rising.size();
  for (size_t at = 1; at < n; ++at) {
    for (int equal = 0; equal < 2; ++equal) {
      std::vector<uint16_t> values = rising;
      // Plants one fault: a repeat of the value before it, or one less than that. The list starts
      // at 3, so the subtraction can't wrap, and the values after the fault still rise.
      values[at] = equal ? values[at - 1] : static_cast<uint16_t>(values[at - 1] - 1);
      Bytes b;
      msgp::appendUints(b, std::span<const uint16_t>(values));
      std::vector<uint16_t> back(n);
      // Starts true, so a reader that leaves the flag alone fails. An out-of-order list is still
      // read successfully and in full; the fault shows in the flag alone.
      bool seen = true;
      msgp::reader r(b);
      ASSERT_FALSE(r.uint16s(back.data(), n, &seen));
      ASSERT_EQ(back, values);
      EXPECT_FALSE(seen) << at << " " << equal;
    }
  }
  Bytes b;
  msgp::appendUints(b, std::span<const uint16_t>(rising));
  std::vector<uint16_t> back(n);
  // For a list that does rise, the values are checked but not the flag. The tests thus bind the
  // flag one way: it must not claim a rise that isn't there, and callers should not take false as
  // proof of a fault.
  bool seen = false;
  msgp::reader r(b);
  ASSERT_FALSE(r.uint16s(back.data(), n, &seen));
  EXPECT_EQ(back, rising);

  // A fall deep inside a long list, through the stream reader.
  std::vector<uint16_t> values = rising;
  // Puts 8436 before 8323, so the list falls at index 101, well inside the three-byte values.
  std::swap(values[100], values[101]);
  Bytes list;
  msgp::appendArrayHeader(list, static_cast<uint32_t>(values.size()));
  msgp::appendUints(list, std::span<const uint16_t>(values));
  std::string content = fixmap({{"content", str(list)}});
  Bitmap got;
  Result<int64_t> read = readStream(got, frame(top(uints({1}), falses(1), {envelope(1, content)})));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().str().find("not strictly ascending"), std::string::npos) << read.error().str();
}

// Lets the hex fixtures below be grouped by field with spaces, which hex itself doesn't produce.
std::string nospace(std::string s) {
  std::erase(s, ' ');
  return s;
}

TEST(MsgpackForm, ByteFixtures) {
  Bitmap empty;
  EXPECT_EQ(hex(plainStream(empty)),
            "84a46b65797390af6e656564436f70794f6e577269746590ab636f70794f6e5772697465c2a7636f6e7365727a90");
  // One byte of map header, then each key with its length byte and a one-byte value: 6 for keys,
  // 17 for needCopyOnWrite, 13 for copyOnWrite and 9 for conserz, 46 in all.
  EXPECT_EQ(plainStream(empty).size(), 46u);

  // One value of each width: 5 is written as 05, 200 as ccc8 and 1000 as cd03e8. All share the
  // high bits 0, hence the single key 00.
  Bitmap small = BitmapOf(std::vector<uint32_t>{5, 200, 1000});
  EXPECT_EQ(hex(plainStream(small)),
            nospace("84 a46b65797391 00 af6e656564436f70794f6e5772697465 91 c2 ab636f70794f6e5772697465 c2"
                    " a7636f6e7365727a 91 82a17401a17281a7636f6e74656e7493 05ccc8cd03e8"));

  // Both ends belong to the range, so it holds 10 to 15, six values. The stream gives the last
  // value 0f, not the length 5 held in memory.
  auto run = newRunContainer16Range(10, 15);
  EXPECT_EQ(hex(str(MarshalMsg(*run, {}))),
            nospace("82 a2697691 82 a57374617274 0a a46c617374 0f a463617264 06"));

  // A full bitmap container; then one with a zero word.
  bitmapContainer full;
  fill(full.words(), ~uint64_t{0});
  // The words were filled directly, so the count has to be set to match. 65536 is past 16 bits and
  // is written in the signed form d200010000.
  full.cardinality = 65536;
  std::string words;
  for (int i = 0; i < bitmapWords; ++i) words += "cfffffffffffffffff";
  const std::string head = nospace("82 ab63617264696e616c697479 d200010000 a6626974 6d6170 dc0400");
  EXPECT_EQ(hex(str(MarshalMsg(full, {}))), head + words);
  // Clearing one word removes 64 values: 65536 - 64 is 65472, or ffc0. That still takes the d2
  // form, as a signed 16-bit value ends at 32767, while the cleared word shrinks from nine bytes
  // to the single byte 00.
  full.bitmap[1] = 0;
  full.cardinality -= 64;
  const std::string ones = "cfffffffffffffffff";
  std::string rest;
  for (int i = 2; i < bitmapWords; ++i) rest += ones;
  EXPECT_EQ(hex(str(MarshalMsg(full, {}))),
            nospace("82 ab63617264696e616c697479 d20000ffc0 a6626974 6d6170 dc0400") + ones + "00" + rest);
}

TEST(MsgpackForm, MarshalGrowsByTheSizeBound) {
  arrayContainer ac({1, 2, 3});
  // Nine is three values at their widest, three bytes each. 14 is what one map byte, the
  // eight-byte key "content" and a five-byte array header add up to. The real output is 13 bytes,
  // as the small values and the short header take one byte each.
  EXPECT_EQ(Msgsize(ac), 14u + 9);
  Bytes fresh = MarshalMsg(ac, {});
  EXPECT_EQ(fresh.capacity(), Msgsize(ac));
  EXPECT_LE(fresh.size(), Msgsize(ac));
  Bytes prefix{1, 2};
  prefix.shrink_to_fit();
  Bytes grown = MarshalMsg(ac, prefix);
  // The larger of twice the old size and the exact need. Here that is max(4, 2 + 23), so 25.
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
  // Added after RunOptimize. 5000 values are more than the 4096 an array may hold, which makes
  // this a bitmap container, the fourth after two arrays and a run.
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
      // Drops the map byte and the eight bytes of the key "content", leaving the bare array of
      // values to go under a rebuilt key.
      raw = fixmap({{"content", str(MarshalMsg(asArray(c), {})).substr(9)}});
    } else if (c.containerType() == contype::run) {
      t = 2;
      std::string m = str(MarshalMsg(asRun(c), {}));
      // The literal is split because "c" is a hex digit, which the escape before it would
      // otherwise take in. The same holds for "bitmap" below. Everything from byte 4, past the map
      // byte and the key "iv", up to this position is the list of runs.
      size_t at = m.rfind("\xa4" "card");
      raw = fixmap({{"card", integer(c.getCardinality())}, {"iv", m.substr(4, at - 4)}});
    } else {
      t = 0;
      std::string m = str(MarshalMsg(asBitmap(c), {}));
      size_t at = m.find("\xa6" "bitmap");
      // Puts the words first, under a key in the binary form (c4, length 6) instead of a string.
      // at + 7 steps over the old string key, and the bytes between the map byte and at are the
      // cardinality entry, which moves to the end.
      raw = "\x82\xc4\x06" "bitmap" + m.substr(at + 7) + m.substr(1, at - 1);
    }
    envelopes += fixmap({{"r", raw}, {"t", uints({t}).substr(1)}});
  }
  std::string keys = "\x94";
  for (int i = 0; i < ra.size(); ++i) keys += uints({ra.getKeyAtIndex(i)}).substr(1);
  // The fields in the reverse of the writer's order. Containers come before their keys, so the
  // reader can't count on knowing the keys when it meets an envelope.
  std::string stream = fixmap({{"conserz", "\x94" + envelopes}, {"copyOnWrite", "\xc2"},
                               {"needCopyOnWrite", falses(4)}, {"keys", keys}});
  Bitmap got;
  ASSERT_TRUE(readStream(got, frame(stream))) << readStream(got, frame(stream)).error().str();
  EXPECT_TRUE(got.Equals(want));
  for (int i = 0; i < ra.size(); ++i) {
    EXPECT_EQ(got.highlowcontainer.getContainerAtIndex(i)->containerType(), ra.getContainerAtIndex(i)->containerType());
  }
}

TEST(MsgpackForm, IntervalLastMeasuresFromTheStartHeldThen) {
  interval16 iv;
  std::string inOrder = fixmap({{"start", "\x0a"}, {"last", "\x0f"}});
  ASSERT_TRUE(UnmarshalMsg(iv, bytesOf(inOrder)));
  EXPECT_EQ(iv, (interval16{10, 5}));
  interval16 fresh;
  // With "last" first, 15 is measured from the start 0 of the fresh interval, giving length 15.
  // Then the start becomes 10, so the interval covers 10 to 25 rather than 10 to 15. Changing this
  // would change what such streams mean.
  std::string reversed = fixmap({{"last", "\x0f"}, {"start", "\x0a"}});
  ASSERT_TRUE(UnmarshalMsg(fresh, bytesOf(reversed)));
  EXPECT_EQ(fresh, (interval16{10, 15}));
  EXPECT_EQ(hex(str(MarshalMsg(interval16{10, 5}, {}))), hex(inOrder));

  // In a stream: the run reads as 10..25.
  std::string run = fixmap({{"iv", "\x91" + reversed}, {"card", integer(16)}});
  Bitmap b;
  // The count of 16 matches 10..25, not 10..15, and the reader compares the count with its runs,
  // so this read succeeds under the first meaning alone.
  ASSERT_TRUE(readStream(b, frame(top(uints({0}), falses(1), {envelope(2, run)}))));
  EXPECT_EQ(b.GetCardinality(), 16u);
  EXPECT_TRUE(b.Contains(10));
  EXPECT_TRUE(b.Contains(25));
  EXPECT_FALSE(b.Contains(26));
}

// The five operations of every type: the stream encoder writes the bytes
// of the byte encoder, within the size bound, and both decoders read them
// back to the same bytes.
template <class T>
void expectFiveOperations(const T& value, T into, T streamed) {
  Bytes marshalled = MarshalMsg(value, {});
  EXPECT_LE(marshalled.size(), Msgsize(value));
  stringSink sink;
  ASSERT_FALSE(EncodeMsg(value, sink));
  EXPECT_EQ(hex(sink.out), hex(str(marshalled)));
  // The result is the input left after the value, which must be empty here because the marshalled
  // bytes hold nothing else.
  Result<std::span<const uint8_t>> rest = UnmarshalMsg(into, marshalled);
  ASSERT_TRUE(rest) << rest.error().str();
  EXPECT_TRUE(rest->empty());
  // Compares by encoding again, so the types need no equality of their own. It also shows that
  // decoding loses nothing the encoder writes.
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
  // The targets start as a different type code, so a decoder that stored nothing would be noticed.
  expectFiveOperations(contype::run, contype::bitmap, contype::bitmap);
  expectFiveOperations(containerSerz{1, MarshalMsg(*array, {})}, containerSerz{}, containerSerz{});
  expectFiveOperations(containerSerz{}, containerSerz{}, containerSerz{});  // "r" travels as nil

  Bitmap b;
  // Gives a full container, one holding 0 to 4463 and, from the value added next, an array with a
  // single element.
  b.AddRange(0, 70000);
  b.Add(1u << 20);
  roaringArray& ra = b.highlowcontainer;
  for (int i = 0; i < ra.size(); ++i) {
    const container& c = *ra.getContainerAtIndex(i);
    bool run = c.containerType() == contype::run;  // the others are arrays here
    // The envelopes are filled in by hand, one for each container, with code 2 for runs and 1 for
    // arrays, so the codec has nested values to carry.
    ra.conserz.push_back({uint8_t(run ? 2 : 1), run ? MarshalMsg(asRun(c), {}) : MarshalMsg(asArray(c), {})});
  }
  expectFiveOperations(ra, roaringArray{}, roaringArray{});

  // First without a container, so rc is null, then with one set below. Both states have to survive
  // the trip.
  addHelper16 helper{3, 4, 5, {{1, 2}, {9, 0}}, nullptr};
  expectFiveOperations(helper, addHelper16{}, addHelper16{});
  helper.rc = run;
  expectFiveOperations(helper, addHelper16{}, addHelper16{});
}

TEST(MsgpackCodecs, TypeCodeForms) {
  EXPECT_EQ(hex(str(MarshalMsg(contype::run, {}))), "02");
  // The code is written as a plain number, so even a value that names no container type gets
  // through the encoder. Unknown codes are refused when a stream is read, as the case with code 3
  // shows.
  EXPECT_EQ(hex(str(MarshalMsg(static_cast<contype>(200), {}))), "ccc8");
  contype t{};
  EXPECT_FALSE(UnmarshalMsg(t, bytesOf(unhex("cd0100"))));  // 256 does not fit
  EXPECT_FALSE(UnmarshalMsg(t, bytesOf(unhex("d001"))));    // a signed form
}

TEST(MsgpackCodecs, DecodedIteratorsContinueWhereTheOriginalStood) {
  auto bitmap = testing::makeBitmap({1, 7, 64, 900});
  bitmapContainerShortIterator it(bitmap.get());
  // Uses up the value 1 before the state is saved, so the decoded iterator has to resume at 7
  // rather than start over.
  it.next();
  auto other = testing::makeBitmap({3});
  bitmapContainerShortIterator into(other.get());
  ASSERT_TRUE(UnmarshalMsg(into, MarshalMsg(it, {})));
  EXPECT_EQ(testing::valuesOf(*other), (std::vector<uint16_t>{3}));  // decoded into a copy
  for (uint16_t want : {7, 64, 900}) {
    ASSERT_TRUE(into.hasNext());
    EXPECT_EQ(into.next(), want);
  }
  EXPECT_FALSE(into.hasNext());

  auto run = testing::makeRun({2, 3, 4, 10, 11});
  runIterator16 runs(run.get(), -1);
  // Three steps take 2, 3 and 4, the whole first run. The saved position lies on the border
  // between runs, and the next value must be 10.
  for (int k = 0; k < 3; ++k) runs.next();
  Bytes state = MarshalMsg(runs, {});
  // Starts without a container, so everything the iterator walks afterwards has to come out of the
  // decoded state.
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
  EXPECT_EQ(fromBytes, (interval16{10, 5}));
  interval16 fromStream;
  spanSource source(bytesOf(map));
  // The two decoders differ on purpose in this test: the byte decoder above steps over the empty
  // key and its value, while the stream decoder stops with the same error as for input that ends
  // too early.
  Error err = DecodeMsg(fromStream, source);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.str(), msgp::shortInput().str());
}

TEST(MsgpackCodecs, StreamDecodersOfContainersCheckTheirContents) {
  // Runs 10..11 and 5..6 with the right total of 4, so the order is the one thing left to object
  // to.
  std::string unsortedRuns = fixmap({{"iv", "\x92" + fixmap({{"start", "\x0a"}, {"last", "\x0b"}}) +
                                                fixmap({{"start", "\x05"}, {"last", "\x06"}})},
                                     {"card", integer(4)}});
  runContainer16 rc;
  spanSource source(bytesOf(unsortedRuns));
  Error err = DecodeMsg(rc, source);
  ASSERT_TRUE(err);
  EXPECT_NE(err.str().find("not in sorted order"), std::string::npos) << err.str();
}

TEST(MsgpackForm, EnvelopeWithoutTypeIsABitmapContainer) {
  Bitmap b;
  // No "t" field, so the code keeps its default of 0, the bitmap code. Each of the 1024 words has
  // bit 0 set, which gives the multiples of 64; the value 64 checked below is bit 0 of word 1.
  std::string env = fixmap({{"r", bitmapMap(1024, 1024, 1)}});
  ASSERT_TRUE(readStream(b, frame(top(uints({7}), falses(1), {env}))));
  EXPECT_EQ(b.highlowcontainer.getContainerAtIndex(0)->containerType(), contype::bitmap);
  EXPECT_EQ(b.GetCardinality(), 1024u);
  EXPECT_TRUE(b.Contains((7u << 16) + 64));
}

// Builds containers of all kinds from the generator it is given, so successive calls with the same
// generator give different bitmaps while the whole sequence stays repeatable.
Bitmap randomBitmap(std::mt19937& rng, bool copyOnWrite) {
  Bitmap b;
  b.SetCopyOnWrite(copyOnWrite);
  std::uniform_int_distribution<int> kind(0, 3);
  for (uint32_t key = 0; key < 40; key += 1 + rng() % 3) {
    uint32_t base = key << 16;
    switch (kind(rng)) {
      case 0:  // array
        // At most 4000 draws, so the container stays within the 4096 values of an array. The 20000
        // draws of the next case leave far more than that even after repeats.
        for (int i = 0, n = 1 + rng() % 4000; i < n; ++i) b.Add(base + rng() % 65536);
        break;
      case 1:  // bitmap
        for (int i = 0; i < 20000; ++i) b.Add(base + rng() % 65536);
        break;
      case 2: {  // runs
        uint32_t start = rng() % 60000;
        // The end is not included and is at most 64999, so this range can't touch the one from
        // 65000 on, and the container has two separate runs. The second reaches the last value,
        // 65535.
        b.AddRange(base + start, base + start + 1 + rng() % 5000);
        b.AddRange(base + 65000, base + 65536);
        break;
      }
      default:
        b.Add(base + 65535);
    }
  }
  b.RunOptimize();
  return b;
}

TEST(MsgpackForm, RandomBitmapsRoundTrip) {
  std::mt19937 rng(42);
  for (int round = 0; round < 12; ++round) {
    bool copyOnWrite = round % 2 == 1;
    Bitmap b = randomBitmap(rng, copyOnWrite);
    // Of the odd rounds, 1, 5 and 9 also make a clone, while 3, 7 and 11 have copy-on-write
    // switched on without one. The marks set on b outlast the clone and are compared after the
    // round trip.
    if (copyOnWrite && round % 4 == 1) {
      Bitmap shared = b.Clone();  // marks the shared containers
      (void)shared;
    }
    std::string stream = writeStream(b);
    Bitmap got;
    ASSERT_TRUE(readStream(got, stream)) << round;
    const auto& want = b.highlowcontainer;
    const auto& have = got.highlowcontainer;
    // An assertion that ends the test, because the loop below uses the same index in both bitmaps.
    ASSERT_EQ(have.keys, want.keys);
    EXPECT_EQ(have.needCopyOnWrite, want.needCopyOnWrite);
    EXPECT_EQ(have.copyOnWrite, want.copyOnWrite);
    for (int i = 0; i < want.size(); ++i) {
      const container& w = *want.getContainerAtIndex(i);
      const container& h = *have.getContainerAtIndex(i);
      EXPECT_EQ(h.containerType(), w.containerType()) << i;
      EXPECT_TRUE(h.equals(w)) << i;
    }
    EXPECT_TRUE(got.Equals(b));
  }
}

// A sink in memory has the stream built in its own memory, chunk by chunk;
// it holds the same bytes a plain sink is handed, for containers in one
// chunk or across several, chunks stored as they are and compressed, after
// bytes the sink held already and however much room it has to spare.
TEST(MsgpackForm, SinksInMemoryHoldTheBytesPlainSinksAreHanded) {
  std::mt19937 rng(5);
  std::vector<Bitmap> bitmaps(4);
  // About 2000 values for each of 150 keys, below the array limit. The next line puts about 33,000
  // under each of 60 keys, well above it.
  for (int i = 0; i < 300000; ++i) bitmaps[0].Add(rng() % (150u << 16));  // arrays, stored chunks
  for (int i = 0; i < 2000000; ++i) bitmaps[1].Add(rng() % (60u << 16));  // bitmaps, stored chunks
  for (uint32_t v = 0; v < (300u << 16); v += 7 + rng() % 20) {
    bitmaps[2].AddRange(v, v + 1 + rng() % 5);  // runs of all sizes, compressed chunks
  }
  bitmaps[2].RunOptimize();
  for (uint32_t v = 0; v < 40000; ++v) bitmaps[3].Add(v * 3);  // one small chunk
  for (Bitmap& b : bitmaps) {
    plainSink plain;
    ASSERT_TRUE(b.WriteToMsgpack(plain));
    stringSink memory;
    memory.out = "before";
    ASSERT_TRUE(b.WriteToMsgpack(memory));
    // "before" takes six bytes. The writer must append after them, and whatever it reserved beyond
    // the stream must not remain in the string.
    ASSERT_EQ(memory.out.size(), 6 + plain.out.size());
    EXPECT_TRUE(memory.out.substr(6) == plain.out);
    EXPECT_EQ(memory.out.substr(0, 6), "before");
    // With no more spare room than the stream takes, or a little less, the
    // last containers are written aside and copied in.
    for (size_t shortBy : {0, 1, 5000}) {
      stringSink reserved;
      // The minimum keeps the subtraction from going below zero for a stream shorter than 5000
      // bytes, which would ask for an enormous reservation.
      reserved.out.reserve(plain.out.size() - std::min(shortBy, plain.out.size()));
      ASSERT_TRUE(b.WriteToMsgpack(reserved));
      EXPECT_TRUE(reserved.out == plain.out) << shortBy;
    }
    for (size_t piece : {0, 100}) {
      Bitmap got;
      ASSERT_TRUE(readStream(got, plain.out, piece));
      EXPECT_TRUE(got.Equals(b));
    }
  }
}

TEST(MsgpackForm, LargeBitmapSpansManyChunks) {
  Bitmap b;
  for (uint32_t key = 0; key < 64; ++key) {
    for (uint32_t v = 0; v < 65536; v += 3) b.Add((key << 16) + v);
  }
  std::string stream = writeStream(b);
  // Every third value sets high bits in each word, so each takes nine bytes: 64 containers of 1024
  // words come to 589,824 bytes, more than twice the 262,144 asked for.
  EXPECT_GT(deframe(stream).value().size(), 4 * framedMaxBlock);
  Bitmap got;
  ASSERT_TRUE(readStream(got, stream));
  EXPECT_TRUE(got.Equals(b));
}

// The reader decodes as chunks arrive: a value split at any byte, across
// chunks of any size, reads the same, and input after the stream's value is
// left unread, even when it is no chunk at all.
TEST(MsgpackForm, ChunkBoundariesCarryNoMeaning) {
  Bitmap b;
  for (uint32_t key = 0; key < 30000; ++key) b.Add(key << 16 | (key * 7 % 65536));  // keys past one chunk
  for (uint32_t v = 0; v < 65536; v += 2) b.Add((40000u << 16) + v);                 // a bitmap container
  b.AddRange(50000u << 16, (50000u << 16) + 70000);                                  // a run container
  b.RunOptimize();
  const std::string plain = plainStream(b);
  for (size_t piece : {1, 2, 3, 5, 64, 4099, 40000}) {
    stringSink sink;
    framedWriter w(sink);
    for (size_t at = 0; at < plain.size(); at += piece) {
      // Each call to write closes a chunk of its own, so the piece size decides where the chunks
      // split the value. With 1, every byte travels alone.
      ASSERT_FALSE(w.write(bytesOf(plain).subspan(at, std::min(piece, plain.size() - at))));
    }
    for (size_t sourcePiece : {0, 1, 1000}) {
      // Starts with a value in it, so the read has to replace the old content. If it merged, 9
      // would remain and the comparison would fail.
      Bitmap got = BitmapOf(std::vector<uint32_t>{9});
      // The trailing bytes start with 02, a reserved chunk type that is refused when read. Success
      // therefore shows that the reader stopped at the end of the value.
      ASSERT_TRUE(readStream(got, sink.out + "\x02not a chunk", sourcePiece)) << piece << " " << sourcePiece;
      EXPECT_TRUE(got.Equals(b)) << piece << " " << sourcePiece;
    }
  }
  // Cut short at every chunk boundary of the tiniest framing, a value ends
  // inside the input.
  stringSink sink;
  framedWriter w(sink);
  std::string head = plain.substr(0, 200);
  for (char c : head) ASSERT_FALSE(w.write(bytesOf(std::string_view(&c, 1))));
  // The identifier takes 10 bytes and each chunk 9: four of header, four of checksum and one of
  // data. Each cut thus leaves whole chunks, and the error is about the value ending early, not
  // about a broken chunk. Even the last cut holds just the first 200 bytes of the value.
  for (size_t cut = 10; cut <= sink.out.size(); cut += 9) {
    Bitmap got;
    Result<int64_t> n = readStream(got, sink.out.substr(0, cut));
    ASSERT_FALSE(n) << cut;
    EXPECT_NE(n.error().str().find("too few bytes"), std::string::npos) << cut << ": " << n.error().str();
  }
}

// The nesting limit counts from the top of the stream's value wherever an
// unknown value sits, as a walk of the whole value does: in the top map, in
// an envelope and in a container's map.
TEST(MsgpackForm, NestingLimitCountsFromTheTop) {
  auto nested = [](int levels) { return std::string(levels, '\x91') + "\x00"; };
  for (int levels = 94; levels <= 101; ++levels) {
    const std::string deep = nested(levels);
    const std::string arrayWithExtra = fixmap({{"content", uints({4})}, {"zz", deep}});
    const std::string envelopeWithExtra = fixmap({{"t", "\x01"}, {"r", arrayMap({4})}, {"zz", deep}});
    const std::string ok = top(uints({1}), falses(1), {envelope(1, arrayMap({4}))});
    const std::string plains[] = {
        "\x85" + ok.substr(1) + "\xa2zz" + deep,
        top(uints({1}), falses(1), {envelope(1, arrayWithExtra)}),
        top(uints({1}), falses(1), {envelopeWithExtra}),
    };
    for (const std::string& plain : plains) {
      spanSource source(bytesOf(plain));
      // Supplies the expected outcome, so no depth is written into the test. The stream reader has
      // to agree with this walk on success and on the message.
      Result<Bytes> walked = msgp::readValue(source);
      Bitmap b;
      Result<int64_t> n = readStream(b, frame(plain));
      ASSERT_EQ(n.has_value(), walked.has_value()) << levels << " " << hex(plain.substr(0, 12));
      if (!n) {
        EXPECT_EQ(n.error().str(), walked.error().str()) << levels;
      }
    }
  }
}

TEST(SnappyFraming, ChunkLayout) {
  // The identifier once, then one stored chunk with its masked checksum.
  EXPECT_EQ(hex(frame("abc")), "ff060000734e61507059" "01070000" "6e57f121" "616263");
  // The same checksum as in the fixture above, where its bytes stand lowest first: 6e 57 f1 21.
  // The chunk length there is 7, four bytes of checksum and three of text.
  EXPECT_EQ(maskedCrc32c(bytesOf("abc")), 0x21f1576eu);

  // Compressible input is stored compressed, and split at 65,536 bytes.
  std::string zeros(framedMaxBlock + 1, '\0');
  std::string framed = frame(zeros);
  ASSERT_EQ(framed.substr(0, 10), unhex("ff060000734e61507059"));
  size_t at = 10;
  std::vector<std::pair<int, size_t>> chunks;  // type, uncompressed length
  while (at < framed.size()) {
    uint8_t type = static_cast<uint8_t>(framed[at]);
    // A three-byte length, lowest byte first. It counts the checksum but not the four bytes of
    // type and length.
    size_t length = static_cast<uint8_t>(framed[at + 1]) | static_cast<uint8_t>(framed[at + 2]) << 8 |
                    static_cast<size_t>(static_cast<uint8_t>(framed[at + 3])) << 16;
    // The body starts after four bytes of header and four of checksum. As the length includes the
    // checksum, four come off it.
    std::string body = framed.substr(at + 8, length - 4);
    size_t plain = body.size();
    if (type == 0) {
      // A compressed body states its uncompressed length at its front, which replaces the body
      // size set above. A stored chunk keeps the body size.
      ASSERT_TRUE(snappy::GetUncompressedLength(body.data(), body.size(), &plain));
    }
    chunks.emplace_back(type, plain);
    at += 4 + length;
  }
  // The first 65,536 zeros are compressed, type 0. The single byte left over can't get smaller and
  // is stored, type 1.
  EXPECT_EQ(chunks, (std::vector<std::pair<int, size_t>>{{0, framedMaxBlock}, {1, 1}}));
  EXPECT_EQ(deframe(framed).value(), zeros);

  // Input that does not compress by an eighth is stored as it is.
  std::mt19937 rng(3);
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string stored = frame(noise);
  EXPECT_EQ(stored[10], '\x01');
  // Ten bytes of identifier, eight of chunk header and checksum, then the noise unchanged.
  EXPECT_EQ(stored.size(), 10 + 8 + noise.size());
  EXPECT_EQ(deframe(stored).value(), noise);
}

TEST(SnappyFraming, SkippableChunksAndRepeatedIdentifiers) {
  // A chunk of type fe with three bytes of content is stepped over, and a second identifier in
  // mid-stream is accepted. The last frame loses its own identifier, so its chunk follows
  // directly.
  std::string framed = frame("abc") + unhex("fe030000000000") + unhex("ff060000734e61507059") + frame("de").substr(10);
  EXPECT_EQ(deframe(framed).value(), "abcde");
  // For the framing alone, no input at all is a normal end. The bitmap reader refuses the same
  // input below, since it still needs a value.
  EXPECT_EQ(deframe("").value(), "");
}

// Builds a chunk by hand. The checksum comes from plain and the content from body, and neither is
// checked against the other or against the size limit, so a test can make chunks the writer
// wouldn't.
std::string chunk(uint8_t type, std::string_view plain, std::string_view body) {
  std::string out(1, static_cast<char>(type));
  uint32_t length = static_cast<uint32_t>(4 + body.size());
  out += std::string{static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16)};
  uint32_t crc = maskedCrc32c(bytesOf(plain));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
  return out + std::string(body);
}

TEST(MsgpackForm, HostileInputIsRefused) {
  const std::string id = unhex("ff060000734e61507059");
  const std::string ok = top(uints({1}), falses(1), {envelope(1, arrayMap({4}))});
  std::string bigPlain(framedMaxBlock + 1, 'x');
  std::string bigCompressed;
  snappy::Compress(bigPlain.data(), bigPlain.size(), &bigCompressed);
  std::string badCrc = frame(ok);
  // Offset 14 is the first checksum byte, after ten bytes of identifier and four of chunk header.
  // Flipping one bit leaves the data and the lengths intact.
  badCrc[14] = static_cast<char>(badCrc[14] ^ 1);
  std::string deep = "\x85" + ok.substr(1) + "\xa1z" + std::string(150, '\x91') + "\x00";
  // An array header with a 32-bit count of 0x1001, or 4097, one above the limit. The one-byte
  // values that follow start again at 0 after 99, so they don't rise either, yet the error
  // expected is the one about the count.
  std::string arrayTooLong = "\x81\xa7" "content" + unhex("dd00001001");
  for (int i = 0; i < 4097; ++i) arrayTooLong.push_back(static_cast<char>(i % 100));
  struct Case {
    const char* name;
    std::string framed;
    std::string error;  // a part of the message
  };
  // Each case should have one reason to fail, and the expected text names it. For example, the run
  // {10, 20} holds 11 values while its header says 12, and the unsorted runs 10..20 and 15..30
  // carry the right sum, 27, so their order is what gets reported.
  const std::vector<Case> cases = {
      {"wrong stream identifier", unhex("ff060000734e61507058") + frame(ok).substr(10), "wrong stream identifier"},
      {"no stream identifier", frame(ok).substr(10), "missing stream identifier"},
      {"reserved chunk type", id + chunk(0x02, "", ""), "reserved chunk type"},
      {"checksum mismatch", badCrc, "checksum mismatch"},
      {"chunk too large", id + chunk(0x00, bigPlain, bigCompressed), "more than 65536"},
      {"stored chunk too large", id + chunk(0x01, bigPlain, bigPlain), "out of range"},
      {"undecodable chunk", id + chunk(0x00, "", "\xff\xff\xff"), "undecodable"},
      {"cut inside a chunk", frame(ok).substr(0, frame(ok).size() - 3), "unexpected EOF"},
      {"cut inside the map", frame(ok.substr(0, ok.size() - 2)), "too few bytes"},
      {"empty input", "", "too few bytes"},
      {"list longer than the input", frame("\x81\xa4keys\xdd\xff\xff\xff\xff"), "too few bytes"},
      {"nesting too deep", frame(deep), "nested too deeply"},
      {"zero-length key", frame("\x81\xa0\xc2"), "too few bytes"},
      {"key of the wrong type", frame("\x81\x01\xc2"), "attempted to decode type"},
      {"keys of the wrong type", frame(top("\x91\xa1x", falses(1), {envelope(1, arrayMap({4}))})), "attempted"},
      {"key above 16 bits", frame(top(uints({65536}), falses(1), {envelope(1, arrayMap({4}))})), "overflows"},
      {"fewer flags than keys", frame(top(uints({1, 2}), falses(1), {envelope(1, arrayMap({4})), envelope(1, arrayMap({4}))})),
       "2 keys, 1 copy-on-write flags and 2 containers"},
      {"fewer envelopes than keys", frame(top(uints({1, 2}), falses(2), {envelope(1, arrayMap({4}))})),
       "2 keys, 2 copy-on-write flags and 1 containers"},
      {"more envelopes than keys", frame(top(uints({1}), falses(1), {envelope(1, arrayMap({4})), envelope(1, arrayMap({4}))})),
       "1 keys, 1 copy-on-write flags and 2 containers"},
      {"keys not ascending", frame(top(uints({2, 2}), falses(2), {envelope(1, arrayMap({4})), envelope(1, arrayMap({4}))})),
       "not strictly ascending at 1"},
      {"code 3", frame(top(uints({1}), falses(1), {envelope(3, arrayMap({4}))})),
       "unrecognized contype serialization code: '3'"},
      {"code above 8 bits", frame(top(uints({1}), falses(1), {envelope(256, arrayMap({4}))})), "overflows"},
      {"nil container", frame(top(uints({1}), falses(1), {envelope(1, "\xc0")})), "attempted to decode type \"nil\""},
      {"array over 4096 values", frame(top(uints({1}), falses(1), {envelope(1, arrayTooLong)})), "more than 4096"},
      {"array empty", frame(top(uints({1}), falses(1), {envelope(1, arrayMap({}))})), "empty array"},
      {"array unsorted", frame(top(uints({1}), falses(1), {envelope(1, arrayMap({5, 4}))})), "not strictly ascending"},
      {"array value above 16 bits", frame(top(uints({1}), falses(1), {envelope(1, arrayMap({70000}))})), "overflows"},
      {"bitmap of 1023 words", frame(top(uints({1}), falses(1), {envelope(0, bitmapMap(1023, 1023, 1))})), "1023 words"},
      {"bitmap count disagrees", frame(top(uints({1}), falses(1), {envelope(0, bitmapMap(5000, 1024, 1))})),
       "holds 1024 values but its header says 5000"},
      {"bitmap without count", frame(top(uints({1}), falses(1), {envelope(0, fixmap({{"bitmap", wordsOf(1024, 1)}}))})),
       "header says -1"},
      {"bitmap empty", frame(top(uints({1}), falses(1), {envelope(0, bitmapMap(0, 1024, 0))})), "empty bitmap"},
      {"runs unsorted", frame(top(uints({1}), falses(1), {envelope(2, runMap({{10, 20}, {15, 30}}, 27))})), "sorted order"},
      {"run wraps", frame(top(uints({1}), falses(1), {envelope(2, runMap({{65535, 0}}, 2))})), "passes 65535"},
      {"run count disagrees", frame(top(uints({1}), falses(1), {envelope(2, runMap({{10, 20}}, 12))})),
       "holds 11 values but its header says 12"},
      {"no runs", frame(top(uints({1}), falses(1), {envelope(2, runMap({}, 0))})), "no runs"},
  };
  for (const Case& c : cases) {
    // From memory, then in sevens, which cut through chunk headers and checksums, then in large
    // pieces. The same error must come out each way.
    for (size_t piece : {0, 7, 65536}) {
      // Not empty at the start, so the checks below show that a failed read clears the target: it
      // keeps neither its old values nor part of the refused stream.
      Bitmap b = BitmapOf(std::vector<uint32_t>{1, 2, 3});
      Result<int64_t> n = readStream(b, c.framed, piece);
      ASSERT_FALSE(n) << c.name << " " << piece;
      EXPECT_NE(n.error().str().find(c.error), std::string::npos) << c.name << " " << piece << ": " << n.error().str();
      EXPECT_TRUE(b.IsEmpty()) << c.name;
      EXPECT_TRUE(b.highlowcontainer.containers.empty()) << c.name;
    }
  }
  Bitmap b;
  // The stream most cases are derived from is itself accepted, so their failures come from the
  // changes made to it.
  ASSERT_TRUE(readStream(b, frame(ok)));
  EXPECT_TRUE(b.Contains((1u << 16) + 4));
}

class failingSink final : public byteSink {
 public:
  Error write(std::span<const uint8_t>) override { return Error::message("disk full"); }
};

TEST(MsgpackForm, WriteErrorsComeBackAndLeaveTheBitmap) {
  Bitmap b = BitmapOf(std::vector<uint32_t>{1, 2, 3});
  failingSink sink;
  Result<int64_t> n = b.WriteToMsgpack(sink);
  ASSERT_FALSE(n);
  // The sink's own message reaches the caller unchanged. The checks after it show that a failed
  // write clears conserz just as a successful one does and keeps all three values.
  EXPECT_EQ(n.error().str(), "disk full");
  EXPECT_TRUE(b.highlowcontainer.conserz.empty());
  EXPECT_EQ(b.GetCardinality(), 3u);
}

}  // namespace
}  // namespace korvand::roaring
